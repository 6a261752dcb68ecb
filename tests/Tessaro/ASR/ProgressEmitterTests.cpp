#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "Tessaro/ASR/ProgressEmitter.hpp"

namespace progress_emitter_tests {

using tessaro::ProgressEmitter;
using testing::ElementsAre;

namespace {

// Every value of the stream until it ends; the end's error text, if any.
struct Drained {
  std::vector<double> values;
  std::string error;
};

Drained drain(ProgressEmitter::Stream& stream) {
  Drained drained;
  try {
    while (auto value = stream.next()) drained.values.push_back(*value);
  } catch (const std::exception& error) {
    drained.error = error.what();
  }
  return drained;
}

}  // namespace

TEST(ProgressEmitterTest, ReportsAreClampedBetweenZeroAndOne) {
  ProgressEmitter emitter;
  emitter.report(0.5);  // no session yet: nothing
  EXPECT_FALSE(emitter.isActive());
  const auto stream = emitter.currentStream();
  emitter.report(-0.2);
  emitter.report(0.3);
  emitter.report(1.7);
  emitter.finishSession();
  const Drained drained = drain(*stream);
  EXPECT_THAT(drained.values, ElementsAre(0.0, 0.0, 0.3, 1.0, 1.0));
  EXPECT_TRUE(drained.error.empty());

  // The next stream is a new one, again starting with 0.
  const auto next = emitter.currentStream();
  EXPECT_NE(next, stream);
  next->finish();
  EXPECT_THAT(drain(*next).values, ElementsAre(0.0));
}

TEST(ProgressEmitterTest, FailureEndsTheStreamWithTheError) {
  ProgressEmitter emitter;
  const auto stream = emitter.ensureSession();
  emitter.report(0.25);
  emitter.failSession(std::make_exception_ptr(std::runtime_error("window failed")));
  const Drained drained = drain(*stream);
  EXPECT_THAT(drained.values, ElementsAre(0.0, 0.25));
  EXPECT_EQ(drained.error, "window failed");
  EXPECT_EQ(emitter.currentStream()->next(), 0.0);
}

TEST(ProgressEmitterTest, FinishWithoutASessionOpensOne) {
  ProgressEmitter emitter;
  emitter.finishSession();
  const auto stream = emitter.currentStream();
  EXPECT_FALSE(stream->isEnded());
  EXPECT_EQ(stream->next(), 0.0);
  emitter.report(0.6);  // values reported before anyone reads are all kept, in order
  emitter.report(0.7);
  EXPECT_EQ(stream->next(), 0.6);
  EXPECT_EQ(stream->next(), 0.7);
}

TEST(ProgressEmitterTest, ConsumerThatStopsGetsANewStreamNextTime) {
  ProgressEmitter emitter;
  const auto stream = emitter.currentStream();
  stream->cancel();
  emitter.report(0.4);  // lost: the stream has ended
  const auto next = emitter.currentStream();
  EXPECT_NE(next, stream);
  emitter.report(0.4);
  emitter.finishSession();
  EXPECT_THAT(drain(*next).values, ElementsAre(0.0, 0.4, 1.0));
}

}  // namespace progress_emitter_tests
