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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <ipc_spsc/counters.h>
#include <metrics/rate_limited_log.h>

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

// The objects of `queues_path` in /dev/shm.
std::vector<std::string> shm_objects_of(const std::string& queues_path) {
  std::vector<std::string> found;
  const std::string prefix = queues_path.substr(1) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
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
      {"another user, not allowed", PeerCredentials{1, self + 1, 4321}, EPERM, true, false, 0660},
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
    const server::QueueAccess access = server::make_private_to_peer(fd, c.peer, self, 0660, calls);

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

// The shared bits are what the configuration names, whatever the umask.
TEST(MakePrivateToPeerTest, SharedBitsAreSetWhateverTheUmask) {
  const uid_t self = ::geteuid();
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const UmaskScope umask(mask);
    const std::string name = fmt::format("/{}", unique("umask"));
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::shm_unlink(name.c_str());
    server::OwnershipCalls calls = server::OwnershipCalls::system();
    calls.fchown = [](int, uid_t, gid_t) {
      errno = EPERM;
      return -1;
    };
    EXPECT_FALSE(server::make_private_to_peer(fd, PeerCredentials{1, self + 1, 1}, self, 0660, calls).is_private);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << mask;
  }
}

// Who may connect: root and the collector's user always, listed users, and members of the
// listed groups by their primary or a supplementary group.
TEST(PeerPolicyTest, AllowsRootTheCollectorsUserListedUsersAndGroupMembers) {
  server::PeerPolicy policy;
  policy.users = {1001};
  policy.groups = {2000};
  const gid_t none[] = {0};
  const gid_t member[] = {5, 2000};
  const struct {
    uid_t uid;
    gid_t gid;
    std::span<const gid_t> groups;
    bool allowed;
  } cases[] = {{0, 9, {}, true},           {500, 9, {}, true} /* the collector */,
               {1001, 9, {}, true},        {1002, 2000, {}, true},
               {1003, 9, member, true},    {1004, 9, std::span(none).subspan(1), false},
               {65534, 65534, {}, false}};
  for (const auto& c : cases) EXPECT_EQ(policy.allows(c.uid, c.gid, c.groups, 500), c.allowed) << c.uid;
}

TEST(PeerPolicyTest, ResolvesNamesAndNumbersAndRefusesUnknownNames) {
  auto policy = server::PeerPolicy::resolve({"root", "4242"}, std::vector<std::string>{"root", "777"}, 8);
  ASSERT_TRUE(policy) << policy.error().chain();
  EXPECT_EQ(policy->users, (std::vector<uid_t>{0, 4242}));
  EXPECT_EQ(policy->groups, (std::vector<gid_t>{0, 777}));
  EXPECT_EQ(policy->group_to_join, "root");
  EXPECT_EQ(policy->max_queues_per_user, 8u);
  EXPECT_FALSE(server::PeerPolicy::resolve({"no-such-user-velmard"}, std::nullopt, 1));
  EXPECT_EQ(server::PeerPolicy::resolve({}, std::vector<std::string>{"no-such-group-velmard"}, 1).error().chain(),
            "Unknown group \"no-such-group-velmard\" in allowed_groups");
  // By default: the collector's own group.
  EXPECT_EQ(server::PeerPolicy::own().groups, (std::vector<gid_t>{::getegid()}));
}

TEST(QueueQuotaTest, CountsQueuesPerUserAndTakesThemBackWhenTheyGo) {
  server::QueueQuota quota(2);
  auto a = quota.take(7);
  auto b = quota.take(7);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(quota.take(7)) << "the third queue of one user";
  EXPECT_TRUE(quota.take(8)) << "another user has a quota of its own";
  a.reset();
  EXPECT_TRUE(quota.take(7)) << "a queue gone gives its place back";
}

// A connection's task may end after the server (and its quota) has gone.
TEST(QueueQuotaTest, ASlotMayOutliveItsQuota) {
  std::optional<server::QueueQuota::Slot> slot;
  {
    server::QueueQuota quota(1);
    slot = quota.take(7);
  }
  ASSERT_TRUE(slot);
  slot.reset();  // under a sanitizer: no use of the freed quota
}

