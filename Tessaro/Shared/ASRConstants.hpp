#pragma once

#include <cstdint>

namespace tessaro::ASRConstants {

// Fixed audio and model dimensions of the batch recognition engine.
inline constexpr int sampleRate = 16000;               // samples per second of every model input
inline constexpr double maxDurationSeconds = 15.0;     // one model window
inline constexpr int maxModelSamples = 240000;         // 15 s at 16 kHz
inline constexpr int melHopSize = 160;                 // samples between mel frames (10 ms)
inline constexpr int encoderSubsampling = 8;           // mel frames per encoder frame
inline constexpr int samplesPerEncoderFrame = 1280;    // 160 x 8 samples, 80 ms
inline constexpr int encoderHiddenSize = 1024;         // width of the encoder output
inline constexpr int decoderHiddenSize = 640;          // width of the decoder's recurrent state
inline constexpr double highWERThreshold = 0.15;       // a word-error rate above this is high

// Encoder frames covering `samples` samples: ceil(samples / 1280); 0 for none.
std::int64_t calculateEncoderFrames(std::int64_t samples);

}  // namespace tessaro::ASRConstants
