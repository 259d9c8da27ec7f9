// The fault guard: a bus error inside the guarded mapping ends the guarded call and nothing
// else; one outside it (or with no guard at all) still ends the process.
#include <mc_ring_buffer/fault_guard.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mc_ring_buffer::fault_guard {
namespace {

// Two pages of a shared-memory object, mapped, whose object is then emptied: every access
// to the mapping faults from then on.
class EmptiedMapping {
 public:
  EmptiedMapping() {
    const std::string name = "/velmard-guard-test-" + std::to_string(::getpid());
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    ::shm_unlink(name.c_str());
    EXPECT_EQ(::ftruncate(fd, 2 * kPage), 0);
    begin_ = static_cast<volatile char*>(::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(begin_, MAP_FAILED);
    begin_[0] = 1;
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
  }
  ~EmptiedMapping() { ::munmap(const_cast<char*>(begin_), 2 * kPage); }
  EmptiedMapping(const EmptiedMapping&) = delete;
  EmptiedMapping& operator=(const EmptiedMapping&) = delete;

  volatile char* begin() const noexcept { return begin_; }
  static constexpr std::size_t kPage = 4096;

 private:
  volatile char* begin_ = nullptr;
};

TEST(FaultGuardTest, AFaultInsideTheMappingEndsOnlyTheGuardedCall) {
  EmptiedMapping mapping;
  int reached = 0;
  EXPECT_FALSE(guarded(const_cast<char*>(mapping.begin()), 2 * EmptiedMapping::kPage, [&] {
    ++reached;
    mapping.begin()[EmptiedMapping::kPage] = 2;  // the second page: gone
    ++reached;
  }));
  EXPECT_EQ(reached, 1);
  // The thread goes on and can be guarded again (SIGBUS is not left blocked), also on another thread.
  EXPECT_FALSE(guarded(const_cast<char*>(mapping.begin()), 2 * EmptiedMapping::kPage, [&] { (void)mapping.begin()[0]; }));
  bool other = true;
  std::thread([&] {
    other = guarded(const_cast<char*>(mapping.begin()), 2 * EmptiedMapping::kPage, [&] { (void)mapping.begin()[0]; });
  }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(guarded(const_cast<char*>(mapping.begin()), 1, [&] { ++reached; }));
  EXPECT_EQ(reached, 2);
}

// Ended by the bus error, or by the handler that was there before: a sanitizer's reports it
// and exits with an error, or aborts where it is told to (abort_on_error, as CI runs it).
bool ended_by_the_fault(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

TEST(FaultGuardDeathTest, AFaultOutsideAnyGuardedMappingStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EmptiedMapping mapping;
        // Guarded, but for the first page only: the second is not the guard's.
        (void)guarded(const_cast<char*>(mapping.begin()), EmptiedMapping::kPage,
                      [&] { (void)mapping.begin()[EmptiedMapping::kPage]; });
      },
      ended_by_the_fault, "");
  EXPECT_EXIT(
      {
        EmptiedMapping mapping;
        (void)mapping.begin()[0];
      },
      ended_by_the_fault, "");
}

}  // namespace
}  // namespace mc_ring_buffer::fault_guard
