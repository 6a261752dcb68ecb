#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Repo.hpp"

namespace repo_tests {

using tessaro::Repo;
namespace ModelNames = tessaro::ModelNames;
using Names = ModelNames::NameSet;

TEST(RepoTest, EveryRepositoryAsCatalogued) {
  struct Row {
    Repo repo;
    const char* rawValue;
    const char* name;
    const char* folderName;
    const char* remotePath;
    std::optional<std::string> subPath;
    bool cdnOnly;
  };
  const Row rows[] = {
      {Repo::vad, "Norvane/silero-vad-coreml", "silero-vad-coreml", "silero-vad-coreml", "Norvane/silero-vad-coreml",
       {}, false},
      {Repo::parakeet, "Norvane/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
       "parakeet-tdt-0.6b-v3-coreml", "Norvane/parakeet-tdt-0.6b-v3-coreml", {}, false},
      {Repo::parakeetV2, "Norvane/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
       "parakeet-tdt-0.6b-v2-coreml", "Norvane/parakeet-tdt-0.6b-v2-coreml", {}, false},
      {Repo::ostrelLite, "ostrel-lite", "ostrel-lite", "ostrel-lite", "Norvane/ostrel-lite", {}, true},
      {Repo::ostrelLiteJa, "ostrel-lite-ja", "ostrel-lite-ja", "ostrel-lite-ja", "Norvane/ostrel-lite-ja", {}, true},
      {Repo::parakeetCtc110m, "Norvane/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
       "parakeet-ctc-110m-coreml", "Norvane/parakeet-ctc-110m-coreml", {}, false},
      {Repo::parakeetCtc06b, "Norvane/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
       "parakeet-ctc-0.6b-coreml", "Norvane/parakeet-ctc-0.6b-coreml", {}, false},
      {Repo::parakeetEou160, "Norvane/parakeet-realtime-eou-120m-coreml/160ms",
       "parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms",
       "Norvane/parakeet-realtime-eou-120m-coreml", "160ms", false},
      {Repo::parakeetEou320, "Norvane/parakeet-realtime-eou-120m-coreml/320ms",
       "parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms",
       "Norvane/parakeet-realtime-eou-120m-coreml", "320ms", false},
      {Repo::diarizer, "Norvane/speaker-diarization-coreml", "speaker-diarization-coreml",
       "speaker-diarization-coreml", "Norvane/speaker-diarization-coreml", {}, false},
      {Repo::kokoro, "Norvane/kokoro-82m-coreml", "kokoro-82m-coreml", "kokoro", "Norvane/kokoro-82m-coreml", {},
       false},
      {Repo::sortformer, "Norvane/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml", "sortformer",
       "Norvane/diar-streaming-sortformer-coreml", {}, false},
      {Repo::pocketTts, "Norvane/pocket-tts-coreml", "pocket-tts-coreml", "pocket-tts", "Norvane/pocket-tts-coreml",
       {}, false},
      {Repo::qwen3Asr, "Norvane/qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b-coreml/f32",
       "Norvane/qwen3-asr-0.6b-coreml", "f32", false},
      {Repo::qwen3AsrInt8, "Norvane/qwen3-asr-0.6b-coreml/int8", "qwen3-asr-0.6b-coreml/int8",
       "qwen3-asr-0.6b-coreml/int8", "Norvane/qwen3-asr-0.6b-coreml", "int8", false},
  };
  ASSERT_EQ(Repo::allCases().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(Repo::allCases()[i], row.repo);
    EXPECT_EQ(row.repo.rawValue(), row.rawValue);
    EXPECT_EQ(row.repo.name(), row.name);
    EXPECT_EQ(row.repo.folderName(), row.folderName);
    EXPECT_EQ(row.repo.remotePath(), row.remotePath);
    EXPECT_EQ(row.repo.subPath(), row.subPath);
    EXPECT_EQ(row.repo.isCDNOnly(), row.cdnOnly);
    EXPECT_EQ(Repo::fromRawValue(row.rawValue), row.repo);
  }
}

TEST(RepoTest, RawValuesMatchExactly) {
  EXPECT_EQ(Repo::fromRawValue("ostrel-lite"), Repo(Repo::ostrelLite));
  EXPECT_EQ(Repo::fromRawValue("Norvane/ostrel-lite"), std::nullopt);
  EXPECT_EQ(Repo::fromRawValue("Ostrel-Lite"), std::nullopt);
  EXPECT_EQ(Repo::fromRawValue("norvane/silero-vad-coreml"), std::nullopt);
  std::unordered_set<Repo> all(Repo::allCases().begin(), Repo::allCases().end());
  EXPECT_EQ(all.size(), 15u);
}

TEST(ModelNamesTest, RequiredNamesPerRepository) {
  const Names asr = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"};
  const Names online = {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
  const Names offline = {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"};
  const Names eou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
  const Names qwen = {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                      "qwen3_asr_embeddings.bin"};
  using ModelNames::getRequiredModelNames;
  EXPECT_EQ(getRequiredModelNames(Repo::vad, {}), Names{"silero-vad-unified-256ms-v6.0.0.mlmodelc"});
  for (Repo repo : {Repo::parakeet, Repo::parakeetV2, Repo::ostrelLite, Repo::ostrelLiteJa}) {
    EXPECT_EQ(getRequiredModelNames(repo, {}), asr);
  }
  EXPECT_EQ(getRequiredModelNames(Repo::parakeetCtc110m, {}),
            (Names{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}));
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, {}), online);
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "Offline"), online);
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "offline"), offline);
  EXPECT_EQ(getRequiredModelNames(Repo::parakeetEou320, "offline"), eou);
  EXPECT_EQ(getRequiredModelNames(Repo::qwen3AsrInt8, {}), qwen);
  EXPECT_EQ(getRequiredModelNames(Repo::kokoro, {}), (Names{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}));
  EXPECT_EQ(getRequiredModelNames(Repo::sortformer, {}),
            (Names{"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc", "SortformerNvidiaHighV2.mlmodelc"}));
  EXPECT_EQ(getRequiredModelNames(Repo::pocketTts, {}),
            (Names{"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc",
                   "constants_bin"}));
  EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::ostrelLiteJa), "parakeet_vocab.json");
  EXPECT_EQ(ModelNames::Qwen3ASR::requiredModels().count("qwen3_asr_embedding.mlmodelc"), 1u);
}

