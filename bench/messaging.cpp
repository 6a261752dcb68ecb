// The bridge's message path. What it measures:
//  - cutting streams of frames of every size from 1 KiB to the largest the socket accepts
//    (50 MiB), read 64 KiB at a time by one cutter (one connection), with the UTF-8 check and
//    the copy handed to the handler, against a plain pass that finds the delimiter with memchr
//    and copies the same frames out (the roof): ratio counter, goal <= 3 at every size;
//  - one 50 MiB frame cut and decoded as a message (JSON parsing dominates);
//  - many small frames cut and decoded;
//  - small messages per second end to end over the real socket, in both directions.
// Times are the thread's CPU time (page faults included), so that other work on a shared
// machine does not blur the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <thread>

#include "TovinMacOSBridge/Messages/FrameCutter.hpp"
#include "TovinMacOSBridge/Messages/MessageBroker.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "TovinMacOSBridge/Messages/Utf8.hpp"
#include "TovinMacOSBridge/Types.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"

using namespace tovin;

namespace {

constexpr std::size_t readSize = 65536;
constexpr std::string_view delimiter = FrameCutter::delimiter;

// One offline audio chunk message whose frame, delimiter included, is exactly the cap.
const std::string& largeStream() {
  static const std::string stream = [] {
    const std::string head = R"({"type":"send_offline_audio_chunk","payload":{"audioDataBase64":")";
    const std::string tail = R"("}})";
    const std::size_t room = FrameCutter::defaultMaxBufferSize - head.size() - tail.size() - delimiter.size();
    std::vector<std::uint8_t> samples(room / 4 * 3);
    std::mt19937 random(7);
    for (auto& byte : samples) byte = static_cast<std::uint8_t>(random());
    std::string text = head + base64Encode(samples) + tail;
    text.append(FrameCutter::defaultMaxBufferSize - delimiter.size() - text.size(), ' ');  // JSON whitespace
    return text + std::string(delimiter);
  }();
  return stream;
}

// Frames of `frameSize` random letters back to back, at least 64 MiB and two frames in all.
std::string streamOfFrames(std::size_t frameSize) {
  const std::size_t total = std::max<std::size_t>(2 * frameSize, std::size_t{64} << 20);
  std::string stream;
  stream.reserve(total + total / frameSize * delimiter.size() + frameSize);
  std::mt19937 random(11);
  std::string frame(frameSize, ' ');
  while (stream.size() < total) {
    for (auto& c : frame) c = static_cast<char>('a' + random() % 26);
    stream += frame;
    stream += delimiter;
  }
  return stream;
}

const std::string& smallStream() {
  static const std::string stream = [] {
    std::string text;
    for (int i = 0; i < 10000; ++i) {
      text += i % 2 ? R"({"type":"heartbeat","payload":{"timestamp":"1700000000","sessionId":"session-1"}})"
                    : R"({"type":"state_sync","payload":{"pttState":"active"}})";
      text += delimiter;
    }
    return text;
  }();
  return stream;
}

// What the server does per read: cut, check UTF-8, hand the frame's text to the handler.
template <typename OnText>
std::size_t cutStream(FrameCutter& cutter, const std::string& stream, OnText&& onText) {
  std::size_t frames = 0;
  for (std::size_t at = 0; at < stream.size(); at += readSize) {
    cutter.append(std::string_view(stream).substr(at, readSize), [&](FrameCutter::Frame& frame) {
      if (isValidUtf8(frame.view()) && !frame.view().empty()) {
        onText(frame.take());
        ++frames;
      }
      return true;
    });
  }
  return frames;
}

