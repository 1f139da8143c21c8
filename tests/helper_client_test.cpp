#include "platform/macos/helper_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace orvanite::platform::macos;
namespace fs = std::filesystem;

namespace {

const std::string NOT_INSTALLED(HELPER_NOT_INSTALLED_MESSAGE);

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "orvanite-client-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ADD_FAILURE() << "cannot listen at " << path;
  }
  return fd;
}

// A daemon stand-in that serves one connection: it reads the request line,
// sends `reply` (nothing when empty) and closes; with `hold`, it keeps the
// connection open without answering until the test ends.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string reply, bool hold = false)
      : FakeDaemon([this, reply = std::move(reply), hold](int c) {
          if (hold) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return done_; });
          }
          if (!reply.empty()) (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }) {}

  // `answer` writes to the connection once the request line is in.
  explicit FakeDaemon(std::function<void(int)> answer)
      : dir_(temp_dir()), path_((dir_ / "helper.sock").string()) {
    listener_ = listen_at(path_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      while (received_.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      answer(c);
      ::close(c);
    });
  }
  ~FakeDaemon() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that never got a connection
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    fs::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // The bytes the client sent.
  std::string received() {
    release();
    return received_;
  }
  void release() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  fs::path dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::string received_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

TEST(HelperClient, AnswersAndTheirOutcome) {
  struct Case {
    std::string reply;
    bool ok;
    Response response;
    std::string error;
  } cases[] = {
      {"{\"ok\":true,\"pong\":true}\n", true, {true, {}, {}, true}, ""},
      {"  {\"ok\":true}  \n", true, {true, {}, {}, {}}, ""},
      {"{\"ok\":true,\"root\":false}\n{\"ok\":false}\n", true, {true, {}, false, {}}, ""},
      {"{\"ok\":true}", true, {true, {}, {}, {}}, ""},  // closed without a line feed
      {"{\"ok\":false}\n", false, {}, "SMC helper request failed"},
      {"{\"ok\":false,\"error\":\"x\"}\n", false, {}, "x"},
      {"{\"ok\":false,\"error\":\"SMC key not found: F9Md\"}\n", false, {},
       "SMC key not found: F9Md"},
      {"{\"root\":true}\n", false, {},
       "SMC helper bad JSON: missing field `ok` at line 1 column 13"},
      {"{\"ok\":true}{}\n", false, {}, "SMC helper bad JSON: trailing characters at line 1 column 12"},
      {"\xFF{\"ok\":true}\n", false, {}, "SMC helper read failed: stream did not contain valid UTF-8"},
      {" \t \n{\"ok\":true}\n", false, {}, NOT_INSTALLED},  // only white space on the first line
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.reply);
    auto r = helper_client::call_at(daemon.path(), Request::Heartbeat{});
    ASSERT_EQ(bool(r), c.ok) << c.reply << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.response) << c.reply;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.reply;
    }
  }
}

TEST(HelperClient, WritesOneCompactLine) {
  FakeDaemon daemon("{\"ok\":true}\n");
  ASSERT_TRUE(helper_client::call_at(daemon.path(), Request::SetMode{0, HelperFanMode::Auto}));
  EXPECT_EQ(daemon.received(), "{\"cmd\":\"setMode\",\"id\":0,\"mode\":\"auto\"}\n");
}

TEST(HelperClient, NoDaemonMeansNotInstalled) {
  fs::path dir = temp_dir();
  // No file at the path.
  auto missing = helper_client::call_at((dir / "none.sock").string(), Request::Ping{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), NOT_INSTALLED);

  // A socket file left behind with nobody listening.
  std::string stale = (dir / "stale.sock").string();
  ::close(listen_at(stale));
  auto refused = helper_client::call_at(stale, Request::Ping{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NOT_INSTALLED);

  // Accepted and closed without a word.
  {
    FakeDaemon silent("");
    auto closed = helper_client::call_at(silent.path(), Request::Ping{});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), NOT_INSTALLED);
  }
  fs::remove_all(dir);
}

TEST(HelperClient, SilentDaemonTimesOutAfterFiveSeconds) {
  FakeDaemon daemon("{\"ok\":true}\n", /*hold=*/true);
  auto r = helper_client::call_at(daemon.path(), Request::Heartbeat{});
  daemon.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SMC helper read failed: Resource temporarily unavailable (os error 11)");
}

// The time-out bounds the whole answer, not each read: a daemon that sends a
// byte now and then cannot hold the caller.
TEST(HelperClient, TricklingDaemonIsCutAtTheTimeOut) {
  std::atomic<bool> answered{false};
  FakeDaemon daemon([&answered](int c) {
    // Up to a minute of one space every 200 ms, never a line feed.
    for (int i = 0; i < 300 && !answered.load(); ++i) {
      if (::send(c, " ", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto r = helper_client::call_at(daemon.path(), Request::Heartbeat{});
  answered = true;
  daemon.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SMC helper read failed: Resource temporarily unavailable (os error 11)");
}

TEST(HelperClient, AnswerLineIsBoundedTo64KiB) {
  const std::string ok = "{\"ok\":true}";
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  } cases[] = {
      {ok + std::string(65536 - ok.size() - 1, ' ') + "\n", ""},
      {ok + std::string(65536 - ok.size(), ' ') + "\n",
       "SMC helper read failed: answer longer than 65536 bytes"},
      {std::string(20 << 20, 'x'), "SMC helper read failed: answer longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.reply);
    auto r = helper_client::call_at(daemon.path(), Request::Heartbeat{});
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.reply.size();
  }
}

// A daemon that is paused or crowded out accepts nobody: once its queue of
// connections waiting to be accepted is full, a call is refused at once
// instead of waiting for the daemon to accept again.
TEST(HelperClient, AFullAcceptQueueRefusesAtOnce) {
  const fs::path dir = temp_dir();
  const std::string path = (dir / "helper.sock").string();
  const int listener = listen_at(path);  // never accepts
  std::vector<int> waiting;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  // A client that waited for the queue would never return here.
  auto call = std::async(std::launch::async, [&] { return helper_client::call_at(path, Request::SetMode{0, HelperFanMode::Auto}); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NOT_INSTALLED);
  for (int fd : waiting) ::close(fd);
  ::close(listener);
  fs::remove_all(dir);
}

// The exit abandons a call that a daemon does not answer: it returns at once
// wherever it waits, with its own text, not after the read time-out.
TEST(HelperClient, AnAbandonedCallEndsAtOnce) {
  // The daemon has the request and never answers until the test is over.
  std::promise<void> request_in, test_over;
  FakeDaemon daemon([&, over = test_over.get_future().share()](int) {
    request_in.set_value();
    over.wait();
  });
  std::stop_source abandon;
  helper_client::CallLimits limits;
  limits.read = std::chrono::minutes(10);
  limits.abandon = abandon.get_token();
  auto call = std::async(std::launch::async, [&] { return helper_client::call_at(daemon.path(), Request::Heartbeat{}, limits); });
  request_in.get_future().wait();
  abandon.request_stop();
  const bool ended = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  test_over.set_value();
  ASSERT_TRUE(ended);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), helper_client::ABANDONED_TEXT);

  // Abandoned before it starts: nothing is sent.
  FakeDaemon untouched("{\"ok\":true}\n");
  auto early = helper_client::call_at(untouched.path(), Request::Heartbeat{}, limits);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), helper_client::ABANDONED_TEXT);
}
