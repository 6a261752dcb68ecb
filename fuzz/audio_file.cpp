// Opens arbitrary bytes as an audio file and converts them both ways the package does: the
// whole file at once to 16 kHz mono, and block by block into a disk-backed sample source.
// Every failure must be a typed error; nothing may crash, hang or leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"
#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"

namespace {

namespace fs = std::filesystem;

// The conversions are skipped for inputs whose stated size would make them produce more than
// this many samples: a few kilobytes of header can claim hours of audio at any rate, and the
// fuzzer is after parsing faults, not after the cost of converting what is claimed.
constexpr double kMaxWorkSamples = 1 << 22;

// One private folder per process (parallel runs never share files), removed at exit. The
// factory's raw files go there too.
const fs::path& workFolder() {
  // Never destroyed, so the exit handler can still read it.
  static const fs::path* const folder = [] {
    std::string pattern = (fs::temp_directory_path() / "tovin-fuzz-audio-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("TMPDIR", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(workFolder(), ignored);
    });
    return new fs::path(pattern);
  }();
  return *folder;
}

bool worthConverting(const fs::path& file) {
  try {
    const platform::audio::AudioFile audio(file);
    const auto& format = audio.processingFormat();
    const double frames = static_cast<double>(audio.length());
    return frames * format.channelCount() <= kMaxWorkSamples &&
           frames * 16000.0 / format.sampleRate() <= kMaxWorkSamples;
  } catch (const platform::Error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = workFolder() / "input.audio";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (!worthConverting(file)) return 0;

  try {
    const auto samples = tessaro::AudioConverter().resampleAudioFile(file);
    (void)samples;
  } catch (const platform::Error&) {
  }

  try {
    const auto result = tessaro::StreamingAudioSourceFactory().makeDiskBackedSource(file, 16000);
    std::vector<float> window(256);
    result.source.copySamples(window.data(), result.source.sampleCount() - 100, 256);
    result.source.cleanup();
  } catch (const tessaro::StreamingAudioError&) {
  }
  return 0;
}
