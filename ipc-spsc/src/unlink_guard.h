#pragma once
// Guards that remove a file-system name when their owner goes away: the socket file of a
// path address (UnlinkFileOnDrop). Removal failures are ignored: there is nobody to tell.
// Move-only; owned by whoever owns the resource named.

#include <optional>
#include <string>

namespace ipc_spsc::unlink_guard {

class UnlinkFileOnDrop {
 public:
  explicit UnlinkFileOnDrop(std::string path) noexcept : path_(std::move(path)) {}
  UnlinkFileOnDrop(const UnlinkFileOnDrop&) = delete;
  UnlinkFileOnDrop& operator=(const UnlinkFileOnDrop&) = delete;
  UnlinkFileOnDrop(UnlinkFileOnDrop&& other) noexcept : path_(std::move(other.path_)) { other.path_.reset(); }
  UnlinkFileOnDrop& operator=(UnlinkFileOnDrop&& other) noexcept;
  ~UnlinkFileOnDrop() { unlink_now(); }

  // Removes the file now instead of at destruction.
  void unlink_now() noexcept;

 private:
  std::optional<std::string> path_;
};

}  // namespace ipc_spsc::unlink_guard
