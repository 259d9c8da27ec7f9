/*
 * Gives back what a queue mapping holds: first the mapped memory, then, if a guard is held, the
 * object's name. Moves hand over both duties and leave the source with nothing to release, so a
 * chain of moves still ends in one munmap and one unlink.
 */
#include "mmapped_memory.h"

#include <sys/mman.h>

#include <utility>

#include <metrics/log.h>

namespace ipc_spsc::unlink_guard {

// The removal of a queue object, logged under the target of the drop guards.
void unlink_shared_object(const std::string& name) noexcept {
  SPDLOG_TRACE("Unlinking shared memory object at {}", name);
  ::shm_unlink(name.c_str());  // a failure leaves nothing to do
}

}  // namespace ipc_spsc::unlink_guard

namespace mc_ring_buffer {

UnlinkSharedObjectOnDrop::UnlinkSharedObjectOnDrop(UnlinkSharedObjectOnDrop&& other) noexcept
    : name_(std::move(other.name_)), armed_(std::exchange(other.armed_, false)) {}

UnlinkSharedObjectOnDrop& UnlinkSharedObjectOnDrop::operator=(UnlinkSharedObjectOnDrop&& other) noexcept {
  // Without this test a self-move would unlink the name it is meant to keep.
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

void UnlinkSharedObjectOnDrop::release() noexcept {
  if (!armed_) return;
  armed_ = false;
  ipc_spsc::unlink_guard::unlink_shared_object(name_);
}

// A moved-from optional stays engaged, so it is exchanged for nullopt; otherwise unlink_name()
// would still return a name for the emptied source.
MmappedMemory::MmappedMemory(MmappedMemory&& other) noexcept
    : unlink_(std::exchange(other.unlink_, std::nullopt)),
      begin_(std::exchange(other.begin_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MmappedMemory& MmappedMemory::operator=(MmappedMemory&& other) noexcept {
  if (this != &other) {
    release();
    unlink_ = std::exchange(other.unlink_, std::nullopt);
    begin_ = std::exchange(other.begin_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MmappedMemory::release() noexcept {
  if (begin_ != nullptr) ::munmap(begin_, size_);  // a failure leaves nothing to do
  begin_ = nullptr;
  size_ = 0;
  unlink_.reset();
}

}  // namespace mc_ring_buffer
