/*
 * Checks that Electron applications get the manual accessibility attribute switched on, and that
 * other applications are left alone. Applications are simulated: launch sets up a process together
 * with its Accessibility behaviour, start creates the enabler, and draining the main loop delivers
 * the launch and quit notifications it listens for. Tests then compare two views, the attribute on
 * the process and the enabler's own record of enabled process ids. The enabler is created, used
 * and destroyed on the main loop, so access to it goes through onMain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "TovinMacOSBridge/Accessibility/AXEnabler.hpp"
#include "tests/TovinMacOSBridge/support/DesktopFixture.hpp"

namespace ax_enabler_tests {

using namespace platform::desktop;
using testing::HasSubstr;
using testing::Not;
using tovin::AXEnabler;

namespace {

class AXEnablerTest : public ::testing::Test, protected testing_support::DesktopFixture {
 protected:
  // Runs the work on the main loop, waits for it and passes its result back to the test thread.
  template <typename F>
  auto onMain(F work) { return main.loop().sync(std::move(work)); }

  // The enabler has to go on the main loop, and before the desktop and logger it was given; those
  // belong to the base class, which is destroyed after this body.
  ~AXEnablerTest() override {
    main.loop().sync([&] { enabler.reset(); });
  }

  // Launches an application whose Accessibility accepts the switch, as Electron applications do.
  RunningApplication launch(const std::string& name, std::optional<std::string> bundleId,
                            std::optional<std::filesystem::path> bundleURL = std::nullopt,
                            std::optional<int> pid = std::nullopt, AXError writeError = AXError::success) {
    // On the main loop, so that the launch notification comes after the set-up.
    return onMain([&] {
      // A given pid asks for that exact process id, which the test of reused ids depends on.
      auto application = desktop.launchApplication({name, bundleId, bundleURL, pid});
      const auto element = ax().applicationElement(application.processIdentifier);
      ax().setSettable(element, ax::manualAccessibility, true);
      // With success the write takes effect; any other code makes the switch fail until a test
      // changes it.
      ax().setWriteError(element, ax::manualAccessibility, writeError);
      return application;
    });
  }
  void start() {
    onMain([&] { enabler = std::make_unique<AXEnabler>(desktop.workspace(), desktop.accessibility(), main.loop(), logger); });
  }
  // Reads the attribute from the process itself, so it shows what really arrived and not what the
  // enabler believes.
  bool switchedOn(const RunningApplication& application) {
    return ax().attributeValue(ax().applicationElement(application.processIdentifier), ax::manualAccessibility) == AXValue(true);
  }
  // The enabler's own record. A process in it is not written to again, so it must hold successful
  // writes only.
  bool recorded(const RunningApplication& application) {
    return onMain([&] { return enabler->enabledApps().contains(application.processIdentifier); });
  }
  // The process must be frontmost first, because the call takes no process and looks up the front
  // application itself.
  void ensureFront(const RunningApplication& application) {
    desktop.simulatedWorkspace().activate(application.processIdentifier);
    onMain([&] { enabler->ensureAccessibilityEnabledForFrontmostApp(); });
  }
  // Creates real directories, since recognition looks inside the bundle for the framework folder.
  // Nothing else in the bundle is needed.
  std::filesystem::path electronBundle(const std::string& name) {
    const auto bundle = folder.path() / (name + ".app");
    std::filesystem::create_directories(bundle / "Contents/Frameworks/Electron Framework.framework");
    return bundle;
  }

  // Null until start(), so a test can have applications running before the enabler exists.
  std::unique_ptr<AXEnabler> enabler;
};

}  // namespace

TEST_F(AXEnablerTest, SwitchesOnListedApplicationsRunningAtStartAndLaunchedLater) {
  const auto code = launch("Code", "com.microsoft.VSCode");
  const auto notes = launch("Notes", "com.apple.Notes");
  start();
  // No drain comes before this check: applications already running are handled while the enabler
  // is being constructed.
  EXPECT_TRUE(switchedOn(code));
  EXPECT_TRUE(recorded(code));
  EXPECT_FALSE(switchedOn(notes));

  const auto slack = launch("Slack", "com.tinyspeck.slackmacgap");
  // The launch notification waits on the main loop; without the drain the checks could run before
  // the enabler has seen it.
  main.drain();
  EXPECT_TRUE(switchedOn(slack));
  EXPECT_TRUE(recorded(slack));
  EXPECT_EQ(log(), "");
}

TEST_F(AXEnablerTest, RecognisesAnUnlistedApplicationByItsElectronFramework) {
  start();
  // This bundle path is never created on disk, so there is no framework to find.
  const auto plain = launch("Plain", "com.example.plain", folder.path() / "Plain.app");
  const auto chat = launch("Chat", "com.example.chat", electronBundle("Chat"));
  const auto anonymous = launch("Anonymous", std::nullopt, electronBundle("Anonymous"));
  main.drain();
  EXPECT_FALSE(switchedOn(plain));
  EXPECT_TRUE(switchedOn(chat));
  EXPECT_TRUE(switchedOn(anonymous));
  onMain([&] {
    EXPECT_TRUE(enabler->electronBundleIDs().contains("com.example.chat"));
    EXPECT_FALSE(enabler->electronBundleIDs().contains("com.example.plain"));
    // Com.example.chat is in this count. Anonymous has no bundle id to add, although it was
    // switched on. A change to the built-in list changes the number too.
    EXPECT_EQ(enabler->electronBundleIDs().size(), 19u);
  });
}

TEST_F(AXEnablerTest, AnEnabledProcessIsNotWrittenAgain) {
  start();
  const auto code = launch("Code", "com.microsoft.VSCode");
  main.drain();
  ASSERT_TRUE(switchedOn(code));
  // Taken after switchedOn, which itself goes through the fake Accessibility. An equal count later
  // means that not even a read was made.
  const auto calls = ax().callCount();
  ensureFront(code);
  ensureFront(code);
  EXPECT_EQ(ax().callCount(), calls);
}

TEST_F(AXEnablerTest, ANonElectronFrontApplicationCausesNoWriteAndNoLine) {
  start();
  const auto notes = launch("Notes", "com.apple.Notes");
  main.drain();
  const auto calls = ax().callCount();
  // Launch made Notes accept the switch, so it stays untouched only because it is not recognised
  // as Electron.
  ensureFront(notes);
  EXPECT_EQ(ax().callCount(), calls);
  EXPECT_EQ(log(), "");
}

TEST_F(AXEnablerTest, FailedWritesAreRetriedAndOnlyUnexpectedCodesAreLogged) {
  start();
  const auto code = launch("Code", "com.microsoft.VSCode", std::nullopt, std::nullopt, AXError::cannotComplete);
  const auto element = ax().applicationElement(code.processIdentifier);
  main.drain();  // the launch notification's attempt
  // A failed write leaves no record, and that is what lets the next activation try again.
  EXPECT_FALSE(recorded(code));
  ensureFront(code);
  EXPECT_FALSE(recorded(code));
  // The cannotComplete code stays out of the log unless verbose mode is on.
  EXPECT_EQ(log(), "");

  ax().setWriteError(element, ax::manualAccessibility, AXError::attributeUnsupported);
  ensureFront(code);
  EXPECT_FALSE(recorded(code));
  EXPECT_THAT(log(), HasSubstr("[ERROR] [AXEnabler.cpp:"));
  // The number is the raw value of attributeUnsupported.
  EXPECT_THAT(log(), HasSubstr("]: AX enable failed (-25205)\n"));

  ax().setWriteError(element, ax::manualAccessibility, AXError::success);
  ensureFront(code);
  EXPECT_TRUE(recorded(code));
  EXPECT_TRUE(switchedOn(code));
}

TEST_F(AXEnablerTest, VerboseModeWritesDebugLines) {
  start();
  // Set before the launch, so that the first attempt is already logged.
  onMain([&] { enabler->isVerbose = true; });
  const auto code = launch("Code", "com.microsoft.VSCode");
  main.drain();
  const auto pid = std::to_string(code.processIdentifier);
  EXPECT_THAT(log(), HasSubstr("[DEBUG] [AXEnabler.cpp:"));
  EXPECT_THAT(log(), HasSubstr("]: [ElectronAccessibility] Trying to AX Enable for: com.microsoft.VSCode\n"));
  EXPECT_THAT(log(), HasSubstr("]: [ElectronAccessibility] Enabled accessibility for Electron app: com.microsoft.VSCode (PID: " + pid + ")\n"));

  launch("Other", std::nullopt, electronBundle("Other"), std::nullopt, AXError::cannotComplete);
  main.drain();
  // An application without a bundle id is logged as unknown. The -25204 is cannotComplete, which
  // verbose mode does report.
  EXPECT_THAT(log(), HasSubstr("]: [ElectronAccessibility] Failed to enable accessibility for unknown: -25204\n"));
}

// A quit process's id may be given to a new process; that one must be switched on too.
TEST_F(AXEnablerTest, ANewProcessReusingTheIdOfAQuitOneIsSwitchedOn) {
  start();
  const auto first = launch("Code", "com.microsoft.VSCode");
  main.drain();
  ASSERT_TRUE(recorded(first));
  desktop.terminateApplication(first.processIdentifier);
  main.drain();
  // Quitting must remove the id, or the next process to get it would be taken for one already
  // enabled.
  EXPECT_FALSE(recorded(first));

  const auto second = launch("Slack", "com.slack.slack", std::nullopt, first.processIdentifier);
  main.drain();
  // Confirms that the simulated desktop honoured the requested id; otherwise the checks below
  // would prove nothing about reuse.
  EXPECT_EQ(second.processIdentifier, first.processIdentifier);
  EXPECT_TRUE(switchedOn(second));
  // The record was empty for this id a moment ago, so the entry can only come from the second
  // launch.
  EXPECT_TRUE(recorded(second));
}

}  // namespace ax_enabler_tests
