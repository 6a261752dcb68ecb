/*
 * Answers which files and folders a repository must have before its models can be loaded. Each
 * family builds its set on first use and returns a reference to it, and getRequiredModelNames maps
 * a repository to one of these sets. The download code uses the chosen set both to filter the hub
 * listing and to judge the cache, so a name added here is also demanded of caches that already
 * exist.
 */
#include "Tessaro/ModelNames.hpp"

namespace tessaro::ModelNames {
namespace {

// The set owns copies of the names, sorts them and merges duplicates. emplace is used because a
// string_view does not convert to std::string implicitly.
NameSet names(std::initializer_list<std::string_view> list) {
  NameSet set;
  for (std::string_view name : list) set.emplace(name);
  return set;
}

}  // namespace

// Function-local statics: built once on first use, thread-safe.
const NameSet& ASR::requiredModels() {
  static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}

std::string ASR::vocabulary(Repo) { return std::string(vocabularyFile); }

const NameSet& CTC::requiredModels() {
  static const NameSet set = names({melSpectrogramPath, audioEncoderPath});
  return set;
}

const NameSet& VAD::requiredModels() {
  static const NameSet set = names({sileroVadFile});
  return set;
}

// The names resolve inside ParakeetEOU, so encoderFile here is "streaming_encoder.mlmodelc" and
// not the one from ASR. The same holds for the two diarizer families, whose embeddingFile
// constants differ.
const NameSet& ParakeetEOU::requiredModels() {
  static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
  return set;
}

const NameSet& Diarizer::requiredModels() {
  static const NameSet set = names({segmentationFile, embeddingFile});
  return set;
}

const NameSet& OfflineDiarizer::requiredModels() {
  static const NameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile});
  return set;
}

// Without a default label, compilers can warn when a new variant is not handled. The return after
// the switch serves values outside the enumeration.
std::string Sortformer::name(Variant variant) {
  switch (variant) {
    case Variant::default_: return "SortformerV2";
    case Variant::nvidiaLowLatency: return "SortformerNvidiaLowV2";
    case Variant::nvidiaHighLatency: return "SortformerNvidiaHighV2";
  }
  return "SortformerV2";
}

std::string Sortformer::fileName(Variant variant) { return name(variant) + ".mlmodelc"; }

// Has to stay in step with name: bundle picks a file by testing the preset given here for the same
// variant.
const SortformerConfig& Sortformer::defaultConfiguration(Variant variant) {
  switch (variant) {
    case Variant::default_: return SortformerConfig::default_();
    case Variant::nvidiaLowLatency: return SortformerConfig::nvidiaLowLatency();
    case Variant::nvidiaHighLatency: return SortformerConfig::nvidiaHighLatency();
  }
  return SortformerConfig::default_();
}

bool Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
  return defaultConfiguration(variant).isCompatible(config);
}

std::string Sortformer::bundle(Variant variant) { return fileName(variant); }

// A configuration compatible with several presets gets the earliest, so default_ and
// "SortformerV2.mlmodelc" win over the other two.
std::optional<std::string> Sortformer::bundle(const SortformerConfig& config) {
  for (Variant variant : allVariants) {
    if (isCompatible(variant, config)) return fileName(variant);
  }
  return std::nullopt;
}

const NameSet& Sortformer::requiredModels() {
  // The lambda runs once, so the set can be filled in a loop and still be const. All three bundles
  // are required, whichever one is loaded later.
  static const NameSet set = [] {
    NameSet all;
    for (Variant variant : allVariants) all.insert(fileName(variant));
    return all;
  }();
  return set;
}

const NameSet& Qwen3ASR::requiredModels() {
  static const NameSet set = names({audioEncoderFile, embeddingFile, decoderStatefulFile});
  return set;
}

// Differs from requiredModels in one name: the embeddings come as a ".bin" file instead of a
// compiled model. This is the set getRequiredModelNames uses.
const NameSet& Qwen3ASR::requiredModelsFull() {
  static const NameSet set = names({audioEncoderFile, decoderStatefulFile, embeddingsFile});
  return set;
}

// constantsBinDir is an ordinary folder, and the cache check asks only that it exists, not what it
// holds.
const NameSet& PocketTTS::requiredModels() {
  static const NameSet set = names({condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile, constantsBinDir});
  return set;
}

// Kept apart from requiredModels, so a cache without the mimi encoder still counts as complete.
const NameSet& PocketTTS::voiceCloningModels() {
  static const NameSet set = names({mimiEncoderFile});
  return set;
}

std::string TTS::fileName(Variant variant) {
  return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

// Must agree with fileName, where the same test chooses between the "5s" and "15s" bundles.
int TTS::maxDurationSeconds(Variant variant) { return variant == Variant::fiveSecond ? 5 : 15; }

std::string TTS::bundle(Variant variant) { return fileName(variant); }

const NameSet& TTS::requiredModels() {
  static const NameSet set = [] {
    NameSet all;
    for (Variant variant : allVariants) all.insert(fileName(variant));
    return all;
  }();
  return set;
}

// The reference stays valid for the rest of the program, so callers may keep it. An absent variant
// compares unequal to "offline" and gives the ordinary diarizer set.
const NameSet& getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (repo.value()) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeet:
    case Repo::parakeetV2:
    case Repo::ostrelLite:
    case Repo::ostrelLiteJa: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320: return ParakeetEOU::requiredModels();
    case Repo::diarizer:
      return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return TTS::requiredModels();
    case Repo::sortformer: return Sortformer::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::qwen3Asr:
    case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModelsFull();
  }
  // Reached only by a repository value without a case above, which is then treated as an ASR one.
  return ASR::requiredModels();
}

}  // namespace tessaro::ModelNames