TEST(MayReadWriteTest, FollowsOwnerGroupAndOtherBits) {
  const gid_t groups[] = {30};
  EXPECT_TRUE(server::may_read_write(5, 6, {}, 5, 20, 0600));
  EXPECT_FALSE(server::may_read_write(5, 6, {}, 5, 20, 0400));
  EXPECT_TRUE(server::may_read_write(5, 20, {}, 1, 20, 0660));
  EXPECT_TRUE(server::may_read_write(5, 6, groups, 1, 30, 0660));
  EXPECT_FALSE(server::may_read_write(5, 6, groups, 1, 20, 0660));
  EXPECT_TRUE(server::may_read_write(5, 6, {}, 1, 20, 0666));
  EXPECT_TRUE(server::may_read_write(0, 6, {}, 1, 20, 0600)) << "root";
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
    start_server(server::PeerPolicy::own());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // Serves again with `users` allowed besides the default ones and `queues_per_user`.
  void restart(std::vector<uid_t> users, std::uint64_t queues_per_user) {
    stop_server();
    server::PeerPolicy policy = server::PeerPolicy::own();
    policy.users = std::move(users);
    policy.max_queues_per_user = queues_per_user;
    start_server(std::move(policy));
  }
  void stop_server() {
    if (!task_) return;
    task_->cancel();
    EXPECT_TRUE(wait_until([&] { return task_->finished(); }));
    task_.reset();
  }
  void start_server(server::PeerPolicy policy) {
    server::Builder builder;
    builder.peers = std::move(policy);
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
  }
  ~QueueAccessTest() override {
    stop_server();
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
  restart({kOtherUid}, 1024);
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

// A user that is neither root, nor the collector's, nor in its group is refused at once: a
// Refused reply that names the group to join, counted, warned about once a second at most.
TEST_F(QueueAccessTest, ClientOfAUserNotAllowedIsRefusedWithTheGroupItNeeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const RunnableByAnyone program(velmard_test::test_client_path());
  ASSERT_FALSE(program.path().empty()) << "cannot copy the test client under /tmp";
  const std::uint64_t before = ipc_spsc::counters::REFUSED_CONNECTIONS.load();
  metrics::RateLimitedLog::forget_all();
  for (int i = 0; i < 3; ++i) {
    ClientProcess client(client_args({"--counters", "5"}), RunAs{kOtherUid, kOtherGid}, program.path());
    EXPECT_EQ(client.wait_line("  -> The collector"),
              fmt::format("  -> The collector does not serve user {} (gid {}): it serves {}. Add the user to the group "
                          "{} (or to allowed_users in the collector's configuration)",
                          kOtherUid, kOtherGid, server::PeerPolicy::own().allowed_text,
                          server::group_name(::getegid())));
    EXPECT_EQ(client.wait(), 3);
  }
  EXPECT_EQ(ipc_spsc::counters::REFUSED_CONNECTIONS.load(), before + 3);
  EXPECT_EQ(log_.count(fmt::format("uid {} gid {}: not an allowed user or group", kOtherUid, kOtherGid)), 1u)
      << "rate-limited";
  EXPECT_TRUE(shm_objects_of(queues_path_).empty()) << "nothing was created for it";
}

// One user holds at most max_queues_per_user queues at once; a queue gone frees its place.
TEST_F(QueueAccessTest, AUserBeyondItsQueueLimitIsRefusedUntilOneOfItsQueuesHasGone) {
  restart({}, 1);
  ClientProcess first(client_args({"--counters", "1", "--stop-before-exit"}));
  ASSERT_EQ(first.wait_line("written "), "written 1");
  ClientProcess second(client_args({"--counters", "1"}));
  EXPECT_EQ(second.wait_line("  -> User"),
            fmt::format("  -> User {} holds 1 queues already, the most the collector allows one user "
                        "(max_queues_per_user)",
                        ::geteuid()));
  EXPECT_EQ(second.wait(), 3);
  first.kill_now();
  EXPECT_TRUE(wait_until([&] {
    ClientProcess third(client_args({"--counters", "1"}));
    return third.wait() == 0;
  }));
}

}  // namespace
