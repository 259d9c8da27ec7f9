#pragma once
// Fault guard: lets a thread survive a bus error (SIGBUS) raised while it reads or writes a
// mapped queue whose object the other process shrank or emptied of pages. Such an access
// cannot be checked beforehand without a race (the object may shrink right after the check),
// so the access runs under a recovery point instead: a SIGBUS whose address lies inside the
// guarded mapping jumps back to guarded(), which reports the fault, and the caller drops the
// queue. A fault anywhere else, or on a thread without a recovery point, is handled as it
// would have been without the guard (the previous handler runs, by default the process ends).
//
// The guarded code must touch nothing but the mapping and plain locals: the jump skips
// everything between the fault and guarded(), so it must hold no lock, own no resource and
// call out to nothing that could (a queue's records are copied out before a callback sees
// them). The handler is installed once per process, on the first guarded() call, with
// SA_NODEFER so that a thread that recovered is not left with SIGBUS blocked.
//
// Thread-safe: every thread keeps its own recovery point. Hot path: guarded() (no system
// call; the recovery point is a sigsetjmp without the signal mask).

#include <csetjmp>
#include <cstddef>
#include <cstdint>

namespace mc_ring_buffer::fault_guard {

struct RecoveryPoint {
  sigjmp_buf env;
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  RecoveryPoint* previous = nullptr;
};

namespace detail {
// The innermost recovery point of this thread, read by the signal handler.
RecoveryPoint*& current() noexcept;
void install_handler() noexcept;
void enter(RecoveryPoint& point) noexcept;
void leave(RecoveryPoint& point) noexcept;
}  // namespace detail

// Runs f() with a recovery point for faults inside [begin, begin + size). True when f ran to
// its end, false when a SIGBUS inside that range cut it short.
template <class F>
bool guarded(const void* begin, std::size_t size, F&& f) {
  detail::install_handler();
  RecoveryPoint point;
  point.begin = reinterpret_cast<std::uintptr_t>(begin);
  point.end = point.begin + size;
  if (sigsetjmp(point.env, 0) != 0) {
    detail::leave(point);
    return false;
  }
  detail::enter(point);
  f();
  detail::leave(point);
  return true;
}

}  // namespace mc_ring_buffer::fault_guard
