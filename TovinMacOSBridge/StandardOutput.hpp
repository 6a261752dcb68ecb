#pragma once

#include <iosfwd>
#include <string_view>

namespace tovin {

// The bridge's standard output, which the main application reads line by line: the readiness
// line, the push-to-talk state lines (main loop) and the selected-text reader's failure lines
// (background jobs). Every line goes out under one process-wide lock and in one write to the
// stream, so no line is ever split by another.
class StandardOutput {
 public:
  // Writes `line` and its line break; with `flush`, then flushes the stream.
  static void writeLine(std::ostream& stream, std::string_view line, bool flush = false);
  // Flushes the stream, in turn with the lines.
  static void flush(std::ostream& stream);
};

}  // namespace tovin
