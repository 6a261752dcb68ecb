/*
 * Runs the context gatherer against a simulated desktop and compares whole contexts, so a change
 * in one field fails the test. A test first brings an application to the front and builds its
 * element tree, then asks for a context, which is gathered on a thread pool and handed over
 * through a task. The later tests cover lifetime: what a task yields when the gatherer is released
 * before or during the gathering, and how a finished context reaches its consumers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Platform/Runtime/Coroutines.hpp"
#include "TovinMacOSBridge/Accessibility/ContextGatherer.hpp"
#include "tests/TovinMacOSBridge/support/DesktopFixture.hpp"
#include "tests/support/Watchdog.hpp"

namespace context_gatherer_tests {

using namespace platform::desktop;
using testing::HasSubstr;
using testing::Not;
using tovin::Context;
using tovin::ContextGatherer;

namespace {

// Paste is set to true here because gathered contexts report it even without a focused text
// element or front application; only the empty context below has it false.
Context expectedContext(std::string app, std::optional<std::string> bundleId, std::string text, std::int64_t start,
                        std::int64_t end, std::optional<std::string> description) {
  Context context;
  context.activeApplication = std::move(app);
  context.activeApplicationBundleId = std::move(bundleId);
  context.textFieldContent = std::move(text);
  context.selectionStart = start;
  context.selectionEnd = end;
  context.canPaste = true;
  context.focusedElementDescription = std::move(description);
  return context;
}

class ContextGathererTest : public ::testing::Test, protected testing_support::DesktopFixture {
 protected:
  // Blocks until the pool has delivered, so a test can change the desktop between two calls
  // without racing a gathering.
  Context gather(bool app, bool axTexts) { return gatherer->getContext(app, axTexts).get(); }
  void focusedField(const RunningApplication& application, AXNode field) {
    tree(application, AXNode("AXWindow").child(field.focused()));
  }

  // Declared before the gatherer because members are destroyed in reverse order: the gatherer goes
  // first, while the pool it uses still exists.
  platform::ThreadPool pool{2, "context"};
  std::shared_ptr<ContextGatherer> gatherer =
      std::make_shared<ContextGatherer>(desktop, main.loop(), platform::Clock::system(), pool, logger);
};

}  // namespace

// The encoded message is compared as a string, so the order of the JSON members is pinned too. A
// caret gives equal bounds, here 5 and 5, and the description joins role and role description with
// " | ".
TEST_F(ContextGathererTest, FullContextOfAnEditorCarriesOnlyTheFieldsFilled) {
  const auto editor = front("TextEdit", "com.apple.TextEdit");
  focusedField(editor, AXNode("AXTextArea").attribute(ax::roleDescription, "text entry area").text("Hello world").caret(5));
  const auto context = gather(true, true);
  EXPECT_EQ(context, expectedContext("TextEdit", "com.apple.TextEdit", "Hello world", 5, 5, "AXTextArea | text entry area"));
  EXPECT_EQ(tovin::encodeMessage(tovin::Message(tovin::MessageType::contextUpdate, std::nullopt, context)),
            R"({"type":"context_update","payload":{"activeApplication":"TextEdit","activeApplicationBundleId":)"
            R"("com.apple.TextEdit","textFieldContent":"Hello world","selectionStart":5,"selectionEnd":5,)"
            R"("canPaste":true,"focusedElementDescription":"AXTextArea | text entry area"}})");
}

// The application name decides which text correction applies. With the page host in it, the
// 25-character placeholder before the caret is removed, leaving empty text and a selection of 0,
// 0; the bundle id is filled in either way.
TEST_F(ContextGathererTest, LightContextSkipsTheApplicationLookup) {
  const auto safari = front("Safari", "com.apple.Safari");
  tree(safari, AXNode("AXWindow").child(AXNode("AXWebArea").attribute(ax::url, "https://gemini.google.com/app").child(
                   AXNode("AXTextArea").text("Enter a prompt for Gemini").caret(25).focused())));
  // Without the page host the name does not say Gemini, so the text stays as read.
  EXPECT_EQ(gather(false, false),
            expectedContext("", "com.apple.Safari", "Enter a prompt for Gemini", 25, 25, "AXTextArea"));
  // Has to come before the full gathering, which logs a line with this tag.
  EXPECT_THAT(log(), Not(HasSubstr("[BrowserURL]")));

  // The full lookup names the page, and the text is normalised for it.
  EXPECT_EQ(gather(true, true), expectedContext("Safari: gemini.google.com", "com.apple.Safari", "", 0, 0, "AXTextArea"));
  EXPECT_THAT(log(), HasSubstr("[BrowserURL] Success browser: Safari url: gemini.google.com"));
}

// An element that holds no text still gives its description, with the bounds at -1 to tell "no
// selection" from a caret at 0.
TEST_F(ContextGathererTest, WithoutAFocusedTextElementKeepsTheApplication) {
  const auto editor = front("Preview", "com.apple.Preview");
  focusedField(editor, AXNode("AXImage").attribute(ax::description, "photo"));
  EXPECT_EQ(gather(true, true), expectedContext("Preview", "com.apple.Preview", "", -1, -1, "AXImage | photo"));
  desktop.simulatedWorkspace().clearFrontmost();
  ax().focus({});
  EXPECT_EQ(gather(true, false), expectedContext("", std::nullopt, "", -1, -1, std::nullopt));
}

// Each broken byte becomes U+FFFD, the three bytes EF BF BD. The lone C3 announces a two-byte
// sequence, but the space behind it is no continuation byte and is kept.
TEST_F(ContextGathererTest, MalformedTextFromTheTreeIsMadeValidForTheWire) {
  const auto editor = front("Ed\xFFit", "com.example.editor");
  // Read as a whole value (no sub-range reads), so the bytes arrive as the application has them.
  focusedField(editor, AXNode("AXTextArea").attribute(ax::value, "bad \xC3 text").caret(1));
  const auto context = gather(true, false);
  EXPECT_EQ(context.activeApplication, "Ed\xEF\xBF\xBDit");
  EXPECT_EQ(context.textFieldContent, "bad \xEF\xBF\xBD text");
  EXPECT_NO_THROW(tovin::encodeMessage(tovin::Message(tovin::MessageType::contextUpdate, std::nullopt, context)));
}

TEST_F(ContextGathererTest, AGathererReleasedBeforeItsTaskRunsYieldsTheEmptyContext) {
  // One worker is essential: the gate below occupies it, so the gathering stays queued. The
  // fixture's pool has two and could start it at once.
  platform::ThreadPool single(1, "single");
  auto lone = std::make_shared<ContextGatherer>(desktop, main.loop(), platform::Clock::system(), single, logger);
  std::promise<void> gate;
  single.submit([wait = gate.get_future().share()] { wait.wait(); });
  const auto task = lone->getContext(true, true);
  // Must come before the gate opens, or the worker could start while the gatherer still lives. It
  // also shows that destruction does not wait for a queued gathering: if it did, the test would
  // hang here, as the gate opens only afterwards.
  lone.reset();
  gate.set_value();
  const auto context = task.get();
  EXPECT_EQ(context, ContextGatherer::emptyContext());
  EXPECT_FALSE(context.canPaste);
  EXPECT_EQ(context.selectionStart, -1);
  EXPECT_EQ(context.selectionEnd, -1);
  EXPECT_EQ(context.activeApplicationBundleId, std::nullopt);
}

// The gatherer owns its gatherings: once it is gone, none still reads the desktop (which its
// owner may destroy next).
TEST_F(ContextGathererTest, DestroyingTheGathererWaitsForTheGatheringThatRuns) {
  const auto editor = front("TextEdit", "com.apple.TextEdit");
  focusedField(editor, AXNode("AXTextArea").text("abc").caret(1));
  ax().setCallLatency(std::chrono::milliseconds(30));  // a gathering takes a good while
  const auto calls = ax().callCount();
  const auto task = gatherer->getContext(true, true);
  // Without this wait the reset could come before the gathering starts, and the test would cover
  // the queued case instead of the running one.
  testing_support::waitUntil([&] { return ax().callCount() > calls; }, "the gathering reads the tree");
  gatherer.reset();
  // Checked without waiting, since the reset may return only once the gathering is over.
  EXPECT_TRUE(task.isReady());
  const auto afterwards = ax().callCount();
  // Longer than three calls at 30 ms each, so a gathering still at work would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ax().callCount(), afterwards) << "a gathering still reads the desktop";
}

TEST_F(ContextGathererTest, TasksDeliverTheirContextToWaitersCallbacksAndCoroutines) {
  const auto editor = front("TextEdit", "com.apple.TextEdit");
  focusedField(editor, AXNode("AXTextArea").text("abc").caret(1));
  const auto task = gatherer->getContext(true, true);
  std::promise<Context> viaCoroutine;
  // The lambda captures nothing on purpose: its object dies at the end of this statement, while
  // parameters live on in the coroutine frame. The promise is passed by reference and must outlive
  // the coroutine's use of it, which the wait on its future below provides for.
  platform::spawn(main.loop(), [](tovin::ContextTask task, platform::MainLoop& loop, std::promise<Context>& out) -> platform::Awaitable<void> {
    auto context = co_await task.value(loop);
    EXPECT_TRUE(loop.isLoopThread());
    out.set_value(std::move(context));
  }(task, main.loop(), viaCoroutine));
  const auto context = task.get();
  EXPECT_EQ(context.textFieldContent, "abc");
  EXPECT_EQ(viaCoroutine.get_future().get(), context);
  // Has to hold before the callback is registered: on a finished task it runs inside onCompletion,
  // so the flag can be read right after without synchronisation.
  ASSERT_TRUE(task.isReady());
  bool calledInline = false;
  task.onCompletion([&](const Context& done) { calledInline = done == context; });
  EXPECT_TRUE(calledInline);
}

}  // namespace context_gatherer_tests
