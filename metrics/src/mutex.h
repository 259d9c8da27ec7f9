#pragma once
// Mutexes whose use clang checks at compile time (-Wthread-safety): Mutex, SharedMutex, the
// scoped locks that hold them, CondVar, and the annotations that name what a mutex guards.
//
// A member written `int n_ GUARDED_BY(mu_);` may be read or written only with mu_ held; a
// function marked REQUIRES(mu_) may be called only with it held, EXCLUDES(mu_) only without.
// The wrappers cost nothing over the std types they hold, and on GCC the annotations expand to
// nothing. Every mutex of the tree is one of these, so a lock rule written in a comment is
// also one the compiler enforces.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELMARD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMARD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMARD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMARD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMARD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELMARD_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELMARD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELMARD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELMARD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELMARD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELMARD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELMARD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELMARD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELMARD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELMARD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMARD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMARD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELMARD_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELMARD_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELMARD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace metrics {

class CondVar;

// An exclusive mutex. Not recursive; neither copied nor moved.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. unlock() and lock() let a scope give the mutex up for a while
// (a blocking call made without it), as std::unique_lock does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mutex_;
  bool held_ = true;
};

// A readers-writer mutex.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a readers-writer mutex exclusively for its scope: a SharedMutex, or any annotated
// capability with lock() and unlock() (the data set's ReadMostlyLock).
template <class M = SharedMutex>
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  M& mutex_;
};

// Holds a readers-writer mutex shared for its scope (lock_shared() and unlock_shared()).
template <class M = SharedMutex>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M& mutex_;
};

// A condition variable waited on with a MutexLock held. The waits take predicates only: a
// bare wait invites the lost or spurious wake-up that the predicate form rules out.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // The predicate runs with the mutex held. The analysis does not carry the caller's lock into
  // a lambda, so a predicate that reads guarded members says so itself:
  //   cv.wait(lock, [&]() REQUIRES(mutex_) { return !queue_.empty(); });
  template <class Predicate>
  void wait(MutexLock& lock, Predicate predicate) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock native(lock.mutex_.mutex_, std::adopt_lock);
    cv_.wait(native, predicate);
    native.release();
  }

  // Returns the predicate's last value: false when the time ran out first.
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate predicate)
      NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock native(lock.mutex_.mutex_, std::adopt_lock);
    const bool result = cv_.wait_for(native, timeout, predicate);
    native.release();
    return result;
  }

  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Predicate predicate)
      NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock native(lock.mutex_.mutex_, std::adopt_lock);
    const bool result = cv_.wait_until(native, deadline, predicate);
    native.release();
    return result;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace metrics
