// The two collectors that walk another application's Accessibility tree at push-to-talk start:
// the chat-user collection in a Slack window (web-area harvest with its 30,000-element budget)
// and the open-file collection in a code editor's window (depth limit 25). Each runs over a
// synthetic tree of 5,000 or 30,000 elements; every Accessibility call costs a fixed time spent
// spinning (0 or 5 microseconds), standing in for the round trip into the other process.
//
// Reported per collection: the Accessibility calls made, the roof (calls × cost: the time the
// calls alone take) and `ratio`, the measured time divided by the roof (1.0 means the walk adds
// nothing of its own). With cost 0 the time is the walk's own overhead.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "TovinMacOSBridge/Accessibility/EditorFileCollector.hpp"
#include "TovinMacOSBridge/Accessibility/SlackUserCollector.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using namespace platform::desktop;
using SteadyClock = std::chrono::steady_clock;

// Accessibility whose every call costs `cost` of busy time before the simulated answer.
class CostlyAccessibility final : public Accessibility {
 public:
  CostlyAccessibility(Accessibility& inner, std::chrono::nanoseconds cost) : inner_(inner), cost_(cost) {}

  std::size_t calls() const { return calls_; }

  bool isProcessTrusted() const override { return inner_.isProcessTrusted(); }
  AXElement systemWideElement() override { return inner_.systemWideElement(); }
  AXElement applicationElement(int pid) override { return inner_.applicationElement(pid); }
  AXResult<AXValue> copyAttributeValue(const AXElement& element, std::string_view attribute) override {
    pay();
    return inner_.copyAttributeValue(element, attribute);
  }
  AXResult<std::vector<std::string>> copyAttributeNames(const AXElement& element) override {
    pay();
    return inner_.copyAttributeNames(element);
  }
  AXResult<AXValue> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                    const AXValue& parameter) override {
    pay();
    return inner_.copyParameterizedAttributeValue(element, attribute, parameter);
  }
  AXResult<bool> isAttributeSettable(const AXElement& element, std::string_view attribute) override {
    pay();
    return inner_.isAttributeSettable(element, attribute);
  }
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override {
    pay();
    return inner_.setAttributeValue(element, attribute, value);
  }
  AXResult<int> processIdentifier(const AXElement& element) override {
    pay();
    return inner_.processIdentifier(element);
  }

 private:
  void pay() {
    ++calls_;
    if (cost_.count() == 0) return;
    const auto until = SteadyClock::now() + cost_;
    while (SteadyClock::now() < until) {
    }
  }

  Accessibility& inner_;
  std::chrono::nanoseconds cost_;
  std::atomic<std::size_t> calls_{0};
};

AXNode text(const std::string& value) { return AXNode("AXStaticText").attribute(ax::value, value); }

AXNode nested(int levels, AXNode leaf) {
  for (int level = 0; level < levels; ++level) leaf = AXNode("AXGroup").child(std::move(leaf));
  return leaf;
}

// A Slack window: toolbar, then the page. The page holds direct-message rows whose names lie at
// depth 18 (16 groups, a row, its text), sidebar noise beside them, until `elements` are made.
AXNode chatWindow(int elements) {
  std::vector<AXNode> page;
  int made = 4;  // window, toolbar, group, web area
  for (int row = 0; made < elements; ++row) {
    page.push_back(nested(16, AXNode("AXRow").attribute(ax::description, "Direct message with Person " +
                                                                              std::to_string(row) + ", 1 unread")
                                  .child(text("Person " + std::to_string(row)))));
    page.push_back(AXNode("AXButton").attribute(ax::description, "Add apps"));
    made += 19;
  }
  return AXNode("AXWindow").children({AXNode("AXToolbar"), AXNode("AXGroup").child(AXNode("AXWebArea").children(std::move(page)))});
}

