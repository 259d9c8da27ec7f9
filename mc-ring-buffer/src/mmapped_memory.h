#pragma once
// MmappedMemory owns one shared mapping of a queue object and, for the creator, the object's
// name: dropping it unmaps the memory and then removes the name (UnlinkSharedObjectOnDrop).
// A peer that still has the object mapped keeps its mapping; only the name goes away.
// Owned by one thread at a time; move-only.

#include <cstddef>
#include <optional>
#include <string>

namespace mc_ring_buffer {

// Removes a POSIX shared-memory object by name when dropped (logged at trace level).
class UnlinkSharedObjectOnDrop {
 public:
  explicit UnlinkSharedObjectOnDrop(std::string name) noexcept : name_(std::move(name)) {}
  UnlinkSharedObjectOnDrop(UnlinkSharedObjectOnDrop&& other) noexcept;
  UnlinkSharedObjectOnDrop& operator=(UnlinkSharedObjectOnDrop&& other) noexcept;
  UnlinkSharedObjectOnDrop(const UnlinkSharedObjectOnDrop&) = delete;
  UnlinkSharedObjectOnDrop& operator=(const UnlinkSharedObjectOnDrop&) = delete;
  ~UnlinkSharedObjectOnDrop() { release(); }

  const std::string& name() const noexcept { return name_; }

 private:
  void release() noexcept;
  std::string name_;
  bool armed_ = true;
};

class MmappedMemory {
 public:
  // Takes ownership of the mapping [begin, begin + size) and of the optional removal guard.
  MmappedMemory(void* begin, std::size_t size, std::optional<UnlinkSharedObjectOnDrop> unlink) noexcept
      : unlink_(std::move(unlink)), begin_(begin), size_(size) {}
  MmappedMemory(MmappedMemory&& other) noexcept;
  MmappedMemory& operator=(MmappedMemory&& other) noexcept;
  MmappedMemory(const MmappedMemory&) = delete;
  MmappedMemory& operator=(const MmappedMemory&) = delete;
  // Unmaps (a failure is ignored), then removes the name if a guard is held.
  ~MmappedMemory() { release(); }

  void* begin() const noexcept { return begin_; }
  std::size_t size() const noexcept { return size_; }
  // The object name that will be removed, or null when this mapping does not own the name.
  const std::string* unlink_name() const noexcept { return unlink_ ? &unlink_->name() : nullptr; }

 private:
  void release() noexcept;
  std::optional<UnlinkSharedObjectOnDrop> unlink_;
  void* begin_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mc_ring_buffer
