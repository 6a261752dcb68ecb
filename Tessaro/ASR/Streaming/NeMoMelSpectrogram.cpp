/*
 * Turns 16 kHz samples into 128-band log-mel features through three entry points. The constructor
 * builds the window, the filterbank, its flat copy and the transform plan once. The two flat
 * variants share padAndTransform, which leaves one row of powers per frame in powerSpectra_, then
 * multiply those rows by the flat filterbank and take logarithms; they differ in frame count and
 * memory layout. The nested variant, compute, frames the raw audio itself with local buffers and a
 * local plan, so it touches none of the shared scratch.
 */
#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "Platform/DSP/MatrixProduct.hpp"
#include "Platform/DSP/VectorOps.hpp"

namespace tessaro {

namespace {

// One unit in the last place below 2 pi as a 32-bit value.
constexpr float twoPi = 6.283185f;
// The Slaney scale's constants as 32-bit values: 200 / 3 Hz per mel below 1 kHz, 1 kHz in mel
// (15.000001, not 15), and ln(6.4) / 27 mel per log step above.
constexpr float hertzPerMel = 66.666664f;
constexpr float melAtBreak = 15.000001f;
constexpr float logStep = 0.068751775f;

// Linear below 1 kHz and logarithmic from there on: 500 Hz gives 7.5 mel, and 8000 Hz gives 15 +
// ln(8) / 0.06875, about 45.25.
float hertzToMel(float hertz) {
  return hertz < 1000.0f ? hertz / hertzPerMel : melAtBreak + std::log(hertz / 1000.0f) / logStep;
}

// Inverse of hertzToMel. It branches on the same break point, so both pieces meet at 1000 Hz.
float melToHertz(float mel) {
  return mel < melAtBreak ? mel * hertzPerMel : 1000.0f * std::exp((mel - melAtBreak) * logStep);
}

// Only a failed allocation becomes null, which callers treat as "no transform"; any other
// exception leaves the constructor or compute.
std::unique_ptr<platform::dsp::RealFFT> makePlan(std::int64_t size) {
  try {
    return std::make_unique<platform::dsp::RealFFT>(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// The initialisers read nFFT, winLength and the other constants, which works because the class
// declares them ahead of the vectors and members are initialised in declaration order.
NeMoMelSpectrogram::NeMoMelSpectrogram()
    : hannWindow_(createHannWindow(winLength, false)),
      melFilterbank_(createMelFilterbank(nFFT, nMels, sampleRate, fMin, fMax)),
      fftSetup_(makePlan(nFFT)),
      frame_(static_cast<std::size_t>(nFFT), 0.0f) {
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels * bins));
  for (const auto& row : melFilterbank_) melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
}

NeMoMelSpectrogram::~NeMoMelSpectrogram() = default;

std::vector<float> NeMoMelSpectrogram::createHannWindow(std::int64_t length, bool periodic) {
  std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  // For 400 samples the symmetric form divides by 399, so the last weight returns to about 0; the
  // periodic form divides by 400 and stops one step short of that.
  const auto divisor = static_cast<float>(periodic ? length : length - 1);
  for (std::size_t i = 0; i < window.size(); ++i) {
    window[i] = (1.0f - std::cos(static_cast<float>(i) * twoPi / divisor)) * 0.5f;
  }
  return window;
}

std::vector<std::vector<float>> NeMoMelSpectrogram::createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                                        std::int64_t sampleRate, float fMin, float fMax) {
  const std::int64_t binCount = nFFT / 2 + 1;
  const float melMin = hertzToMel(fMin);
  const float melMax = hertzToMel(fMax);
  // Band m spans points m to m + 2 and peaks at m + 1, hence two more points than bands, and each
  // triangle starts at the centre of the one before it.
  std::vector<float> points(static_cast<std::size_t>(nMels + 2));
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = melToHertz(static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1) + melMin);
  }
  std::vector<std::vector<float>> weights(static_cast<std::size_t>(nMels),
                                          std::vector<float>(static_cast<std::size_t>(binCount), 0.0f));
  for (std::size_t m = 0; m < weights.size(); ++m) {
    const float lower = points[m];
    const float centre = points[m + 1];
    const float upper = points[m + 2];
    // Peak height of the triangle. With base upper - lower its area is 1, so the wide high bands
    // do not outweigh the narrow low ones.
    const float enorm = 2.0f / (upper - lower);
    for (std::int64_t k = 0; k < binCount; ++k) {
      // At 16 kHz and 512 points bins lie 31.25 Hz apart. Band 0 has points near 0, 23.4 and 46.8
      // Hz, so bin 1 falls on its falling edge with a weight of about 0.0284, while bin 0 sits on
      // the lower point and gets 0.
      const float f = static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
      float& weight = weights[m][static_cast<std::size_t>(k)];
      // The rising edge excludes the centre; the falling edge includes the centre and the upper point.
      if (lower <= f && f < centre) {
        weight = (f - lower) * enorm / (centre - lower);
      } else if (centre <= f && f <= upper) {
        weight = (upper - f) * enorm / (upper - centre);
      }
    }
  }
  return weights;
}

