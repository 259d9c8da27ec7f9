/*
 * Builds and frees the one block behind a name. A SharedName points at the Block, past any
 * holder's words, so make, holder_words and destroy must all use the same offset.
 */
#include "shared_name.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "name_arena.h"

namespace metrics {
namespace {
// The holder's words sit right before the block, which they leave aligned.
constexpr std::size_t kWordsBytes = sizeof(HolderWords);
static_assert(kWordsBytes % alignof(std::uint64_t) == 0, "the block after the words stays aligned");
}  // namespace

SharedName SharedName::make(std::string_view text, bool holder_words) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("metric name too long");
  const std::size_t prefix = holder_words ? kWordsBytes : 0;
  // For a holder's name of 35 bytes this is 16 + 12 + 35 = 63 bytes, which the arena rounds to 64.
  char* memory = static_cast<char*>(name_arena::allocate(prefix + sizeof(Block) + text.size()));
  if (holder_words) new (memory) HolderWords{};
  // The count starts at one for the SharedName returned, whose constructor does not retain.
  auto* block = new (memory + prefix) Block{{1}, static_cast<std::uint32_t>(text.size()), holder_words, 0};
  if (!text.empty()) std::memcpy(block->text(), text.data(), text.size());
  return SharedName(block);
}

HolderWords* SharedName::holder_words() const noexcept {
  if (block_ == nullptr || !block_->has_holder_words) return nullptr;
  return std::launder(reinterpret_cast<HolderWords*>(reinterpret_cast<char*>(block_) - kWordsBytes));
}

void SharedName::destroy(Block* block) noexcept {
  char* memory = reinterpret_cast<char*>(block);
  // Must equal the size make asked for, since the arena picks the size class from it.
  std::size_t bytes = sizeof(Block) + block->size;
  if (block->has_holder_words) {
    memory -= kWordsBytes;
    bytes += kWordsBytes;
  }
  block->~Block();
  name_arena::deallocate(memory, bytes);
}

}  // namespace metrics