// The roof: find each delimiter with memchr on its first byte and copy the frame out.
std::size_t memchrAndCopy(const std::string& stream) {
  std::size_t frames = 0;
  std::size_t start = 0;
  const char* base = stream.data();
  const char* end = base + stream.size();
  for (const char* p = base; p < end;) {
    p = static_cast<const char*>(std::memchr(p, delimiter[0], static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    if (static_cast<std::size_t>(end - p) >= delimiter.size() && std::memcmp(p, delimiter.data(), delimiter.size()) == 0) {
      std::string frame(base + start, p);
      benchmark::DoNotOptimize(frame.data());
      ++frames;
      p += delimiter.size();
      start = static_cast<std::size_t>(p - base);
    } else {
      ++p;
    }
  }
  return frames;
}

using testing_support::threadSeconds;

double secondsOf(const std::function<void()>& work) {
  const double begin = threadSeconds();
  work();
  return threadSeconds() - begin;
}

// Argument: the frame size in bytes; 0 stands for the largest frame, cap minus delimiter.
void BM_FrameCut(benchmark::State& state) {
  const auto frameSize = state.range(0) == 0 ? FrameCutter::defaultMaxBufferSize - delimiter.size()
                                             : static_cast<std::size_t>(state.range(0));
  const std::string stream = streamOfFrames(frameSize);
  FrameCutter cutter;  // one connection: its buffer serves every frame
  const auto handle = [](std::string text) { benchmark::DoNotOptimize(text.data()); };
  cutStream(cutter, stream, handle);  // warm up, as the roof's allocations are
  memchrAndCopy(stream);
  double cut = 0;
  double roof = 0;
  for (auto _ : state) {
    cut += secondsOf([&] { cutStream(cutter, stream, handle); });
    roof += secondsOf([&] { memchrAndCopy(stream); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["cut_ms"] = cut * 1000 / static_cast<double>(state.iterations());
  state.counters["memchr_copy_ms"] = roof * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = cut / roof;
}
BENCHMARK(BM_FrameCut)
    ->Arg(1 << 10)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LargeFrameCutAndDecode(benchmark::State& state) {
  const std::string& stream = largeStream();
  FrameCutter cutter;
  double total = 0;
  double roof = 0;
  for (auto _ : state) {
    total += secondsOf([&] { cutStream(cutter, stream, [](std::string text) { benchmark::DoNotOptimize(decodeMessage(text)); }); });
    roof += secondsOf([&] { memchrAndCopy(stream); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["ratio"] = total / roof;
}
BENCHMARK(BM_LargeFrameCutAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallFramesCutAndDecode(benchmark::State& state) {
  const std::string& stream = smallStream();
  std::size_t frames = 0;
  FrameCutter cutter;
  for (auto _ : state) {
    frames += cutStream(cutter, stream, [](std::string text) { benchmark::DoNotOptimize(decodeMessage(text)); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SmallFramesCutAndDecode)->Unit(benchmark::kMillisecond);

// A broker on a real socket with one connected client.
struct SocketRig {
  testing_support::TemporaryHome home;
  testing_support::LoopThread loopThread;
  std::string path = (home.path() / "bridge.sock").string();
  std::unique_ptr<MessageBroker> broker;
  std::unique_ptr<testing_support::SocketClient> client;
  std::atomic<std::size_t> delivered{0};

  SocketRig() {
    auto transport = std::make_unique<UnixSocketTransport>(loopThread.loop(), path);
    broker = std::make_unique<MessageBroker>(std::move(transport), loopThread.loop());
    broker->initialize();
    loopThread.loop().sync([&] { broker->setMessageHandler([&](const Message&) { ++delivered; }); });
    client = std::make_unique<testing_support::SocketClient>(path);
    testing_support::eventually([&] { return static_cast<UnixSocketTransport&>(broker->transport()).server().hasConnection(); });
  }
};

void BM_SmallMessagesToBridge(benchmark::State& state) {
  SocketRig rig;
  constexpr std::size_t batch = 1000;
  std::string bytes;
  for (std::size_t i = 0; i < batch; ++i) {
    bytes += R"({"type":"heartbeat","payload":{"timestamp":"1700000000","sessionId":"session-1"}})";
    bytes += delimiter;
  }
  std::size_t expected = 0;
  for (auto _ : state) {
    rig.client->send(bytes);
    expected += batch;
    while (rig.delivered.load() < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_SmallMessagesToBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallMessagesFromBridge(benchmark::State& state) {
  SocketRig rig;
  constexpr std::size_t batch = 1000;
  const Message ack{MessageType::heartbeatAck, std::nullopt, HeartbeatAckPayload{1700000000.25, "session-1"}};
  std::size_t sent = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) rig.broker->sendMessage(ack);
    for (std::size_t i = 0; i < batch; ++i) {
      if (!rig.client->readFrame()) state.SkipWithError("frame missing");
    }
    sent += batch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_SmallMessagesFromBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
