#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Tessaro/Repo.hpp"

// File and folder names of every model family. Names ending in ".mlmodelc" are compiled model
// bundles (folders on disk). Required sets are built once, on first use, and then shared.
namespace tessaro::ModelNames {

using NameSet = std::set<std::string>;

namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
const NameSet& requiredModels();
// Every repository uses the same vocabulary file name.
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();  // the vocabulary is not required
}  // namespace CTC

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();  // the three models and the vocabulary
}  // namespace ParakeetEOU

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Sortformer {
// `default_`: `default` is a keyword.
enum class Variant { default_, nvidiaLowLatency, nvidiaHighLatency };
inline constexpr std::array<Variant, 3> allVariants = {Variant::default_, Variant::nvidiaLowLatency,
                                                       Variant::nvidiaHighLatency};
std::string name(Variant variant);      // "SortformerV2", ...
std::string fileName(Variant variant);  // name + ".mlmodelc"
const SortformerConfig& defaultConfiguration(Variant variant);
// Whether the variant's own preset is compatible with `config`.
bool isCompatible(Variant variant, const SortformerConfig& config);

inline constexpr Variant defaultVariant = Variant::default_;
inline constexpr std::string_view defaultBundle = "SortformerV2.mlmodelc";
std::string bundle(Variant variant);
// The bundle of the first variant (in allVariants order) whose preset is compatible with
// `config`; none when no preset is.
std::optional<std::string> bundle(const SortformerConfig& config);
const NameSet& requiredModels();
}  // namespace Sortformer

namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const NameSet& requiredModels();
const NameSet& requiredModelsFull();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view mimiDecoder = "mimi_decoder_v2";
inline constexpr std::string_view mimiEncoder = "mimi_encoder";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";  // a folder
const NameSet& requiredModels();
const NameSet& voiceCloningModels();
}  // namespace PocketTTS

namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };
inline constexpr std::array<Variant, 2> allVariants = {Variant::fiveSecond, Variant::fifteenSecond};
std::string fileName(Variant variant);
int maxDurationSeconds(Variant variant);
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
inline constexpr std::string_view defaultBundle = "kokoro_21_15s.mlmodelc";
std::string bundle(Variant variant);
const NameSet& requiredModels();
}  // namespace TTS

// Names that must exist directly inside the repository's folder for it to count as cached.
// `variant` matters only for `diarizer`, where exactly "offline" selects the offline models.
const NameSet& getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace tessaro::ModelNames
