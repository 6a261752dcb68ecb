/*
 * Tests PasteChangeApplier in two layers. The static functions, which parse commands, strip
 * tagging syntax and recognise applications, are checked with tables of inputs and results. The
 * fixture then runs insert() on a simulated desktop with a hand-moved clock: the applier reads the
 * focused field, decides by the front application whether tagging syntax stays, and pastes through
 * Clipboard, pressing command keys between the pieces. Clipboard and applier share one keyboard,
 * so the posted events show pastes and commands in their true order. A failure inside insert()
 * comes out as a false result and a log line, not as an exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "Platform/Desktop/SimulatedPasteboard.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "TovinMacOSBridge/Accessibility/ContextGatherer.hpp"
#include "TovinMacOSBridge/Insertion/PasteChangeApplier.hpp"
#include "tests/support/FocusedTextField.hpp"
#include "tests/support/InsertionHarness.hpp"
#include "tests/support/RegexOracle.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace paste_change_applier_tests {

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;
using tovin::PasteChangeApplier;
using Command = PasteChangeApplier::PasteCommand;
using Segment = PasteChangeApplier::PasteSegment;

// A segment holds either text or a command; these two builders leave the other half empty, which
// keeps the expected lists below short.
Segment text(std::string value) { return Segment{std::move(value), std::nullopt}; }
Segment command(Command value) { return Segment{{}, value}; }

// The light context the applier asks for: the front application's bundle id and its focused
// field, read through the Accessibility interface.
tovin::Context readFocusedField(SimulatedDesktop& desktop) {
  tovin::Context context;
  // -1 stands for an unknown selection and stays when the range cannot be read, so it differs from
  // a caret at position 0.
  context.selectionStart = -1;
  context.selectionEnd = -1;
  auto front = desktop.workspace().frontmostApplication();
  if (!front) return context;
  context.activeApplicationBundleId = front->bundleIdentifier;
  auto& accessibility = desktop.accessibility();
  auto focused = accessibility.copyAttributeValue(accessibility.applicationElement(front->processIdentifier),
                                                  ax::focusedUIElement);
  // The bundle id is already filled in here, so the application can be recognised even when it has
  // no readable focused field.
  if (!focused.ok() || !focused.value.is<AXElement>()) return context;
  const auto element = *focused.value.get<AXElement>();
  // Value and selection are read independently: an element that offers just one of them still
  // gives that one.
  if (auto value = accessibility.copyAttributeValue(element, ax::value); value.ok() && value.value.is<std::string>()) {
    context.textFieldContent = *value.value.get<std::string>();
  }
  if (auto range = accessibility.copyAttributeValue(element, ax::selectedTextRange);
      range.ok() && range.value.is<AXRange>()) {
    context.selectionStart = range.value.get<AXRange>()->location;
    // The end is exclusive: a range at 5 with length 3 gives 5 and 8, and a bare caret gives two
    // equal numbers.
    context.selectionEnd = context.selectionStart + range.value.get<AXRange>()->length;
  }
  return context;
}

// Keeps the task alive while the value is awaited: value() is a coroutine of the task object.
platform::Awaitable<tovin::Context> awaitContext(tovin::ContextTask task, platform::MainLoop& loop) {
  co_return co_await task.value(loop);
}

class PasteChangeApplierTest : public ::testing::Test, public testing_support::SimulatedInsertionDesktop {
 protected:
  // Focuses a new field with the caret after its last character. Later calls replace the field
  // that fieldText() reads, so one test can move between applications.
  void focus(const std::string& name, const std::string& bundleId, const std::string& value = "") {
    // The caret position counts UTF-16 units, not bytes: "é" counts one although it takes two
    // bytes in UTF-8, and an emoji such as 🙂 counts two.
    field = testing_support::focusTextField(desktop, name, bundleId, value,
                                            {static_cast<std::int64_t>(platform::text::utf16Length(value)), 0});
  }
  std::string fieldText() { return testing_support::fieldText(desktop, field); }
  bool logged(const std::string& line) {
    return testing_support::readFile(logger.logFileURL().value()).find(line) != std::string::npos;
  }
  // Takes key-downs only, so each press appears once; a paste shows up as 9, the V key.
  std::vector<std::uint16_t> pressedKeys() {
    std::vector<std::uint16_t> codes;
    for (const auto& posted : desktop.simulatedKeyboard().postedEvents()) {
      if (posted.event.type == KeyEventType::keyDown) codes.push_back(posted.event.keyCode);
    }
    return codes;
  }

  tovin::Clipboard clipboard{loop.loop(), desktop.pasteboard(), keyboard, logger};
  // Read on the loop itself, so that each step of the test is deterministic; the simulated
  // Accessibility never waits for the loop.
  PasteChangeApplier applier{[this]() -> platform::Awaitable<tovin::Context> { co_return readFocusedField(desktop); },
                             clipboard, keyboard, loop.loop(), logger};
  AXElement field;
};

}  // namespace

TEST(PasteCommandTest, NamesMatchWithoutCaseAndBadWaitsAreRejected) {
  // A bare WAIT means 50 ms. After the underscore only digits are accepted and the value must be
  // above zero, so WAIT_007 is 7 ms while WAIT_0 and WAIT_+5 are no commands at all.
  const std::pair<const char*, std::optional<Command>> cases[] = {
      {"TAB", Command::tab()},
      {"tab", Command::tab()},
      {"Enter", Command::enter()},
      {"WAIT", Command::wait(50)},
      {"wait_200", Command::wait(200)},
      {"WAIT_007", Command::wait(7)},
      {"WAIT_0", std::nullopt},
      {"WAIT_", std::nullopt},
      {"WAIT_12ms", std::nullopt},
      {"WAIT_-5", std::nullopt},
      {"WAIT_+5", std::nullopt},
      // Past 64 bits, and within 64 bits but beyond what a clock deadline can hold.
      {"WAIT_99999999999999999999", std::nullopt},
      {"WAIT_9223372036854775807", std::nullopt},
      {"WAITING", std::nullopt},
      {"SHIFT", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(Command::parse(name), expected) << name;
}

TEST(PasteCommandTest, TextSplitsIntoTextAndCommandSegments) {
  // Expected segments in order. No empty text segment appears between neighbouring commands or for
  // an empty input.
  const std::pair<const char*, std::vector<Segment>> cases[] = {
      {"a<|TAB|>b", {text("a"), command(Command::tab()), text("b")}},
      {"<|ENTER|><|wait_20|>", {command(Command::enter()), command(Command::wait(20))}},
      // Unknown names and zero waits vanish; the text around them joins no further.
      {"x<|FOO|>y<|WAIT_0|>", {text("x"), text("y")}},
      // Holds both markers but no token: one text segment, unchanged.
      {"if a <| b |> c", {text("if a <| b |> c")}},
      {"héllo 🙂<|ENTER|>wörld", {text("héllo 🙂"), command(Command::enter()), text("wörld")}},
      {"", {}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(PasteChangeApplier::parseCommandSegments(input), expected) << input;
  // Only asks whether both markers occur, in whatever order. A true result is therefore no promise
  // of a command; parseCommandSegments() settles that.
  EXPECT_TRUE(PasteChangeApplier::containsCommands("|> then <|"));
  EXPECT_FALSE(PasteChangeApplier::containsCommands("<| only"));
}

TEST(PasteCommandTest, TaggingSyntaxIsStrippedCaseSensitively) {
  // The mention loses its at sign together with its Tab, and the uppercase waits vanish. The
  // lowercase wait and the Enter stay and can still run as commands.
  EXPECT_EQ(PasteChangeApplier::stripTaggingSyntax("see @main.cpp<|TAB|> now<|WAIT|><|WAIT_300|><|wait_200|><|ENTER|>"),
            "see main.cpp now<|wait_200|><|ENTER|>");
  // An at sign followed by a space has no name, so it is no mention and both Tabs stay.
  EXPECT_EQ(PasteChangeApplier::stripTaggingSyntax("<|TAB|>@ <|TAB|>"), "<|TAB|>@ <|TAB|>");
  // Any content between the markers counts, even an unknown name, but there has to be some: "<||>"
  // is not enough.
  EXPECT_TRUE(PasteChangeApplier::containsTaggingSyntax("a <|anything here|> b"));
  EXPECT_FALSE(PasteChangeApplier::containsTaggingSyntax("a <||> b"));
}

TEST(PasteCommandTest, MentionStrippingGivesWhatTheRegularExpressionGives) {
  // The expression the stripping implements; the hand-written pass must agree on every text.
  testing_support::expectSameAsRegex(R"(@([^\s<]+)<\|TAB\|>)", "$1", PasteChangeApplier::stripMentionsBeforeTab,
                                     {"@", "a", "é", " ", "\t", "\u00A0", "\u0085", "\u2028", "<", "<|TAB|>", "<|TAB",
                                      "|>", "x.cpp", "@@"});
  // A long run of at signs (which took a backtracking engine seconds) is left as it is, and
  // one mention after it still loses its at sign.
  const std::string ats(40000, '@');
  EXPECT_EQ(PasteChangeApplier::stripTaggingSyntax(ats), ats);
  // The space cuts the long run off from the Tab, so only the at sign of "@name" goes.
  EXPECT_EQ(PasteChangeApplier::stripTaggingSyntax(ats + " @name<|TAB|>"), ats + " name");
  // Here the run itself reaches the Tab: the first at sign opens the mention and the other 39999
  // are its name, so exactly one is lost.
  EXPECT_EQ(PasteChangeApplier::stripTaggingSyntax(ats + "<|TAB|>"), ats.substr(1));
}

TEST(PasteCommandTest, ApplicationsAreKnownByBundleIdOrByName) {
  EXPECT_TRUE(PasteChangeApplier::isVSCodeLikeApp("com.microsoft.VSCode", ""));
  // The name is searched for a known word, so surrounding blanks and extra words do no harm, and a
  // match is enough without a bundle id.
  EXPECT_TRUE(PasteChangeApplier::isVSCodeLikeApp(std::nullopt, "  Cursor Nightly\n"));
  EXPECT_TRUE(PasteChangeApplier::isVSCodeLikeApp("com.example.other", "My VSCode build"));
  // Bundle ids compare with case, and the empty name offers no second chance.
  EXPECT_FALSE(PasteChangeApplier::isVSCodeLikeApp("com.microsoft.vscode", ""));
  EXPECT_TRUE(PasteChangeApplier::isSlackApp("com.tinyspeck.slackmacgap", ""));
  EXPECT_TRUE(PasteChangeApplier::isSlackApp(std::nullopt, "Slack"));
  EXPECT_FALSE(PasteChangeApplier::isSlackApp("com.apple.TextEdit", "TextEdit"));
}

TEST_F(PasteChangeApplierTest, TextWithTabEnterAndWaitCommandsGivesTheExpectedField) {
  focus("Code", "com.microsoft.VSCode", "> ");
  // Six segments: "Hello", Tab, "world", Return, the wait and "done". Counted from 1, the wait is
  // segment 5, as the log check below expects.
  auto inserted = time.start(applier.insert("Hello<|TAB|>world<|ENTER|><|WAIT_200|>done"));
  time.settle();
  time.advance(100ms);  // "Hello", then its settle time, then Tab
  EXPECT_EQ(fieldText(), "> Hello\t");
  time.advance(99ms);  // Tab settles; "world" pasted
  EXPECT_EQ(fieldText(), "> Hello\tworld");
  time.advance(100ms);  // "world" settles; Return
  EXPECT_EQ(fieldText(), "> Hello\tworld\n");
  time.advance(99ms + 199ms);  // Return settles; the wait has 1 ms to go
  EXPECT_EQ(fieldText(), "> Hello\tworld\n");
  // This millisecond completes 598 in all: 100 for "Hello", 99 for Tab, 100 for "world", 99 for
  // Return and 200 for the wait.
  time.advance(1ms);
  EXPECT_EQ(fieldText(), "> Hello\tworld\ndone");
  // "done" is in the field, but the operation itself is still open; finish() moves time until it
  // has ended.
  EXPECT_TRUE(time.finish(inserted));
  // Command-V, Tab, Command-V, Return, Command-V: the wait presses nothing.
  EXPECT_EQ(pressedKeys(), (std::vector<std::uint16_t>{9, 48, 9, 36, 9}));
  EXPECT_TRUE(logged("ChangeApplier: Parsed 6 segments"));
  EXPECT_TRUE(logged("ChangeApplier: Segment 5 - executing WAIT (200ms)"));
  EXPECT_TRUE(logged("ChangeApplier: Command-based paste completed successfully"));
}

TEST_F(PasteChangeApplierTest, MentionsTabAndWaitsStayOnlyInTaggingApplications) {
  focus("Code", "com.microsoft.VSCode");
  // In an editor the at sign stays and the Tab is really pressed; the wait leaves no trace in the
  // text.
  auto tagged = time.start(applier.insert("@main.cpp<|TAB|> fixed<|WAIT|>"));
  EXPECT_TRUE(time.finish(tagged));
  EXPECT_EQ(fieldText(), "@main.cpp\t fixed");

  focus("TextEdit", "com.apple.TextEdit");
  // For TextEdit the same input becomes "main.cpp fixed" before it is parsed, so no command is
  // left and no Tab is pressed.
  auto plain = time.start(applier.insert("@main.cpp<|TAB|> fixed<|WAIT|>"));
  EXPECT_TRUE(time.finish(plain));
  EXPECT_EQ(fieldText(), "main.cpp fixed");
  EXPECT_TRUE(logged("ChangeApplier: Not in tagging-supported app, stripping tagging syntax"));
}

TEST_F(PasteChangeApplierTest, PlainPasteSucceedsAndLogsWhenTheFieldDidNotVisiblyChange) {
  focus("TextEdit", "com.apple.TextEdit", "a");
  auto inserted = time.start(applier.insert("bc"));
  EXPECT_TRUE(time.finish(inserted));
  EXPECT_EQ(fieldText(), "abc");
  // The log is searched from its beginning, so this check has to come before the second insert,
  // which does write the line.
  EXPECT_FALSE(logged("did not visibly change"));

  // The application ignores the paste: still a success, with the info line.
  desktop.simulatedAccessibility().setAttribute(desktop.simulatedAccessibility().registerApplication(
                                                    desktop.workspace().frontmostApplication()->processIdentifier),
                                                ax::focusedUIElement, AXValue{});
  // With no focused element the field reads the same before and after. That alone must not turn
  // the result into a failure, as some applications do not show their text.
  auto ignored = time.start(applier.insert("de"));
  EXPECT_TRUE(time.finish(ignored));
  EXPECT_TRUE(logged("ChangeApplier: Clipboard paste succeeded but AX context did not visibly change; treating as success"));
}

TEST_F(PasteChangeApplierTest, AnEmptyTextPastesNothingAndSucceeds) {
  focus("TextEdit", "com.apple.TextEdit", "a");
  auto inserted = time.start(applier.insert(""));
  EXPECT_TRUE(time.finish(inserted));
  // Success here means that there was nothing to do; not even Command-V goes out.
  EXPECT_TRUE(pressedKeys().empty());
}

TEST_F(PasteChangeApplierTest, AnyExceptionFromAKeyPressIsAFailure) {
  // A failure is known by being thrown, not by its message: an empty one, or something that is
  // not a standard exception at all, fails the paste as well.
  struct ThrowingPoster final : KeyEventPoster {
    std::function<void()> fail;
    bool post(const KeyEvent&, EventTapLocation) override {
      fail();
      return true;
    }
  };
  // The second one throws a plain int, which a handler for std::exception alone would let through.
  const std::function<void()> throwers[] = {[] { throw std::runtime_error(""); }, [] { throw 7; }};
  focus("TextEdit", "com.apple.TextEdit", "a");
  for (const auto& thrower : throwers) {
    // The poster is handed over at construction, so each round builds its own simulator, clipboard
    // and applier on top of it. The fixture's own set stays on the working keyboard.
    ThrowingPoster poster;
    poster.fail = thrower;
    tovin::KeyboardSimulator failing{desktop.accessibility(), poster, desktop.keyboardLayouts(), logger};
    tovin::Clipboard failingClipboard{loop.loop(), desktop.pasteboard(), failing, logger};
    PasteChangeApplier failingApplier{[this]() -> platform::Awaitable<tovin::Context> { co_return readFocusedField(desktop); },
                                      failingClipboard, failing, loop.loop(), logger};
    auto plain = time.start(failingApplier.insert("bc"));
    EXPECT_FALSE(time.finish(plain));
    // The command form takes another path through the applier and has its own log line, so it is
    // checked separately.
    auto commands = time.start(failingApplier.insert("bc<|ENTER|>"));
    EXPECT_FALSE(time.finish(commands));
  }
  EXPECT_EQ(fieldText(), "a");
  // An int has no what(), so the log falls back to a fixed text.
  EXPECT_TRUE(logged("ChangeApplier: Clipboard paste failed: unknown error"));
  EXPECT_TRUE(logged("ChangeApplier: Command-based paste failed: unknown error"));
}

TEST_F(PasteChangeApplierTest, WithoutAccessibilityTrustBothPasteFormsFail) {
  focus("TextEdit", "com.apple.TextEdit", "a");
  desktop.simulatedAccessibility().setTrusted(false);
  auto plain = time.start(applier.insert("bc"));
  EXPECT_FALSE(time.finish(plain));
  auto commands = time.start(applier.insert("bc<|ENTER|>"));
  // Both forms stop at their first Command-V, so the Return of the second one is never pressed.
  EXPECT_FALSE(time.finish(commands));
  EXPECT_EQ(fieldText(), "a");
  EXPECT_TRUE(pressedKeys().empty());
  EXPECT_TRUE(logged("ChangeApplier: Clipboard paste failed: Accessibility permissions required for keyboard simulation"));
  EXPECT_TRUE(logged("ChangeApplier: Command-based paste failed: "));
}

TEST_F(PasteChangeApplierTest, ReadsTheFieldThroughTheContextGatherer) {
  // One worker is enough for the gatherer; the pool is declared first, so it outlives both the
  // gatherer and the applier.
  platform::ThreadPool pool{1, "paste-context"};
  auto gatherer = std::make_shared<tovin::ContextGatherer>(desktop, loop.loop(), clock, pool, logger);
  // Swaps the fixture's direct reader for the gatherer, so the context now arrives as a task
  // awaited on the loop. The lambda refers to the local gatherer, which has to live until insert()
  // has finished.
  PasteChangeApplier gathered{[&]() { return awaitContext(gatherer->getContext(false, false), loop.loop()); }, clipboard,
                              keyboard, loop.loop(), logger};
  focus("Code", "com.microsoft.VSCode", "x");
  auto inserted = time.start(gathered.insert("@a.txt<|TAB|>b"));
  EXPECT_TRUE(time.finish(inserted));
  // The gatherer named the editor, so the mention and its Tab stayed.
  EXPECT_EQ(fieldText(), "x@a.txt\tb");
}

}  // namespace paste_change_applier_tests
