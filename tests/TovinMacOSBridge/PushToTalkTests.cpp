/*
 * Checks what push-to-talk triggers do to the bridge: the messages it sends, the state lines it
 * prints and the calls it makes on mocked audio, recorder, keyboard and gatherer. A table runs
 * single transitions, each on a fresh harness. The fixture tests then cover longer sequences, such
 * as a context that arrives late, muting across a configuration change, and termination. Main
 * application requests go in through receive, while delegate callbacks and state reads run on the
 * loop through onLoop. The channel is cleared after bootstrap, so the assertions see just what the
 * test caused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/BridgeHarness.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace push_to_talk_tests {

namespace {

using namespace tovin;
using testing_support::BridgeHarness;
using ::testing::_;
using ::testing::Return;

// The manual clock's wall time: 1,700,000,000 s since 1970.
constexpr double kNowMs = 1'700'000'000'000.0;

// A message with a type alone; both optional parts stay unset, as in the plain requests of the
// main application.
Message request(MessageType type) { return Message{type, std::nullopt, std::nullopt}; }

// A start also sets off the gathering of a context, whose update can arrive at any moment relative
// to the assertions. Dropping the updates and keeping the order of the rest lets the table compare
// the messages exactly.
std::vector<Message> withoutContextUpdates(const std::vector<Message>& messages) {
  std::vector<Message> kept;
  for (const auto& message : messages) {
    if (message.type != MessageType::contextUpdate) kept.push_back(message);
  }
  return kept;
}

// One row of the transition table. The expected messages and lines are complete lists, so an empty
// one states that the trigger must send or print nothing.
struct PttCase {
  const char* name;
  // False leaves out the bootstrap step, to show that a start is then refused with an error
  // message and no state change.
  bool bootstrapped;
  std::optional<PTTState> initial;  // set through state_sync before the trigger
  // Receives the whole harness, so that a row can trigger either by a channel message or by a
  // keyboard callback on the delegate.
  std::function<void(BridgeHarness&)> trigger;
  std::vector<Message> messages;
  std::vector<std::string> stateLines;
  PTTState finalState;
};

// Test names and failure messages show the case's name.
void PrintTo(const PttCase& c, std::ostream* os) { *os << c.name; }

// The lambda borrows the parameters by reference, so this relies on onLoop running it before it
// returns.
void keyboardStop(BridgeHarness& h, bool hard, std::vector<std::string> keys) {
  h.onLoop([&](AppDelegate& d) { d.keyboardManagerDidRequestStop(hard, keys); });
}

// A state line is expected just where the state really changes, while the message goes out either
// way: a start while active sends ptt_start again but prints nothing. A soft stop leads to
// finalizing, even from inactive, and a hard stop or a cancel leads to inactive. Stops and starts
// asked for by message carry unset keys, whereas those from the keyboard carry a list, which may
// be empty. The table is a local static, so it is built on first use and the returned reference
// stays valid.
const std::vector<PttCase>& pttCases() {
  static const std::vector<PttCase> cases = {
      {"StartFromInactive", true, std::nullopt, [](auto& h) { h.receive(request(MessageType::pttStartRequest)); },
       {{MessageType::pttStart, std::nullopt, PTTStartPayload{std::nullopt, kNowMs, std::nullopt}}},
       {"active"}, PTTState::active},
      {"StartBeforeBootstrapIsRefused", false, std::nullopt,
       [](auto& h) { h.receive(request(MessageType::pttStartRequest)); },
       {{MessageType::error, std::nullopt, std::string("System bridge not bootstrapped or broker not initialized")}},
       {}, PTTState::inactive},
      {"StartWhileActiveSendsAgainWithoutLine", true, PTTState::active,
       [](auto& h) { h.receive(request(MessageType::pttStartRequest)); },
       {{MessageType::pttStart, std::nullopt, PTTStartPayload{std::nullopt, kNowMs, std::nullopt}}},
       {}, PTTState::active},
      {"KeyboardStartFromFinalizingCarriesKeys", true, PTTState::finalizing,
       [](auto& h) { h.onLoop([](AppDelegate& d) { d.keyboardManagerDidRequestStart({"AltRight"}); }); },
       {{MessageType::pttStart, std::nullopt,
         PTTStartPayload{std::nullopt, kNowMs, std::vector<std::string>{"AltRight"}}}},
       {"active"}, PTTState::active},
      {"SoftStopFromActive", true, PTTState::active, [](auto& h) { h.receive(request(MessageType::pttStopRequest)); },
       {{MessageType::pttStop, std::nullopt, StopPTTPayload{false, std::nullopt}}}, {"finalizing"}, PTTState::finalizing},
      {"SoftStopFromInactiveStillFinalizes", true, std::nullopt,
       [](auto& h) { h.receive(request(MessageType::pttStopRequest)); },
       {{MessageType::pttStop, std::nullopt, StopPTTPayload{false, std::nullopt}}}, {"finalizing"}, PTTState::finalizing},
      {"HardStopFromInactiveWritesNothing", true, std::nullopt, [](auto& h) { keyboardStop(h, true, {}); },
       {{MessageType::pttStop, std::nullopt, StopPTTPayload{true, std::vector<std::string>{}}}}, {}, PTTState::inactive},
      {"HardStopFromLockedWithKeys", true, PTTState::locked, [](auto& h) { keyboardStop(h, true, {"MetaLeft"}); },
       {{MessageType::pttStop, std::nullopt, StopPTTPayload{true, std::vector<std::string>{"MetaLeft"}}}},
       {"inactive"}, PTTState::inactive},
      {"CancelFromActiveSendsEmptyKeys", true, PTTState::active,
       [](auto& h) { h.receive(request(MessageType::pttCancelRequest)); },
       {{MessageType::pttCancel, std::nullopt, KeysPayload{}}}, {"inactive"}, PTTState::inactive},
      {"LockFromFinalizing", true, PTTState::finalizing, [](auto& h) { h.receive(request(MessageType::pttLockRequest)); },
       {{MessageType::pttLock, std::nullopt, KeysPayload{}}}, {"locked"}, PTTState::locked},
      {"StateSyncToOtherState", true, PTTState::finalizing,
       [](auto& h) { h.receive({MessageType::stateSync, std::nullopt, StateSyncPayload{PTTState::inactive}}); },
       {}, {"inactive"}, PTTState::inactive},
      {"StateSyncToSameStateWritesNothing", true, std::nullopt,
       [](auto& h) { h.receive({MessageType::stateSync, std::nullopt, StateSyncPayload{PTTState::inactive}}); },
       {}, {}, PTTState::inactive},
  };
  return cases;
}

class PushToTalkTable : public ::testing::TestWithParam<PttCase> {};

TEST_P(PushToTalkTable, TriggerGivesMessagesAndStateLine) {
  const PttCase& c = GetParam();
  BridgeHarness h;
  h.start();
  if (c.bootstrapped) h.bootstrap();
  // The initial state is reached through a real state_sync, which sends no message but can print a
  // line. That is why the channel is cleared and the lines are counted after this step.
  if (c.initial) h.receive({MessageType::stateSync, std::nullopt, StateSyncPayload{*c.initial}});
  h.channel->clear();
  // For a row that starts in active, the readiness line and "active" are already there, so the
  // count is 2 and the comparison below begins at the third line.
  const auto linesBefore = h.outputLines().size();

  c.trigger(h);

  EXPECT_EQ(withoutContextUpdates(h.channel->sent()), c.messages);
  const auto lines = h.outputLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()), c.stateLines);
  // The delegate works on the loop thread, so its state is read there and not from the test
  // thread.
  EXPECT_EQ(h.onLoop([](AppDelegate& d) { return d.pttState(); }), c.finalState);
}

// The case name becomes part of the test name, so it has to be unique and consist of letters and
// digits, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Transitions, PushToTalkTable, ::testing::ValuesIn(pttCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class PushToTalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start();
    h.bootstrap();
    // Removes what the bootstrap sent, so that the first message a test finds is one it caused
    // itself.
    h.channel->clear();
  }
  BridgeHarness h;
};

TEST_F(PushToTalkTest, ContextFollowsTheStartOnceWhileActive) {
  Context context;
  context.activeApplication = "Editor";
  context.textFieldContent = "draft";
  context.selectionStart = 1;
  context.selectionEnd = 3;
  // The task is already finished when the gatherer returns it, which is the earliest a context can
  // be ready. Even then ptt_start must be the first message, ahead of the context update.
  EXPECT_CALL(*h.gatherer, getContext(true, true)).WillOnce([context](bool, bool) {
    return testing_support::finishedContextTask(context);
  });
  h.receive(request(MessageType::pttStartRequest));
  auto updates = h.channel->waitFor(MessageType::contextUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(*updates[0].payloadAs<Context>(), context);
  EXPECT_EQ(h.channel->sent().front().type, MessageType::pttStart);
  EXPECT_EQ(h.onLoop([](AppDelegate& d) { return d.currentContext(); }), context);
}

TEST_F(PushToTalkTest, ContextReadyConcurrentlyAfterStopIsStoredButNotSent) {
  ContextTask gathering;
  Context context;
  context.activeApplication = "Late";
  // The bridge receives a copy of the task, yet completing the local one below finishes it too,
  // because the copies share their state. This lets the test choose when the context arrives.
  EXPECT_CALL(*h.gatherer, getContext(true, true)).WillOnce([gathering](bool, bool) { return gathering; });
  h.receive(request(MessageType::pttStartRequest));
  h.receive(request(MessageType::pttStopRequest));
  // Completes the task from a foreign thread, as a slow gatherer would, once the stop has already
  // been handled.
  std::thread([&] { gathering.complete(context); }).join();
  // The task stores its context on the loop even after the stop.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return h.onLoop([](AppDelegate& d) { return d.currentContext().has_value(); }); }));
  EXPECT_EQ(h.onLoop([](AppDelegate& d) { return d.currentContext(); }), context);
  // Checked after the wait above, because an empty list right after the completion could just mean
  // that the loop had not got to it yet.
  EXPECT_TRUE(h.channel->sentOfType(MessageType::contextUpdate).empty());
  EXPECT_EQ(h.outputLines(), (std::vector<std::string>{"<||READY||>", "active", "finalizing"}));
}

TEST_F(PushToTalkTest, ContextArrivingConcurrentlyWhileLockedIsSent) {
  ContextTask gathering;
  EXPECT_CALL(*h.gatherer, getContext(true, true)).WillOnce([gathering](bool, bool) { return gathering; });
  h.receive(request(MessageType::pttStartRequest));
  h.receive(request(MessageType::pttLockRequest));
  // Locked counts as a running dictation, so the late context is sent here, in contrast to the
  // finalizing case above. It is sent even though none of its fields are set.
  std::thread([&] { gathering.complete(Context{}); }).join();
  EXPECT_EQ(h.channel->waitFor(MessageType::contextUpdate).size(), 1u);
}

TEST_F(PushToTalkTest, StopCancelsTheScheduledStop) {
  // The count covers the whole test: the start before it must not use up or add to the single call
  // expected from the stop.
  EXPECT_CALL(*h.keyboard, cancelScheduledStop()).Times(1);
  h.receive(request(MessageType::pttStartRequest));
  h.receive(request(MessageType::pttStopRequest));
}

TEST_F(PushToTalkTest, StartBeginsANewTypingStretch) {
  // Typing every 3 s: 39 s of it, a dictation start, then 9 s more. Without the reset at the
  // start the stretch would pass 40 s and be reported.
  const auto typeFor = [&](int seconds) {
    // Records a keystroke and then advances the clock, so typeFor(39) types at 0, 3, up to 36 s
    // and leaves the clock at 39 s.
    for (int elapsed = 0; elapsed < seconds; elapsed += 3) {
      h.onLoop([](AppDelegate& d) { d.longTypingDetector()->recordKeystroke(0); });
      h.clock.advance(std::chrono::seconds(3));
    }
  };
  typeFor(39);
  h.receive(request(MessageType::pttStartRequest));
  typeFor(9);
  EXPECT_TRUE(h.channel->sentOfType(MessageType::longTypingDetected).empty());
  // The stretch restarted at 39 s. These twelve keystrokes fall at 48 to 81 s: the one at 78 s is
  // 39 s into the stretch, and the last one, at 42 s, is past the limit.
  typeFor(36);  // the new stretch reaches 40 s: reported once
  EXPECT_EQ(h.channel->sentOfType(MessageType::longTypingDetected).size(), 1u);
}

TEST_F(PushToTalkTest, StopAndCancelForgetTheStoredContext) {
  Context context;
  context.activeApplication = "Editor";
  const std::function<void()> endings[] = {[&] { h.receive(request(MessageType::pttStopRequest)); },
                                           [&] { h.receive(request(MessageType::pttCancelRequest)); },
                                           [&] { keyboardStop(h, true, {}); }};
  // Each round starts from the state the previous ending left behind. It also adds a new
  // expectation; gMock tries the newest first, so the used-up ones of earlier rounds do not
  // interfere.
  for (const auto& end : endings) {
    EXPECT_CALL(*h.gatherer, getContext(true, true)).WillOnce([context](bool, bool) {
      return testing_support::finishedContextTask(context);
    });
    h.receive(request(MessageType::pttStartRequest));
    // Lets the loop finish handling the gathered context. Without it the check below could run
    // before the context is stored.
    h.drain();
    ASSERT_EQ(h.onLoop([](AppDelegate& d) { return d.currentContext(); }), context);
    end();
    EXPECT_EQ(h.onLoop([](AppDelegate& d) { return d.currentContext(); }), std::nullopt);
  }
}

TEST_F(PushToTalkTest, CancelStopsTheRecordingClearsTheBufferAndUnmutes) {
  BridgeConfig config;
  config.muteBackgroundAudio = true;
  h.receive({MessageType::configurationChange, std::nullopt, config});
  const float sample = 0.5f;
  // One float sample as its four raw bytes, so that the buffer has something in it for the cancel
  // to clear.
  h.offline->appendAudioChunk({reinterpret_cast<const std::uint8_t*>(&sample), 4});
  EXPECT_CALL(*h.recorder, cancelRecording()).Times(1);
  // No mute was requested and no dictation is running here. With the switch on, a cancel unmutes
  // regardless.
  EXPECT_CALL(*h.audio, unmute()).Times(1);
  h.receive(request(MessageType::pttCancelRequest));
  EXPECT_EQ(h.offline->bufferedSamples(), 0u);
}

TEST_F(PushToTalkTest, MuteOnlyWhileActiveAndOnlyWithTheSwitch) {
  testing_support::SystemLogCapture log;
  EXPECT_CALL(*h.audio, mute()).Times(0);
  h.receive(request(MessageType::muteBackgroundAudio));  // no configuration switch: nothing at all
  // With the switch off the request ends before the state is even looked at, so the log has no
  // line about skipping.
  EXPECT_TRUE(log.messagesContaining("Skipping mute").empty());

  BridgeConfig config;
  config.muteBackgroundAudio = true;
  h.receive({MessageType::configurationChange, std::nullopt, config});
  // The switch is on now but the state is inactive, so the request gets as far as the state check
  // and is logged as skipped. The expectation of no mute still holds for this step.
  h.receive(request(MessageType::muteBackgroundAudio));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Skipping mute - not active"));
  ::testing::Mock::VerifyAndClearExpectations(h.audio.get());

  EXPECT_CALL(*h.audio, mute()).Times(1);
  // The stop at the end of the test brings the unmute. The expectations are in place before the
  // start, so a mute on the start itself would also be counted and break the limit of one.
  EXPECT_CALL(*h.audio, unmute()).Times(1);
  h.receive(request(MessageType::pttStartRequest));
  h.receive(request(MessageType::muteBackgroundAudio));
  h.receive(request(MessageType::pttStopRequest));
}

TEST_F(PushToTalkTest, MutingSwitchedOffMidDictationStillUnmutesAtTheEnd) {
  const std::function<void()> endings[] = {[&] { h.receive(request(MessageType::pttStopRequest)); },
                                           [&] { h.receive(request(MessageType::pttCancelRequest)); }};
  for (const auto& end : endings) {
    BridgeConfig config;
    config.muteBackgroundAudio = true;
    // Needed in every round, because the previous one ended with the switch off and the mute
    // request would be ignored.
    h.receive({MessageType::configurationChange, std::nullopt, config});
    h.receive(request(MessageType::pttStartRequest));
    EXPECT_CALL(*h.audio, mute()).Times(1);
    h.receive(request(MessageType::muteBackgroundAudio));
    config.muteBackgroundAudio = false;
    // From here the configuration no longer asks for muting, so the unmute at the end has to come
    // from the bridge remembering that it muted.
    h.receive({MessageType::configurationChange, std::nullopt, config});
    EXPECT_CALL(*h.audio, unmute()).Times(1);
    end();
    ::testing::Mock::VerifyAndClearExpectations(h.audio.get());
    // Once restored, later stops with the switch off leave the output alone.
    EXPECT_CALL(*h.audio, unmute()).Times(0);
    h.receive(request(MessageType::pttStopRequest));
    ::testing::Mock::VerifyAndClearExpectations(h.audio.get());
  }
}

TEST_F(PushToTalkTest, TerminationRestoresTheOutputOnlyWhenTheBridgeMuted) {
  BridgeConfig config;
  config.muteBackgroundAudio = true;
  h.receive({MessageType::configurationChange, std::nullopt, config});
  h.receive(request(MessageType::pttStartRequest));
  {
    ::testing::InSequence order;
    // The order matters: the bridge has to ask for the unmute before it waits, or the wait could
    // end with the output still muted. The expectations stay ordered after this block closes.
    EXPECT_CALL(*h.audio, mute());
    EXPECT_CALL(*h.audio, unmute());
    // Termination gives the audio work at most one second to finish. The cast gives the expected
    // value the bridge's own duration type.
    EXPECT_CALL(*h.audio, waitUntilIdle(std::chrono::duration_cast<platform::Duration>(std::chrono::seconds(1))))
        .WillOnce(Return(true));
  }
  h.receive(request(MessageType::muteBackgroundAudio));
  // The main application switches muting off before the bridge ends: still restored.
  config.muteBackgroundAudio = false;
  h.receive({MessageType::configurationChange, std::nullopt, config});
  h.onLoop([](AppDelegate& d) { d.applicationWillTerminate(); });
}

TEST_F(PushToTalkTest, TerminationWithoutMuteLeavesTheOutputAlone) {
  EXPECT_CALL(*h.audio, unmute()).Times(0);
  // With nothing to restore there is nothing to wait for either, so termination is not held up.
  EXPECT_CALL(*h.audio, waitUntilIdle(_)).Times(0);
  h.onLoop([](AppDelegate& d) { d.applicationWillTerminate(); });
}

TEST_F(PushToTalkTest, KeyboardAndDetectorRequestsBecomeMessages) {
  EXPECT_CALL(*h.selection, getSelectedText(testing::_)).WillOnce(Return(SelectedTextContext{"fixed text", "com.example"}));
  // All five callbacks run in one loop task, which fixes the order of the first four messages. The
  // correction comes last because its text must first be read from the selection, so its message
  // is waited for separately.
  h.onLoop([](AppDelegate& d) {
    d.keyboardManagerDidRequestPasteLast();
    d.keyboardManagerDidDetectKeyDown("Escape", 1234.5);
    d.longTypingDetectorDidDetectLongTyping();
    d.keyboardManagerDidFail("tap refused");
    d.keyboardManagerDidRequestCorrection();
  });
  auto corrections = h.channel->waitFor(MessageType::submitCorrection);
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(corrections[0].payloadAs<SubmitCorrectionPayload>()->correctedText, "fixed text");
  const auto sent = h.channel->sent();
  // Guards the indexing below. The correction may follow as a fifth message, so the size is a
  // lower bound.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Message{MessageType::pasteLastTranscript, std::nullopt, std::nullopt}));
  EXPECT_EQ(sent[1], (Message{MessageType::keyDown, std::nullopt, KeyDownPayload{"Escape", 1234.5}}));
  EXPECT_EQ(sent[2], (Message{MessageType::longTypingDetected, std::nullopt, std::nullopt}));
  EXPECT_EQ(sent[3], (Message{MessageType::error, std::nullopt, std::string("tap refused")}));
  // None of these callbacks touches the dictation state.
  EXPECT_EQ(h.onLoop([](AppDelegate& d) { return d.currentPttState(); }), PTTState::inactive);
}

TEST_F(PushToTalkTest, CorrectionWithNothingSelectedSubmitsTheEmptyText) {
  // A default result stands for no selection. It is submitted as an empty text and not dropped, so
  // the main application still gets an answer to the shortcut.
  EXPECT_CALL(*h.selection, getSelectedText(testing::_)).WillOnce(Return(SelectedTextContext{}));
  h.onLoop([](AppDelegate& d) { d.keyboardManagerDidRequestCorrection(); });
  auto corrections = h.channel->waitFor(MessageType::submitCorrection);
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(corrections[0].payloadAs<SubmitCorrectionPayload>()->correctedText, "");
}

}  // namespace

}  // namespace push_to_talk_tests
