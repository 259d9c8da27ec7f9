// Tagged names from arbitrary text: canonicalizing either refuses the text or gives a name in
// the canonical form, which reads back as the same tags and canonicalizes to itself; the
// reader never fails on any text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <metrics/tagged_name.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const std::string text(velmard::fuzz::as_text(data, size));
  const metrics::TaggedName read(text);
  std::size_t count = 0;
  for (const metrics::Tag& tag : read) {
    FUZZ_CHECK(tag.key.data() >= text.data() && tag.key.data() + tag.key.size() <= text.data() + text.size());
    ++count;
  }
  FUZZ_CHECK(count == read.tag_count());

  const metrics::TagLimits limits{.max_tags = 4, .max_key_length = 8, .max_value_length = 8};
  metrics::TaggedNameBuilder builder(limits);
  const auto canonical = builder.canonicalize(text);
  if (!canonical) return 0;
  const std::string first(*canonical);
  FUZZ_CHECK(metrics::is_canonical_tagged_name(first, limits));
  const auto again = builder.canonicalize(first);
  FUZZ_CHECK(again && *again == first);
  // Built again from its parts, tag by tag, it is the same text.
  const metrics::TaggedName parts(first);
  std::vector<metrics::Tag> tags(parts.begin(), parts.end());
  builder.clear();
  for (const metrics::Tag& tag : tags) builder.add(tag.key, tag.value);
  const auto rebuilt = builder.canonical(parts.name());
  FUZZ_CHECK(rebuilt && *rebuilt == first);
  return 0;
}