void NeMoMelSpectrogram::padAndTransform(const std::vector<float>& audio, float lastAudioSample, std::int64_t frames) {
  const auto n = static_cast<std::int64_t>(audio.size());
  const std::int64_t paddedLength = n + nFFT;
  // Refilling the whole buffer with zeros provides the 256 padding values on either side and
  // removes the samples of the previous call.
  padded_.assign(static_cast<std::size_t>(paddedLength), 0.0f);
  float* preemphasised = padded_.data() + nFFT / 2;
  // The first sample needs its predecessor from the previous chunk; with it, preemphasis runs
  // across the chunk border as if the stream were uncut.
  if (n > 0) preemphasised[0] = audio[0] - preemph * lastAudioSample;
  for (std::int64_t i = 1; i < n; ++i) preemphasised[i] = audio[i] - preemph * audio[i - 1];

  powerSpectra_.resize(static_cast<std::size_t>(frames * bins));
  // resize keeps old values, so without a plan the rows must be cleared or the powers of an
  // earlier call would be used.
  if (!fftSetup_) {
    platform::dsp::clear(powerSpectra_.data(), powerSpectra_.size());
    return;
  }
  float* window = frame_.data() + windowOffset;
  for (std::int64_t t = 0; t < frames; ++t) {
    // Frame 0 reads padded values 56 to 455, which are audio positions -200 to 199: frame t is
    // centred on sample 160 t.
    const std::int64_t start = hopLength * t + windowOffset;
    // The last frame can run past the padding: 48 samples give 560 padded values, and frame 1
    // starts at 216 with only 344 left. The rest of the window stays zero.
    const std::int64_t length = std::clamp<std::int64_t>(paddedLength - start, 0, winLength);
    platform::dsp::clear(frame_.data(), frame_.size());
    const float* source = padded_.data() + start;
    for (std::int64_t j = 0; j < length; ++j) window[j] = source[j] * hannWindow_[static_cast<std::size_t>(j)];
    fftSetup_->powerSpectrum(frame_.data(), powerSpectra_.data() + t * bins);
  }
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(const std::vector<float>& audio, float lastAudioSample) {
  const auto n = static_cast<std::int64_t>(audio.size());
  // 1600 samples give 1712 / 160 + 1 = 11 frames, one more than computeFlatTransposed makes of the
  // same input.
  const std::int64_t frames = (n + 112) / hopLength + 1;
  padAndTransform(audio, lastAudioSample, frames);
  std::vector<float> mel(static_cast<std::size_t>(nMels * frames));
  // Filterbank (128 x 257) times the spectra transposed: band m of frame t lands at m * T + t.
  platform::dsp::productWithTranspose(melFilterbankFlat_.data(), static_cast<std::size_t>(nMels), powerSpectra_.data(),
                                      static_cast<std::size_t>(frames), bins, mel.data(), static_cast<std::size_t>(frames));
  // The guard keeps the logarithm finite: a band without energy becomes ln(2^-24), about -16.64.
  for (float& value : mel) value = std::log(value + logZeroGuard);
  return {std::move(mel), frames, frames};
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlatTransposed(const std::vector<float>& audio,
                                                                         float lastAudioSample) {
  const auto n = static_cast<std::int64_t>(audio.size());
  // Returns before any scratch is touched. The buffer still holds one row of 128 values, which
  // numFrames reports, while melLength 0 says that no frame was computed.
  if (n < hopLength) return {std::vector<float>(static_cast<std::size_t>(nMels), 0.0f), 0, 1};
  const std::int64_t frames = n / hopLength;
  padAndTransform(audio, lastAudioSample, frames);
  std::vector<float> mel(static_cast<std::size_t>(nMels * frames));
  // Spectra (T x 257) times the filterbank transposed: band m of frame t lands at t * 128 + m.
  platform::dsp::productWithTranspose(powerSpectra_.data(), static_cast<std::size_t>(frames), melFilterbankFlat_.data(),
                                      static_cast<std::size_t>(nMels), bins, mel.data(), static_cast<std::size_t>(nMels));
  for (float& value : mel) value = std::log(value + logZeroGuard);
  return {std::move(mel), frames, frames};
}

NeMoMelSpectrogram::Result NeMoMelSpectrogram::compute(const std::vector<float>& audio) const {
  const auto n = static_cast<std::int64_t>(audio.size());
  // Truncation toward zero: 241 to 399 samples still give one frame.
  const std::int64_t frames = (n - winLength) / hopLength + 1;
  if (n == 0 || frames <= 0) return {};
  // A plan of its own: this variant may run beside a flat call, whose plan scratch is in use.
  const auto plan = makePlan(nFFT);
  std::vector<float> frame(static_cast<std::size_t>(nFFT));
  std::vector<float> power(static_cast<std::size_t>(bins), 0.0f);
  Result result;
  result.melLength = frames;
  auto& bands = result.mel.emplace_back(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(frames)));
  for (std::int64_t t = 0; t < frames; ++t) {
    platform::dsp::clear(frame.data(), frame.size());
    const std::int64_t start = hopLength * t;
    // Shorter than the window only for inputs of 241 to 399 samples; from 400 on, the frame count
    // keeps each window inside the audio.
    const std::int64_t length = std::min(winLength, n - start);
    for (std::int64_t j = 0; j < length; ++j) frame[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
    // Without a plan the powers keep their initial zeros, and each band comes out as ln(1e-10),
    // about -23.03.
    if (plan) plan->powerSpectrum(frame.data(), power.data());
    for (std::int64_t m = 0; m < nMels; ++m) {
      const auto& weights = melFilterbank_[static_cast<std::size_t>(m)];
      float energy = 0.0f;
      for (std::int64_t k = 0; k < bins; ++k) energy += weights[static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
      // A floor and not an added guard as in the flat variants: energies above 1e-10 pass
      // unchanged.
      bands[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(std::max(energy, 1e-10f));
    }
  }
  return result;
}

}  // namespace tessaro
