#include "names_holder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "metric.h"
#include "utf8.h"

namespace metrics {
namespace {

}  // namespace

MetricNamesHolder::MetricNamesHolder() : names_(16, SeededHash{static_cast<std::size_t>(process_hash_seed())}) {}

MetricNamesHolder::Key::Key(SharedName n, bool utf8) noexcept : name(std::move(n)), mark(utf8 ? 0 : kNotUtf8) {
  if (name->size() <= kHeadBytes) short_length = static_cast<std::uint8_t>(name->size());
  std::memcpy(head, name->data(), std::min(name->size(), kHeadBytes));
}

SharedName MetricNamesHolder::intern(std::string_view name) { return intern_hashed(name).name; }

HashedName MetricNamesHolder::intern_hashed(std::string_view name) { return intern_tagged(name).name; }

MetricNamesHolder::Tagged MetricNamesHolder::intern_tagged(std::string_view name) {
  if (const auto it = names_.find(name); it != names_.end()) return tagged(*it);
  return insert(name, is_valid_utf8(name));
}

std::optional<MetricNamesHolder::Tagged> MetricNamesHolder::insert_if_utf8(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  return insert(name, true);
}

MetricNamesHolder::Tagged MetricNamesHolder::insert(std::string_view name, bool valid_utf8) {
  const auto [it, inserted] = names_.emplace(Key(make_shared_name(name), valid_utf8), Known{SharedNameHash{}(name), 0, 0});
  return tagged(*it);
}

std::size_t MetricNamesHolder::sweep() {
  // Only the owning thread copies names out of the holder, so a count of one cannot grow
  // while the sweep looks at it.
  const auto removed = static_cast<std::size_t>(
      boost::unordered::erase_if(names_, [](const auto& entry) { return entry.first.name.use_count() == 1; }));
  if (removed != 0 && names_.size() < names_.max_load() / 4) names_.rehash(names_.size());
  return removed;
}

}  // namespace metrics
