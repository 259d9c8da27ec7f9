/*
 * Every intern call hashes the text once into a Probe and narrows the same find-or-insert result.
 * intern copies the reference, while the others hand out references into the table, which a later
 * insert or sweep can invalidate.
 */
#include "names_holder.h"

#include "utf8.h"

namespace metrics {

SharedName MetricNamesHolder::intern(std::string_view name) { return intern_hashed(name).name; }

HashedName MetricNamesHolder::intern_hashed(std::string_view name) { return intern_tagged(name).name; }

MetricNamesHolder::Tagged MetricNamesHolder::intern_tagged(std::string_view name) {
  const Probe probe{name, SharedNameHash{}(name)};
  if (const auto it = names_.find(probe); it != names_.end()) return tagged(*it, probe.hash);
  return insert(probe, is_valid_utf8(name));
}

std::optional<MetricNamesHolder::Tagged> MetricNamesHolder::insert_if_utf8(const Probe& probe) {
  if (!is_valid_utf8(probe.text)) return std::nullopt;
  return insert(probe, true);
}

MetricNamesHolder::Tagged MetricNamesHolder::insert(const Probe& probe, bool valid_utf8) {
  SharedName name = SharedName::make(probe.text, true);
  // The verdict stays in the name's block, so intern_tagged_if_utf8 can reject a later hit without
  // scanning the text again.
  if (!valid_utf8) *name.holder_mark() = kNotUtf8;
  const auto it = names_.insert(std::move(name)).first;
  return tagged(*it, probe.hash);
}

std::size_t MetricNamesHolder::sweep() {
  // Only the owning thread copies names out of the holder, so a count of one cannot grow
  // while the sweep looks at it.
  const auto removed =
      static_cast<std::size_t>(boost::unordered::erase_if(names_, [](const SharedName& name) { return name.use_count() == 1; }));
  // Erasing leaves the slot array at its size: with a max load of 1000, 249 names left shrink it
  // and 250 do not.
  if (removed != 0 && names_.size() < names_.max_load() / 4) names_.rehash(names_.size());
  return removed;
}

}  // namespace metrics
