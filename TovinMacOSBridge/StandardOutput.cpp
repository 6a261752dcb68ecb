#include "TovinMacOSBridge/StandardOutput.hpp"

#include <mutex>
#include <ostream>
#include <string>

namespace tovin {

namespace {

// Never destroyed: a background job may still print while the process exits.
std::mutex& outputMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

void StandardOutput::writeLine(std::ostream& stream, std::string_view line, bool flush) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(outputMutex());
  stream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  if (flush) stream.flush();
}

void StandardOutput::flush(std::ostream& stream) {
  std::lock_guard lock(outputMutex());
  stream.flush();
}

}  // namespace tovin
