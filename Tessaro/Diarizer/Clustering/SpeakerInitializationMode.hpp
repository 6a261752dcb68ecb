#pragma once

namespace tessaro {

// How SpeakerManager::initializeKnownSpeakers treats the database it holds and ids already
// present: reset first, merge into the stored speaker, overwrite it, or skip the new one.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace tessaro
