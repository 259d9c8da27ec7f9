/*
 * Splits metric names that carry tags and rebuilds them in canonical form. Reading works on views
 * alone: the text is cut at each ";" and a segment at its first "=". Building takes the added tags
 * through check_tag and sort_and_merge and then spells them out in text_. canonicalize rebuilds
 * only when is_canonical_tagged_name refuses, so that check must accept nothing that canonical()
 * would spell differently.
 */
#include "tagged_name.h"

namespace metrics {
namespace {

constexpr char kTagSeparator = ';';
constexpr char kValueSeparator = '=';
// Insertion sort keeps equal keys in the order they were added (so the later one wins) and
// needs no memory, but is quadratic: inputs far over the bound are refused before sorting.
constexpr std::size_t kSortSlack = 8;

bool plain_byte(char c) noexcept {
  // Without the cast, UTF-8 bytes (0x80 and up) would be negative where char is signed and fail
  // the test.
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7f;
}

bool all_plain(std::string_view text) noexcept {
  for (const char c : text) {
    if (!plain_byte(c)) return false;
  }
  return true;
}

// One "k=v" of the tags text: the key runs to the first "=" (keys never hold one).
Tag split_tag(std::string_view segment) noexcept {
  const std::size_t eq = segment.find(kValueSeparator);
  // A segment without "=" becomes a key with an empty value; "k=a=b" gives key "k" and value
  // "a=b".
  if (eq == std::string_view::npos) return Tag{segment, {}};
  return Tag{segment.substr(0, eq), segment.substr(eq + 1)};
}

std::string_view next_segment(std::string_view& rest) noexcept {
  const std::size_t end = rest.find(kTagSeparator);
  // With no separator left, end is npos: substr takes the whole rest and rest becomes empty, which
  // ends the callers' loops.
  const std::string_view segment = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return segment;
}

Result<void, TagError> check_tag(const Tag& tag, const TagLimits& limits) noexcept {
  if (!valid_tag(tag.key, tag.value)) return Err(TagError::BadTag);
  if (tag.key.size() > limits.max_key_length || tag.value.size() > limits.max_value_length) {
    return Err(TagError::TagTooLong);
  }
  return {};
}

}  // namespace

void TaggedName::Iterator::load() noexcept {
  while (!rest_.empty()) {
    const std::string_view segment = next_segment(rest_);
    if (segment.empty()) continue;
    tag_ = split_tag(segment);
    return;
  }
  done_ = true;
  tag_ = Tag{};
}

TaggedName::TaggedName(std::string_view text) noexcept : text_(text), name_(text) {
  if (const std::size_t semicolon = text.find(kTagSeparator); semicolon != std::string_view::npos) {
    name_ = text.substr(0, semicolon);
    tags_ = text.substr(semicolon + 1);
  }
}

std::size_t TaggedName::tag_count() const noexcept {
  std::size_t count = 0;
  for (auto it = begin(); it != end(); ++it) ++count;
  return count;
}

std::string_view describe(TagError error) noexcept {
  switch (error) {
    case TagError::BadTag: return "tag cannot be carried (empty, white space, or a character Graphite's tags refuse)";
    case TagError::TooManyTags: return "too many tags";
    case TagError::TagTooLong: return "tag key or value too long";
  }
  return "bad tag";
}

bool valid_tag(std::string_view key, std::string_view value) noexcept {
  // Refusing empty values here is what allows value.front() below.
  if (key.empty() || value.empty() || key == "name") return false;
  if (!all_plain(key) || !all_plain(value)) return false;
  if (key.find_first_of(";!^=") != std::string_view::npos) return false;
  return value.find(kTagSeparator) == std::string_view::npos && value.front() != '~';
}

Result<std::string_view, TagError> TaggedNameBuilder::add_tags_of(std::string_view tagged_name) {
  const TaggedName parts(tagged_name);
  std::string_view rest = parts.tags_text();
  while (!rest.empty()) {
    const std::string_view segment = next_segment(rest);
    if (segment.empty()) continue;
    // TaggedName's iterator tolerates a bare key, the builder does not. Tags before it stay added:
    // "a=1;b" returns BadTag with a=1 still in tags_.
    if (segment.find(kValueSeparator) == std::string_view::npos) return Err(TagError::BadTag);
    const Tag tag = split_tag(segment);
    add(tag.key, tag.value);
  }
  return parts.name();
}

bool TaggedNameBuilder::sort_and_merge() {
  // Counts entries before merging: with 16 tags allowed, 40 are sorted and 41 refused, even if
  // duplicates would have brought them under the limit.
  if (tags_.size() > limits_.max_tags * 2 + kSortSlack) return false;
  for (std::size_t i = 1; i < tags_.size(); ++i) {
    const Tag moving = tags_[i];
    std::size_t j = i;
    for (; j > 0 && moving.key < tags_[j - 1].key; --j) tags_[j] = tags_[j - 1];
    tags_[j] = moving;
  }
  // Compacts in place; kept never passes the element being read. Sorted a=1, b=2, b=3 becomes a=1,
  // b=3.
  std::size_t kept = 0;
  for (const Tag& tag : tags_) {
    if (kept > 0 && tags_[kept - 1].key == tag.key) {
      tags_[kept - 1].value = tag.value;
    } else {
      tags_[kept++] = tag;
    }
  }
  tags_.resize(kept);
  return kept <= limits_.max_tags;
}

Result<std::string_view, TagError> TaggedNameBuilder::canonical(std::string_view name) {
  if (name.find(kTagSeparator) != std::string_view::npos) return Err(TagError::BadTag);
  // Without tags the result views the caller's text, not text_.
  if (tags_.empty()) return name;
  for (const Tag& tag : tags_) {
    if (auto checked = check_tag(tag, limits_); !checked) return Err(checked.error());
  }
  if (!sort_and_merge()) return Err(TagError::TooManyTags);
  // tags_ is still read while text_ is overwritten, so the added views must not point into an
  // earlier result.
  text_.assign(name);
  for (const Tag& tag : tags_) {
    text_ += kTagSeparator;
    text_ += tag.key;
    text_ += kValueSeparator;
    text_ += tag.value;
  }
  return std::string_view(text_);
}

Result<std::string_view, TagError> TaggedNameBuilder::canonicalize(std::string_view tagged_name) {
  if (is_canonical_tagged_name(tagged_name, limits_)) return tagged_name;
  // From here "m;b=2;a=1;b=3" becomes "m;a=1;b=3", and "m;" becomes "m".
  clear();
  auto name = add_tags_of(tagged_name);
  if (!name) return name;
  return canonical(*name);
}

bool is_canonical_tagged_name(std::string_view text, const TagLimits& limits) noexcept {
  const TaggedName parts(text);
  // Without tags, only a trailing ";" can make the lengths differ, so "name;" is refused.
  if (!parts.has_tags()) return parts.text().size() == parts.name().size();
  std::string_view rest = parts.tags_text();
  std::string_view previous_key;
  std::size_t count = 0;
  // Runs once more after a final ";" so that the empty segment is seen and refused; a loop on
  // !rest.empty() would miss it in "name;a=1;".
  for (bool more = true; more;) {
    const std::size_t end = rest.find(kTagSeparator);
    more = end != std::string_view::npos;
    const std::string_view segment = rest.substr(0, end);
    if (more) rest.remove_prefix(end + 1);
    if (segment.find(kValueSeparator) == std::string_view::npos) return false;
    const Tag tag = split_tag(segment);
    if (!check_tag(tag, limits)) return false;
    // The <= refuses a repeated key as well as one out of order.
    if (count > 0 && tag.key <= previous_key) return false;
    if (++count > limits.max_tags) return false;
    previous_key = tag.key;
  }
  return true;
}

}  // namespace metrics
