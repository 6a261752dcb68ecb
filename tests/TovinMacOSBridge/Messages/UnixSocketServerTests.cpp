/*
 * Drives a UnixSocketServer over a socket file in a temporary home and checks how it cuts frames,
 * bounds its buffers, admits clients and looks after the file. The server works on a loop thread:
 * text from a SocketClient passes through the message handler into a FrameInbox, where the test
 * thread waits for it, and text given to broadcast comes back through readFrame. State on the loop
 * changes some time after a client acts, so tests wait with eventually or for a log line before
 * they assert. The server takes one client at a time, so a test must see one client gone before it
 * connects the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include "TovinMacOSBridge/Messages/UnixSocketServer.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace unix_socket_server_tests {

using namespace tovin;
using namespace std::chrono_literals;
using platform::LogLevel;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::eventually;
using testing_support::LoopThread;
using testing_support::SocketClient;
using testing_support::SystemLogCapture;
using testing_support::TemporaryFolder;
using testing_support::TemporaryHome;
namespace fs = std::filesystem;

namespace {

// Nine bytes, spelled out here so that these tests fail if the server begins to cut at anything
// else.
constexpr std::string_view delimiter = "<||EOM||>";

// Frames the server handed to its handler, in order; any thread.
class FrameInbox {
 public:
  // Called on the loop thread by the server's handler. The notification comes after the inner
  // block has released the mutex, so the woken thread can take it at once.
  void push(std::string frame) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }
  // Takes the oldest frame, or gives nullopt once the limit has passed, so a frame that never
  // comes fails a comparison and does not hang the test. The predicate covers a frame pushed
  // before the wait began as well as a spurious wake-up.
  std::optional<std::string> next(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !frames_.empty(); })) return std::nullopt;
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  // Counts the frames still waiting; those already taken by next() are not included.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  // Mutable because size() is const and still has to lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;
};

class UnixSocketServerTest : public testing::Test {
 protected:
  void SetUp() override { server = startServer(path); }

  // The handler is set before start(), so no frame can arrive while there is none. It captures the
  // fixture, so a server made here must not outlive it.
  std::unique_ptr<UnixSocketServer> startServer(const std::string& at, std::size_t maxQueued = UnixSocketServer::defaultMaxQueuedBytes) {
    auto made = std::make_unique<UnixSocketServer>(loopThread.loop(), at, maxQueued);
    made->setMessageHandler([this](std::string text) { frames.push(std::move(text)); });
    made->start();
    return made;
  }

  // A client the server has taken as its current connection.
  std::unique_ptr<SocketClient> connect(UnixSocketServer& to) {
    // Connecting succeeds as soon as the kernel has queued the client, possibly before the server
    // accepts it, hence the wait. hasConnection() does not tell which client is meant, so an
    // earlier one must have gone first.
    auto client = std::make_unique<SocketClient>(to.socketPath());
    EXPECT_TRUE(eventually([&] { return to.hasConnection(); }));
    return client;
  }
  std::unique_ptr<SocketClient> connect() { return connect(*server); }

  // Returns only after the server has noticed the hang-up; until then it would refuse the next
  // client as a second one. The caller's pointer is null afterwards.
  void disconnect(std::unique_ptr<SocketClient>& client) {
    client.reset();
    EXPECT_TRUE(eventually([&] { return !server->hasConnection(); }));
  }

  // The order of these members matters: path is built from home, and server, declared last, is
  // destroyed first, while the loop, the inbox its handler fills and the folder still exist.
  TemporaryHome home;
  SystemLogCapture logs;
  LoopThread loopThread;
  std::string path = (home.path() / "Library" / "Application Support" / "Tovin" / "bridge.sock").string();
  FrameInbox frames;
  std::unique_ptr<UnixSocketServer> server;
};

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;  // each reaches the server as its own read
  // What the handler must receive, without delimiters; empty frames and frames that are not UTF-8
  // are left out.
  std::vector<std::string> frames;
  int utf8Failures = 0;
};

std::string frame(std::string_view text) { return std::string(text) + std::string(delimiter); }

// Bytes after the last complete delimiter of everything sent so far.
std::size_t pendingAfter(const std::string& sent) {
  // With "{\"a\":1}<||E" sent there is no delimiter yet, so all 11 bytes are pending. After
  // "OM||>" the total is 16 with the delimiter at 7, and 16 - 7 - 9 leaves 0.
  const auto last = sent.rfind(delimiter);
  return last == std::string::npos ? sent.size() : sent.size() - last - delimiter.size();
}

}  // namespace

// Runs each row on a connection of its own and ends it with a marker frame, so that a surplus
// frame is noticed as well as a missing one.
TEST_F(UnixSocketServerTest, CutsFramesWhateverTheReads) {
  const FramingCase cases[] = {
      {"delimiter split across reads", {"{\"a\":1}<||E", "OM||>"}, {"{\"a\":1}"}},
      {"two frames in one read", {frame("one") + frame("two")}, {"one", "two"}},
      {"empty frames skipped", {frame("") + frame("") + frame("x")}, {"x"}},
      {"invalid UTF-8 then a valid frame", {frame("\xff\xfe") + frame("ok")}, {"ok"}, 1},
      {"overlong UTF-8 refused", {frame("\xc0\xaf") + frame("{}")}, {"{}"}, 1},
      {"frame larger than one read", {frame(std::string(200000, 'a'))}, {std::string(200000, 'a')}},
      {"text that is not JSON unchanged", {frame("hello")}, {"hello"}},
      {"pieces of frames", {"par", "tial<||EOM||>rest", " of it<||EOM||>"}, {"partial", "rest of it"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Cleared before connecting, so the log checks below cover this row alone, including the
    // connection itself.
    logs.clear();
    auto client = connect();
    std::string sent;
    std::size_t delivered = 0;
    for (const auto& read : row.reads) {
      client->send(read);
      sent += read;
      // Wait until the server took these bytes, so the next send is a read of its own.
      ASSERT_TRUE(eventually([&] { return server->receiveBufferSize() == pendingAfter(sent) && frames.size() >= delivered; }));
      delivered = frames.size();
    }
    // Frames arrive in the order sent, so once the marker is here nothing of this row can still be
    // on its way.
    client->send(frame("end of row"));
    std::vector<std::string> got;
    for (auto next = frames.next(); next && *next != "end of row"; next = frames.next()) got.push_back(*next);
    EXPECT_EQ(got, row.frames);
    // A frame that is not UTF-8 costs one log line and is skipped; the connection stays, as the
    // valid frame after it shows.
    EXPECT_EQ(logs.countExactly("Failed to decode message as UTF-8"), static_cast<std::size_t>(row.utf8Failures));
    if (row.utf8Failures == 0) {
      EXPECT_TRUE(logs.messagesContaining("] ").empty());  // nothing at all from the server
    }
    disconnect(client);
  }
}

// A half-close ends the client's sending while it can still read. The server has to hand over what
// arrived before the end of the stream and only then close its own side.
TEST_F(UnixSocketServerTest, LastFrameBeforeHalfCloseIsDelivered) {
  auto client = connect();
  client->send(frame("last"));
  client->shutdownWrite();
  EXPECT_EQ(frames.next(), "last");
  EXPECT_TRUE(client->waitForClose());
  EXPECT_TRUE(eventually([&] { return !server->hasConnection(); }));
}

TEST_F(UnixSocketServerTest, AcceptsExactlyTheCapAndClosesOnOneByteMore) {
  constexpr std::size_t cap = UnixSocketServer::maxBufferSize;
  auto client = connect();
  // The cap counts the delimiter too, so the longest text that fits is cap - 9 bytes.
  client->send(frame(std::string(cap - delimiter.size(), 'x')));  // frame and delimiter fill the cap
  const auto big = frames.next();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), cap - delimiter.size());

  // The same number of bytes without a delimiter only fills the buffer: nothing can be cut from
  // it, but the limit is not yet passed.
  client->send(std::string(cap, 'y'));
  ASSERT_TRUE(eventually([&] { return server->receiveBufferSize() == cap; }));
  EXPECT_TRUE(server->hasConnection());
  EXPECT_FALSE(logs.contains(LogLevel::error, "Buffer exceeded"));

  // Byte cap + 1 with still no delimiter in sight, so the connection ends.
  client->send("z");
  EXPECT_TRUE(client->waitForClose());
  EXPECT_TRUE(logs.waitFor(LogLevel::error, "Buffer exceeded maximum size. Closing connection."));
  EXPECT_TRUE(eventually([&] { return !server->hasConnection(); }));
  // The unfinished bytes are thrown away, not delivered as a frame.
  EXPECT_EQ(frames.size(), 0u);

  // Overflow ends that one connection; the listener goes on and the new client starts with an
  // empty buffer.
  auto next = connect();
  next->send(frame("after the overflow"));
  EXPECT_EQ(frames.next(), "after the overflow");
}

TEST_F(UnixSocketServerTest, SecondClientIsRefusedUntilTheFirstLeaves) {
  auto first = connect();
  // The constructor still succeeds, because the kernel completes the connection before the server
  // decides; the refusal shows only as a close.
  SocketClient second(path);
  EXPECT_TRUE(second.waitForClose());
  EXPECT_EQ(logs.countExactly("Rejecting new connection as one already exists."), 1u);

  first->send(frame("first still works"));
  EXPECT_EQ(frames.next(), "first still works");
  server->broadcast("to first");
  EXPECT_EQ(first->readFrame(), "to first");

  // Waits until the server has let go of the first client, without which the third could be
  // refused like the second.
  disconnect(first);
  auto third = connect();
  third->send(frame("third"));
  EXPECT_EQ(frames.next(), "third");
  server->broadcast("to third");
  EXPECT_EQ(third->readFrame(), "to third");
}

TEST_F(UnixSocketServerTest, FramesFromManyConcurrentThreadsArriveWholeAndInEachThreadsOrder) {
  auto client = connect();
  // 4 threads with 8 frames of a little over 256 KiB make more than 8 MiB. Nobody reads until the
  // senders are done, so the default queue limit has to hold what the socket does not take, and
  // broadcast must not wait for the reader.
  constexpr int threads = 4;
  constexpr int perThread = 8;
  // Letter and length both depend on the sender, so mixed or cut frames show. content(2, 3) is
  // "t2-3:" filled with 'c' to 262144 + 1954 + 3 = 264101 bytes.
  auto content = [](int thread, int index) {
    std::string text = "t" + std::to_string(thread) + "-" + std::to_string(index) + ":";
    text.resize(256 * 1024 + thread * 977 + index, static_cast<char>('a' + thread));
    return text;
  };
  {
    // The jthreads join at the end of this block, so all broadcasts have returned before the first
    // read.
    std::vector<std::jthread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) server->broadcast(content(t, i));
      });
    }
  }
  std::map<int, int> next;
  for (int received = 0; received < threads * perThread; ++received) {
    const auto text = client->readFrame();
    ASSERT_TRUE(text) << "after " << received << " frames";
    int thread = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(text->c_str(), "t%d-%d:", &thread, &index), 2);
    // A missing map entry starts at 0, so each thread's frames must come as 0, 1, 2 and so on; how
    // the threads interleave is left open.
    EXPECT_EQ(index, next[thread]++);
    EXPECT_EQ(*text, content(thread, index));
  }
}

TEST_F(UnixSocketServerTest, SlowClientNeverBlocksConcurrentSendersAndExcessFramesAreDropped) {
  server.reset();
  // 200 frames of 16 KiB come to about 3.1 MiB, more than twelve times this limit, so frames must
  // be dropped while nobody reads.
  server = startServer(path, 256 * 1024);
  auto client = connect();
  constexpr int count = 200;
  const std::string filler(16 * 1024, 'f');
  for (int i = 0; i < count; ++i) server->broadcast(std::to_string(i) + ":" + filler);  // nobody reads yet
  // Checked without waiting, so the drop has to be logged by the time broadcast returns.
  EXPECT_TRUE(logs.contains(LogLevel::error, "Dropping outgoing message"));

  std::atomic<bool> sawEnd{false};
  std::vector<std::string> got;
  std::jthread reader([&] {
    while (auto text = client->readFrame()) {
      if (*text == "end") break;
      got.push_back(*text);
    }
    sawEnd = true;
  });
  // An "end" can itself be dropped while the queue is full, so one is sent at every poll until the
  // reader has seen it.
  EXPECT_TRUE(eventually([&] {
    server->broadcast("end");  // queued once the backlog has drained
    return sawEnd.load();
  }));
  // The reader fills got without a lock; it may be looked at only after the join.
  reader.join();
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), static_cast<std::size_t>(count));
  int previous = -1;
  for (const auto& text : got) {
    // stoi stops at the colon, so "17:fff" gives 17. Gaps between the numbers are allowed, repeats
    // and a changed order are not.
    const int index = std::stoi(text);
    EXPECT_GT(index, previous);
    EXPECT_EQ(text, std::to_string(index) + ":" + filler);
    previous = index;
  }
  // The queue was empty at the start, so the first frame cannot be among the dropped ones.
  EXPECT_EQ(std::stoi(got.front()), 0);
  // Each run of drops is logged once where it began, and once with its count where sending
  // resumed: the frames that never came are all counted.
  const std::size_t dropRuns = logs.messagesContaining("Dropping outgoing message").size();
  ASSERT_TRUE(logs.waitForCount("Sending resumed: ", dropRuns));
  const auto resumed = logs.messagesContaining("Sending resumed: ");
  EXPECT_EQ(resumed.size(), dropRuns);
  std::size_t dropped = 0;
  // Reads the digits after the first ": " of the line, so whatever stands before the count must
  // not contain that pair.
  for (const auto& line : resumed) dropped += std::stoul(line.substr(line.find(": ") + 2));
  // At least, not exactly: "end" frames dropped during the polling are counted too.
  EXPECT_GE(dropped, static_cast<std::size_t>(count) - got.size());
}

TEST_F(UnixSocketServerTest, BroadcastWithoutClientDoesNothing) {
  logs.clear();
  server->broadcast("nobody listens");
  EXPECT_TRUE(logs.messagesContaining("] ").empty());
  // The text is checked even when nobody is connected, so a bad caller is noticed at once.
  server->broadcast("\xff invalid");
  EXPECT_EQ(logs.countExactly("Error encoding message"), 1u);
}

TEST_F(UnixSocketServerTest, ClosedPeerDoesNotHurtTheBridge) {
  auto client = connect();
  client->close();
  // Writing to a socket whose peer has gone raises SIGPIPE by default, which would end the whole
  // process; the server has to prevent that and treat the failure as a disconnect.
  for (int i = 0; i < 50; ++i) server->broadcast(std::string(64 * 1024, 'p'));
  EXPECT_TRUE(eventually([&] { return !server->hasConnection(); }));
  auto next = connect();
  // "fresh" must be the first thing read: nothing queued for the old client may reach the new one.
  server->broadcast("fresh");
  EXPECT_EQ(next->readFrame(), "fresh");
}

TEST_F(UnixSocketServerTest, CreatesOwnerOnlyFolderAndSocket) {
  EXPECT_EQ(logs.countExactly("Server is ready and listening on socket: " + path + ". File exists? true"), 1u);
  // Compared for equality, so any permission for group or others fails, here and for the socket
  // below.
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).type(), fs::file_type::socket);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UnixSocketServerTest, StaleFileIsReplacedAndStopIsRepeatable) {
  server.reset();
  logs.clear();
  // A plain file now occupies the path. bind fails on a name that exists, so start() has to remove
  // it first.
  std::ofstream(path) << "left over";
  server = startServer(path);
  EXPECT_EQ(fs::status(path).type(), fs::file_type::socket);
  EXPECT_TRUE(logs.contains(LogLevel::info, ". File exists? true"));

  auto client = connect();
  server->stop();
  EXPECT_TRUE(client->waitForClose());
  // The second call must change nothing, which the counts of exactly one log line below confirm.
  server->stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(logs.countExactly("Successfully removed socket file at: " + path), 1u);
  EXPECT_EQ(logs.countExactly("Listener was cancelled."), 1u);
  EXPECT_THROW(SocketClient{path}, std::runtime_error);
}

TEST_F(UnixSocketServerTest, PathLongerThanASocketAddressFailsClearly) {
  // One folder name of 120 characters already exceeds sun_path, which holds 108 bytes on Linux and
  // 104 on macOS. The constructor accepts the path; start() is what throws.
  const std::string tooLong = (home.path() / std::string(120, 'p') / "bridge.sock").string();
  UnixSocketServer longServer(loopThread.loop(), tooLong);
  try {
    longServer.start();
    ADD_FAILURE() << "started at " << tooLong;
  } catch (const SocketServerError& error) {
    EXPECT_EQ(error.kind(), SocketServerErrorCase::pathTooLong);
    EXPECT_THAT(error.what(), HasSubstr(tooLong));
  }
  EXPECT_TRUE(logs.contains(LogLevel::error, "Failed to initialize the listener: "));
  EXPECT_FALSE(fs::exists(tooLong));
}

TEST_F(UnixSocketServerTest, RefusesClientsOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A folder and socket the other user may reach, so that only the peer check stands between.
  TemporaryFolder open;
  fs::permissions(open.path(), fs::perms::all);
  const std::string openPath = (open.path() / "bridge.sock").string();
  server.reset();
  server = startServer(openPath);
  // Done after the start, since the server creates the socket for its owner only.
  fs::permissions(openPath, fs::perms::all);

  // Filled in before the fork: the child of a process with several threads may use only
  // async-signal-safe calls, as a lock held by another thread stays locked there.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, openPath.c_str(), openPath.size() + 1);
  const pid_t child = fork();
  // The group goes first, because after setuid the child may no longer change it. Exit codes name
  // the step that failed: 2 for changing the user, 3 for connecting, 5 for receiving data where a
  // hang-up was due.
  if (child == 0) {
    // Only system calls between fork and exit.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    const char bytes[] = "from another user<||EOM||>";
    // The server may already have hung up, in which case the send fails: that is fine too.
    (void)::send(socket, bytes, sizeof bytes - 1, MSG_NOSIGNAL);
    char buffer[64];
    _exit(::recv(socket, buffer, sizeof buffer, 0) <= 0 ? 0 : 5);  // the server hangs up
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logs.waitFor(LogLevel::error, "Rejecting connection from user id 65534"));

  auto own = connect();
  own->send(frame("own user"));
  EXPECT_EQ(frames.next(), "own user");  // the refused client's frame never arrived
}

TEST_F(UnixSocketServerTest, HandlerMayStopTheServerMidRead) {
  std::vector<std::string> seen;
  server->setMessageHandler([&](std::string text) {
    seen.push_back(text);
    server->stop();  // on the loop, while the server is cutting this read
  });
  auto client = connect();
  // Both frames go out in one send, so the second can already be in the buffer when the handler
  // stops the server; it must be discarded.
  client->send(frame("first") + frame("never delivered"));
  EXPECT_TRUE(client->waitForClose());
  // Lets the loop finish the handler first, since seen has no lock of its own.
  loopThread.drain();
  EXPECT_THAT(seen, ElementsAre("first"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(UnixSocketServerTest, StopLeavesANewerServersSocketAlone) {
  // A newer instance binds the same path while this one still runs (its start removes the
  // older file); when the older one ends, the newer one's socket must stay reachable.
  FrameInbox newerFrames;
  UnixSocketServer newer(loopThread.loop(), path);
  newer.setMessageHandler([&](std::string text) { newerFrames.push(std::move(text)); });
  newer.start();
  // Removing the file by its name alone would delete the newer server's socket, so the older one
  // has to tell whether the file is still its own.
  server->stop();
  server.reset();
  ASSERT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
  EXPECT_EQ(logs.countExactly("Successfully removed socket file at: " + path), 0u);

  SocketClient client(path);
  client.sendFrame("to the newer one");
  EXPECT_EQ(newerFrames.next(), "to the newer one");
  newer.stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(logs.countExactly("Successfully removed socket file at: " + path), 1u);
}

TEST_F(UnixSocketServerTest, RunningOutOfDescriptorsPausesAcceptingWithoutEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The AddressSanitizer build also checks dynamic types, and that check reports false errors
  // while the process can open no file; the other builds run this test.
  GTEST_SKIP() << "the sanitizer runtime cannot work without free descriptors";
#endif
  // Created while descriptors are free; connecting it later needs no new one in this process.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // Use up every descriptor the process may open, so that the server's accept fails.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  rlimit lowered = original;
  // Keeps the filling short: with spare at 12 the limit is 28, so dup can add at most descriptors
  // 13 to 27. Only the soft limit changes, so it can be raised again without privileges.
  lowered.rlim_cur = static_cast<rlim_t>(spare) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers{spare};
  for (int fd; (fd = ::dup(spare)) >= 0;) fillers.push_back(fd);
  // Succeeds although accept cannot, because the kernel queues the client. The result is kept and
  // asserted after the clean-up, as leaving the test here would keep the process without
  // descriptors.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const bool retried = logs.waitFor(LogLevel::error, "Accepting a connection failed: ");
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(retried);
  EXPECT_EQ(logs.countExactly("Listener failed with error: Too many open files"), 0u);

  // Once descriptors are free again the waiting client is taken and heard.
  const std::string bytes = frame("after the shortage");
  EXPECT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(frames.next(), "after the shortage");
  ::close(client);
}

}  // namespace unix_socket_server_tests
