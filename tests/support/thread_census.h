#pragma once
// Counts this process's threads by name, so that a test can wait for threads it cannot join
// (a backend's, a sender's) to have ended before it returns. Any thread may call it.

#include <cstddef>
#include <string_view>

namespace velmard_test {

// Threads of this process whose name (as in /proc/self/task/*/comm) starts with `prefix`.
std::size_t threads_named(std::string_view prefix);

}  // namespace velmard_test
