/*
 * Provides the shared default configuration, built once on the first call.
 */
#include "Tessaro/Diarizer/Core/DiarizerConfig.hpp"

namespace tessaro {

const DiarizerConfig& DiarizerConfig::default_() {
  static const DiarizerConfig config;
  return config;
}

}  // namespace tessaro
