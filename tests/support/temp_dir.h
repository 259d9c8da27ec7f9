#pragma once
// TempDir: a fresh directory below the system's temporary directory for one test, removed
// with everything in it when the owner goes. One thread at a time.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velmard_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmard-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmard_test
