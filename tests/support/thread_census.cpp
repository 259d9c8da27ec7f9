/*
 * Reads thread names from the comm files under /proc/self/task; a thread that ends during the scan
 * reads as empty, and an unopenable directory gives zero.
 */
#include "thread_census.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace velmard_test {

std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      std::string comm;
      std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> comm;
      n += comm.starts_with(prefix) ? 1 : 0;
    }
    ::closedir(dir);
  }
  return n;
}

}  // namespace velmard_test
