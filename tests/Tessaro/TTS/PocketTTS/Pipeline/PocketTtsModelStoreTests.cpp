/*
 * Loads generation models, constants, voices and the Mimi encoder through the model store and
 * checks what it keeps, what it reads again and what a failure leaves behind. Tests either write a
 * repository folder to disk or publish one through the test hub, then call a load method, since
 * the accessors throw until their part is loaded. Log lines and hub request counts show whether a
 * later call did any work again. A stepping clock makes the logged load times predictable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/NSError.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "tests/Tessaro/TTS/PocketTTS/PocketTtsHub.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace pocket_tts_model_store_tests {

namespace {

namespace fs = std::filesystem;
namespace fixtures = testing_support::pocket_tts;
using platform::ml::MLComputeUnits;
using tessaro::PocketTTSError;
using tessaro::PocketTtsModelStore;

// A clock whose every reading lies 1.5 s after the previous one, so each timed load takes
// exactly 1.5 s.
class SteppingClock final : public platform::Clock {
 public:
  // The first reading is 1500 ms and the second 3000 ms. An additional reading between the start
  // and end of a load would make the logged time 3.00s.
  platform::SteadyTime now() const override {
    return platform::SteadyTime(std::chrono::milliseconds(1500 * ++readings_));
  }
  platform::WallTime wallNow() const override { return {}; }
  // The callback is dropped, so work that waits for a timer on this clock does not run.
  TimerId armTimer(platform::SteadyTime, std::function<void()>) override { return 0; }
  bool cancelTimer(TimerId) override { return false; }

 private:
  // Mutable because now() is const, and atomic so that threads reading at the same time still get
  // distinct values.
  mutable std::atomic<std::int64_t> readings_{0};
};

class PocketTtsModelStoreTest : public pocket_tts_hub::PocketTtsHubTest {
 protected:
  // The message of the PocketTTSError that `action` throws.
  static std::string failureOf(const std::function<void()>& action) {
    const auto error = testing_support::errorThrownBy<PocketTTSError>(action);
    return error ? error->what() : "no PocketTTSError";
  }

  // Counts lines that contain the text anywhere, but only those logged under the store's own
  // subsystem and category, so similar messages from other components do not count.
  std::size_t storeLines(const std::string& text) const {
    std::size_t count = 0;
    for (const auto& entry : log.entries()) {
      count += entry.subsystem == "com.tessaro.tts" && entry.category == "PocketTtsModelStore" &&
               entry.message.find(text) != std::string::npos;
    }
    return count;
  }

  // As a fixture member it outlives the stores, which are locals of the tests.
  SteppingClock clock;
};

}  // namespace

TEST_F(PocketTtsModelStoreTest, NothingIsServedBeforeLoading) {
  PocketTtsModelStore store;
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { store.condStep(); }, "Model PocketTTS cond_step model not loaded not found"},
      {[&] { store.flowlmStep(); }, "Model PocketTTS flowlm_step model not loaded not found"},
      {[&] { store.flowDecoder(); }, "Model PocketTTS flow_decoder model not loaded not found"},
      {[&] { store.mimiDecoder(); }, "Model PocketTTS mimi_decoder model not loaded not found"},
      {[&] { store.mimiEncoder(); }, "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found"},
      {[&] { store.constants(); }, "Model PocketTTS constants not loaded not found"},
      {[&] { store.repoDir(); }, "Model PocketTTS repository not loaded not found"},
      {[&] { store.voiceData("alba"); }, "Model PocketTTS repository not loaded not found"},
  };
  // voiceData complains about the repository and not about the voice, because without a folder
  // there is no place to look for the file.
  for (const auto& [action, message] : cases) EXPECT_EQ(failureOf(action), message);
  // Unlike the accessors, this query answers false before loading and does not throw.
  EXPECT_FALSE(store.isMimiEncoderAvailable());
}

TEST_F(PocketTtsModelStoreTest, LoadsDownloadedModelsAndConstantsOnceAndTimesThem) {
  publishRepository();
  PocketTtsModelStore store(clock);
  store.loadIfNeeded();
  for (const auto& model : {store.condStep(), store.flowlmStep(), store.flowDecoder(), store.mimiDecoder()}) {
    ASSERT_TRUE(model);
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_FALSE(model->configuration().allowLowPrecisionAccumulationOnGPU);
  }
  EXPECT_EQ(store.condStep()->url(), repoFolder() / "cond_step.mlmodelc");
  EXPECT_EQ(store.mimiDecoder()->url(), repoFolder() / "mimi_decoder_v2.mlmodelc");
  EXPECT_EQ(store.repoDir(), repoFolder());
  EXPECT_EQ(store.constants()->bosEmbedding, fixtures::ramp(32));
  EXPECT_EQ(store.constants(), store.constants());  // one shared bundle
  EXPECT_EQ(storeLines("Loading PocketTTS CoreML models..."), 1u);
  for (const auto& name : fixtures::generationModels) EXPECT_EQ(storeLines("Loaded " + name + ".mlmodelc"), 1u);
  EXPECT_EQ(storeLines("All PocketTTS models loaded in 1.50s"), 1u);
  EXPECT_EQ(storeLines("PocketTTS constants loaded"), 1u);

  // Both counts are taken after the first load, so a difference can only come from the second
  // call.
  const auto requests = hub.requestCount();
  const auto lines = log.entries().size();
  store.loadIfNeeded();
  EXPECT_EQ(hub.requestCount(), requests);
  EXPECT_EQ(log.entries().size(), lines);  // not even the cache check runs
}

TEST_F(PocketTtsModelStoreTest, FailedConstantsAreLoadedByTheNextCall) {
  fixtures::writeRepository(repoFolder());
  // With only this file missing, the models load and the constants fail. The store must then keep
  // the models and the repository folder it already has.
  fs::remove(repoFolder() / "constants_bin" / "bos_emb.bin");
  PocketTtsModelStore store;
  EXPECT_THROW(store.loadIfNeeded(), tessaro::PocketTtsConstantsLoader::LoadError);
  EXPECT_TRUE(store.condStep());
  EXPECT_EQ(store.repoDir(), repoFolder());
  EXPECT_EQ(failureOf([&] { store.constants(); }), "Model PocketTTS constants not loaded not found");

  fixtures::writeConstants(repoFolder());
  // Held across the second load to show that the same model object is still served.
  const auto condStep = store.condStep();
  store.loadIfNeeded();
  EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
  EXPECT_EQ(store.condStep(), condStep);  // the models were not loaded again
  EXPECT_EQ(storeLines("Loading PocketTTS CoreML models..."), 1u);
  // The folder was on disk from the start, and even the missing constants file did not send the
  // store to the hub.
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(PocketTtsModelStoreTest, AModelThatFailsToLoadLeavesNoModelSet) {
  fixtures::writeRepository(repoFolder());
  // cond_step loads before this broken model, as the log lines below confirm. The store must not
  // offer a partial set, so the models become available only once all of them have loaded.
  fixtures::writeFile(repoFolder() / "flow_decoder.mlmodelc" / "coremldata.bin", "not a model");
  PocketTtsModelStore store;
  EXPECT_THROW(store.loadIfNeeded(), platform::ml::NSError);
  EXPECT_EQ(store.repoDir(), repoFolder());
  EXPECT_THROW(store.condStep(), PocketTTSError);  // loaded before the failure, dropped with it
  EXPECT_THROW(store.constants(), PocketTTSError);
  EXPECT_EQ(storeLines("Loaded cond_step.mlmodelc"), 1u);
  EXPECT_EQ(storeLines("Loaded flow_decoder.mlmodelc"), 0u);
}

TEST_F(PocketTtsModelStoreTest, DownloadFailureChangesNothing) {
  // The repository listing itself fails, and the folder must stay unset because it is recorded
  // only after a successful download.
  hub.failNext("/tree/main", 404);
  PocketTtsModelStore store;
  EXPECT_ANY_THROW(store.loadIfNeeded());
  EXPECT_EQ(failureOf([&] { store.repoDir(); }), "Model PocketTTS repository not loaded not found");
}

TEST_F(PocketTtsModelStoreTest, VoicesAreCachedByTheNameAsAsked) {
  fixtures::writeRepository(repoFolder());
  PocketTtsModelStore store;
  store.loadIfNeeded();
  const auto alba = store.voiceData("alba");
  EXPECT_EQ(alba.promptLength, 125);
  fs::remove(repoFolder() / "constants_bin" / "alba_audio_prompt.bin");
  EXPECT_EQ(store.voiceData("alba"), alba);  // read once
  // "al-ba" leads to the same file as "alba" but has its own cache entry. It therefore has to read
  // the removed file and fails, although "alba" is still served.
  EXPECT_THROW(store.voiceData("al-ba"), tessaro::PocketTtsConstantsLoader::LoadError);  // its own entry

  EXPECT_THROW(store.voiceData("ghost"), tessaro::PocketTtsConstantsLoader::LoadError);
  fixtures::writeVoice(repoFolder(), "ghost", 7);
  EXPECT_EQ(store.voiceData("ghost").audioPrompt[0], 7);  // a failure was not cached
  // The file now starts with 9. "al-ba" has nothing cached after its failure and reads 9, while
  // "alba" keeps the 0 it read at first.
  fixtures::writeVoice(repoFolder(), "alba", 9);
  EXPECT_EQ(store.voiceData("al-ba").audioPrompt[0], 9);
  EXPECT_EQ(store.voiceData("alba").audioPrompt[0], 0);
}

TEST_F(PocketTtsModelStoreTest, EncoderAvailabilityLooksAtTheDiskOfAKnownRepository) {
  fixtures::writeRepository(repoFolder());
  fixtures::writeModel(repoFolder(), "mimi_encoder");
  PocketTtsModelStore store;
  // The encoder is already on disk, but the store does not know the folder until a load has set
  // it.
  EXPECT_FALSE(store.isMimiEncoderAvailable());
  store.loadIfNeeded();
  EXPECT_TRUE(store.isMimiEncoderAvailable());
  // Being available only means that the files exist; the encoder itself still needs its own load
  // call.
  EXPECT_EQ(failureOf([&] { store.mimiEncoder(); }),
            "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");
  // The answer is not cached, so deleting the folder changes it without another load.
  fs::remove_all(repoFolder() / "mimi_encoder.mlmodelc");
  EXPECT_FALSE(store.isMimiEncoderAvailable());
}

TEST_F(PocketTtsModelStoreTest, EncoderLoadSetsTheRepositoryButNoGenerationModel) {
  fixtures::writeRepository(repoFolder());
  publishEncoder();
  PocketTtsModelStore store(clock);
  store.loadMimiEncoderIfNeeded();
  const auto encoderModel = store.mimiEncoder();
  EXPECT_EQ(encoderModel->url(), encoderFolder());
  EXPECT_EQ(encoderModel->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(store.repoDir(), repoFolder());
  EXPECT_TRUE(store.isMimiEncoderAvailable());
  // A voice needs only the repository folder, which the encoder load has set, so it works although
  // the generation models are absent.
  EXPECT_EQ(store.voiceData("alba").promptLength, 125);
  EXPECT_THROW(store.condStep(), PocketTTSError);
  EXPECT_EQ(storeLines("Loading Mimi encoder for voice cloning..."), 1u);
  EXPECT_EQ(storeLines("Mimi encoder loaded in 1.50s"), 1u);

  const auto requests = hub.requestCount();
  store.loadMimiEncoderIfNeeded();
  // The second load keeps the same encoder object and asks the hub for nothing.
  EXPECT_EQ(store.mimiEncoder(), encoderModel);
  EXPECT_EQ(hub.requestCount(), requests);
}

TEST_F(PocketTtsModelStoreTest, ConcurrentCallersAreServedWhileAnotherLoads) {
  fixtures::writeRepository(repoFolder());
  PocketTtsModelStore store;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // Every thread loads for itself, as the accessors below need a finished load, whichever
      // thread performed it.
      store.loadIfNeeded();
      // Each comparison adds 1 when it holds, so three threads with three checks make 9. The
      // encoder check counts a false answer, since no encoder was written.
      served += store.voiceData("alba").promptLength == 125;
      served += store.constants()->tokenizer.encode("hello").size() == 1;
      served += store.isMimiEncoderAvailable() ? 0 : 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served.load(), 9);
}

}  // namespace pocket_tts_model_store_tests