// An editor window: a file tree (rows of a cell and a text) and a tab strip of 20 files.
AXNode editorWindow(int elements) {
  std::vector<AXNode> tabs;
  for (int tab = 0; tab < 20; ++tab) tabs.push_back(AXNode("AXRadioButton").attribute(ax::title, "open" + std::to_string(tab) + ".cpp"));
  std::vector<AXNode> rows;
  for (int made = 26; made < elements; made += 3) {
    rows.push_back(AXNode("AXRow").child(AXNode("AXCell").child(text("file" + std::to_string(made) + ".cpp"))));
  }
  return AXNode("AXWindow").attribute(ax::title, "project").children(
      {AXNode("AXSplitGroup").children({AXNode("AXScrollArea").child(AXNode("AXOutline").children(std::move(rows))),
                                        AXNode("AXTabGroup").children(std::move(tabs))}),
       AXNode("AXStaticText").attribute(ax::value, "Ln 1, Col 1")});
}

struct Desk {
  explicit Desk(const std::string& name, const std::string& bundleId, const AXNode& window) {
    auto application = desktop.launchApplication(name, bundleId);
    desktop.simulatedWorkspace().activate(application.processIdentifier);
    auto& accessibility = desktop.simulatedAccessibility();
    const auto element = accessibility.registerApplication(application.processIdentifier);
    AXTree tree(accessibility, application.processIdentifier, window, element);
    accessibility.setAttribute(element, ax::focusedWindow, tree.root());
  }
  testing_support::TemporaryFolder folder;
  tovin::TovinLogger logger{folder.path() / "bridge.log"};
  SimulatedDesktop desktop;
};

template <typename Collect>
void measure(benchmark::State& state, Desk& desk, Collect collect) {
  const std::chrono::microseconds cost(state.range(1));
  CostlyAccessibility accessibility(desk.desktop.accessibility(), cost);
  std::size_t found = 0;
  const auto start = SteadyClock::now();
  for (auto _ : state) found = collect(accessibility);
  const double iterations = static_cast<double>(state.iterations());
  const double secondsPerCollection = std::chrono::duration<double>(SteadyClock::now() - start).count() / iterations;
  const double callsPerCollection = static_cast<double>(accessibility.calls()) / iterations;
  const double roofSeconds = callsPerCollection * std::chrono::duration<double>(cost).count();
  state.counters["elements"] = static_cast<double>(state.range(0));
  state.counters["ax_calls"] = callsPerCollection;
  state.counters["found"] = static_cast<double>(found);
  state.counters["roof_ms"] = roofSeconds * 1000;
  if (roofSeconds > 0) state.counters["ratio"] = secondsPerCollection / roofSeconds;
}

void ChatUsers(benchmark::State& state) {
  Desk desk("Slack", "com.tinyspeck.slackmacgap", chatWindow(static_cast<int>(state.range(0))));
  measure(state, desk, [&](Accessibility& accessibility) {
    tovin::SlackUserCollector collector(desk.desktop.workspace(), accessibility, platform::Clock::system(), desk.logger);
    auto result = collector.collectSlackUsersIfSupported("Slack", "com.tinyspeck.slackmacgap");
    benchmark::DoNotOptimize(result);
    return result ? result->users.size() : 0;
  });
}

void EditorFiles(benchmark::State& state) {
  Desk desk("Visual Studio Code", "com.microsoft.VSCode", editorWindow(static_cast<int>(state.range(0))));
  measure(state, desk, [&](Accessibility& accessibility) {
    tovin::EditorFileCollector collector(desk.desktop.workspace(), accessibility);
    auto result = collector.collectOpenFileNamesIfSupported("Visual Studio Code", "com.microsoft.VSCode");
    benchmark::DoNotOptimize(result);
    return result ? result->texts.size() : 0;
  });
}

void shapes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"elements", "cost_us"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int elements : {5000, 30000}) {
    for (int cost : {0, 5}) benchmark->Args({elements, cost});
  }
}

}  // namespace

BENCHMARK(ChatUsers)->Apply(shapes);
BENCHMARK(EditorFiles)->Apply(shapes);