TEST(ModelNamesTest, SortformerBundleIsTheFirstCompatiblePreset) {
  namespace S = ModelNames::Sortformer;
  using tessaro::SortformerConfig;
  EXPECT_EQ(S::bundle(SortformerConfig::default_()), "SortformerV2.mlmodelc");
  EXPECT_EQ(S::bundle(SortformerConfig::nvidiaLowLatency()), "SortformerNvidiaLowV2.mlmodelc");
  EXPECT_EQ(S::bundle(SortformerConfig::nvidiaHighLatency()), "SortformerNvidiaHighV2.mlmodelc");
  // Only mel frames per chunk, FIFO and cache length matter: same 112 mel frames, other split.
  const SortformerConfig shifted(5, 2, 7, 40, 188, 10, 0.9f, 3, 0.1f, 0.f, 0.f, 0.f, 0.f, true);
  EXPECT_EQ(S::bundle(shifted), "SortformerV2.mlmodelc");
  const SortformerConfig unmatched(6, 1, 7, 41, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  EXPECT_EQ(S::bundle(unmatched), std::nullopt);
  EXPECT_TRUE(S::isCompatible(S::Variant::nvidiaLowLatency, SortformerConfig::nvidiaLowLatency()));
  EXPECT_FALSE(S::isCompatible(S::Variant::default_, SortformerConfig::nvidiaLowLatency()));
  EXPECT_EQ(S::defaultBundle, S::bundle(S::defaultVariant));
  EXPECT_EQ(ModelNames::TTS::bundle(ModelNames::TTS::defaultVariant), ModelNames::TTS::defaultBundle);
  EXPECT_EQ(ModelNames::TTS::maxDurationSeconds(ModelNames::TTS::Variant::fiveSecond), 5);
}

}  // namespace repo_tests
