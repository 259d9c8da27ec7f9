// Who may open a client's queue object: private (0600) to the connecting process, handed to
// the client's user by a privileged collector, shared bits under the umask when it cannot be
// handed over; checked on the helper with injected system calls and on a real server with a
// client process of this user and one of another user.

#include <ipc_spsc/client.h>
#include <ipc_spsc/server.h>
#include <ipc_spsc/server_queue_access.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "client_process.h"
#include "log_capture.h"

namespace {

namespace server = ipc_spsc::server;
using ipc_spsc::domain_socket::Address;
using ipc_spsc::domain_socket::PeerCredentials;
using velmard_test::ClientProcess;
using velmard_test::RunAs;
using velmard_test::wait_until;

constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

std::string unique(const std::string& what) {
  static std::atomic<int> n{0};
  return "velmard-qa-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(std::random_device{}() % 100000);
}

struct stat stat_of(const std::string& object_name) {
  struct stat st {};
  EXPECT_EQ(::stat(("/dev/shm" + object_name).c_str(), &st), 0) << object_name;
  return st;
}

// Sets the umask for the life of the object.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

TEST(MakePrivateToPeerTest, SettlesModeAndOwnerByDescriptor) {
  const uid_t self = ::geteuid();
  const struct {
    const char* what;
    std::optional<PeerCredentials> peer;
    int fchown_errno;  // 0: the injected fchown succeeds
    bool chowned;
    bool is_private;
    mode_t mode;
  } cases[] = {
      {"same user", PeerCredentials{1, self, 1234}, 0, false, true, 0600},
      {"another user", PeerCredentials{1, self + 1, 4321}, 0, true, true, 0600},
      {"another user, not allowed", PeerCredentials{1, self + 1, 4321}, EPERM, true, false, 0640},
      {"credentials unknown", std::nullopt, 0, false, true, 0600},
  };
  const UmaskScope umask(027);
  for (const auto& c : cases) {
    // The object starts out as a reused one would: readable and writable by everybody.
    const std::string name = fmt::format("/{}", unique("helper"));
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::shm_unlink(name.c_str());
    ASSERT_EQ(::fchmod(fd, 0666), 0);

    std::vector<std::pair<uid_t, gid_t>> chowns;
    server::OwnershipCalls calls = server::OwnershipCalls::system();
    calls.fchown = [&](int, uid_t uid, gid_t gid) {
      chowns.emplace_back(uid, gid);
      errno = c.fchown_errno;
      return c.fchown_errno == 0 ? 0 : -1;
    };
    const server::QueueAccess access = server::make_private_to_peer(fd, c.peer, self, 0666, calls);

    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(access.is_private, c.is_private) << c.what;
    EXPECT_EQ(access.errnum, c.fchown_errno) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
    ASSERT_EQ(chowns.size(), c.chowned ? 1u : 0u) << c.what;
    if (c.chowned) {
      EXPECT_EQ(chowns[0].first, c.peer->uid) << c.what;
      EXPECT_EQ(chowns[0].second, c.peer->gid) << c.what;
    }
  }
}

TEST(MakePrivateToPeerTest, SharedBitsFollowTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const UmaskScope umask(mask);
    EXPECT_EQ(server::under_umask(0666), 0666 & ~mask) << mask;
  }
}

// A copy of the test client in a fresh directory under /tmp that every user may enter and run:
// the build tree may sit below a directory only its owner can enter. Removed with the object.
class RunnableByAnyone {
 public:
  explicit RunnableByAnyone(const std::string& program) {
    std::string dir = "/tmp/velmard-qa-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    const auto copy = dir_ / "velmard-test-client";
    std::error_code ec;
    std::filesystem::copy_file(program, copy, ec);
    if (ec || ::chmod(dir_.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) return;
    path_ = copy.string();
  }
  ~RunnableByAnyone() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RunnableByAnyone(const RunnableByAnyone&) = delete;
  RunnableByAnyone& operator=(const RunnableByAnyone&) = delete;

  const std::string& path() const { return path_; }  // empty when the copy failed

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// A running server on an abstract address that counts the records it takes from the queues.
class QueueAccessTest : public testing::Test {
 protected:
  QueueAccessTest() : address_(Address::abstract_name(unique("sock"))), queues_path_(fmt::format("/{}", unique("q"))) {
    server::Builder builder;
    builder.address = address_;
    builder.queues_path = queues_path_;
    builder.length = 1024;
    builder.batch_size = 8;
    builder.threads = 1;
    builder.items_processor = [this](std::size_t, const metrics::Metric&, bool) {
      records_.fetch_add(1);
      return true;
    };
    builder.message_processor = [](const server::SharedUserCollection&, const metrics::Meta&) {};
    auto task = builder.start(context_);
    EXPECT_TRUE(task.has_value());
    if (task) task_.emplace(std::move(*task));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~QueueAccessTest() override {
    if (task_) {
      task_->cancel();
      EXPECT_TRUE(wait_until([&] { return task_->finished(); }));
    }
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  std::vector<std::string> client_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--address", address_.to_string(), "--timeout-ms", "60000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  velmard_test::LogCapture log_{spdlog::level::trace};
  Address address_;
  std::string queues_path_;
  std::atomic<std::uint64_t> records_{0};
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::optional<server::AcceptTask> task_;  // destroyed before the context
  std::vector<std::thread> threads_;
};

TEST_F(QueueAccessTest, ClientOfTheCollectorsUserGetsAPrivateQueue) {
  auto client = ipc_spsc::client::Client::connect(address_);
  ASSERT_TRUE(client.has_value()) << client.error().to_error().chain();
  const struct stat st = stat_of(client->queue().name);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(log_.contains("is not private"));
}

TEST_F(QueueAccessTest, ClientOfAnotherUserOwnsItsQueueAndItsRecordsArrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a queue to another user needs root";
  const RunnableByAnyone program(velmard_test::test_client_path());
  ASSERT_FALSE(program.path().empty()) << "cannot copy the test client under /tmp";
  ClientProcess client(client_args({"--counters", "50", "--stop-before-exit"}), RunAs{kOtherUid, kOtherGid},
                       program.path());
  const std::string queue = client.wait_line("queue ");
  ASSERT_FALSE(queue.empty()) << "the client did not get its queue";
  const std::string name = queue.substr(6, queue.find(' ', 6) - 6);
  EXPECT_EQ(name, queues_path_ + "-1");
  const struct stat st = stat_of(name);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_gid, kOtherGid);
  EXPECT_EQ(client.wait_line("written "), "written 50");
  EXPECT_TRUE(wait_until([&] { return records_.load() == 50; })) << records_.load();
  EXPECT_FALSE(log_.contains("is not private"));
}

}  // namespace
