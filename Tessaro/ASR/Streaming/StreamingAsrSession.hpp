#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrConfig.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrManager.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Live transcription of several sources (microphone and system audio side by side) with one
// transducer model set in memory: at most one streaming recogniser per source, all started on
// the v3 set the session loaded once. The host feeds and reads the recognisers it gets back.
//
// Any thread may call; the operations hold the session's lock only between their waits, so a
// download, a recogniser start or a cancel lets other calls run. The checks "models already
// loaded" and "stream already exists" are made once, on entry: two overlapping first calls may
// both load, or both build a recogniser, and the last one stored stays. Destroying the session
// does not cancel recognisers a host still holds; cleanup() does.
class StreamingAsrSession {
 public:
  using Streams = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

  StreamingAsrSession();

  // Downloads (when missing) and loads the v3 model set once; failures are passed on and leave
  // the session without models.
  void initialize();
  // The source's recogniser, or a new one started with the session's models (loaded first when
  // there are none). An existing recogniser is returned as it is, `config` unused.
  std::shared_ptr<StreamingAsrManager> createStream(AudioSource source,
                                                    StreamingAsrConfig config = StreamingAsrConfig::default_());
  std::shared_ptr<StreamingAsrManager> getStream(AudioSource source) const;
  // Forgets the source's recogniser without stopping it.
  void removeStream(AudioSource source);
  Streams activeStreams() const;
  // Cancels every recogniser (one after another), forgets them and releases the models.
  void cleanup();

 private:
  const AppLogger logger_{"StreamingSession"};
  mutable std::mutex mutex_;  // guards the two fields below
  std::optional<AsrModels> loadedModels_;
  Streams streams_;
};

}  // namespace tessaro
