#pragma once
// Tagged metric names. A metric's tags travel inside its name, in one canonical text that
// serves as the key of the aggregator's tables and of every snapshot:
//
//   name;k1=v1;k2=v2        keys sorted (byte order), each key once, no ";" without a tag
//
// TaggedName reads that text back as the bare name and its (key, value) tags, in order,
// without allocating: every backend that renders tags as data (labels, attributes, Graphite's
// tagged series) splits the snapshot's name with it. TaggedNameBuilder makes the canonical
// text from a name and tags in any order, checks every tag and the bounds, and is the only
// place that spells the form out.
//
// TaggedName is a view over the caller's text; a builder is owned by one thread and reuses
// its buffers (no allocation once warm). Hot path: TaggedName iteration (per metric rendered),
// TaggedNameBuilder::canonical (per new name).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/result.h>

namespace metrics {

struct Tag {
  std::string_view key;
  std::string_view value;

  friend bool operator==(const Tag&, const Tag&) = default;
};

// A tag that owns its text: the tags of the configuration (the collector's `tags`, each
// backend's `constant_tags`), kept sorted by key, each key once.
struct OwnedTag {
  std::string key;
  std::string value;

  Tag view() const noexcept { return Tag{key, value}; }
  friend bool operator==(const OwnedTag&, const OwnedTag&) = default;
};

// The canonical tagged name seen as its parts. Valid as long as the text it was made from.
// Text that is not canonical is still split the same way (at ";" and the first "=" of each
// tag), so a reader never fails; only the builder decides what is canonical.
class TaggedName {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Tag;
    using difference_type = std::ptrdiff_t;
    using pointer = const Tag*;
    using reference = const Tag&;

    Iterator() = default;
    const Tag& operator*() const noexcept { return tag_; }
    const Tag* operator->() const noexcept { return &tag_; }
    Iterator& operator++() noexcept {
      load();
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      load();
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.done_ == b.done_ && (a.done_ || a.tag_.key.data() == b.tag_.key.data());
    }

   private:
    friend class TaggedName;
    explicit Iterator(std::string_view tags) noexcept : rest_(tags), done_(false) { load(); }
    void load() noexcept;

    std::string_view rest_;
    Tag tag_;
    bool done_ = true;
  };

  constexpr TaggedName() noexcept = default;
  explicit TaggedName(std::string_view text) noexcept;

  // The whole text, as given.
  std::string_view text() const noexcept { return text_; }
  // The name without its tags ("name" of "name;k=v").
  std::string_view name() const noexcept { return name_; }
  // The tags as written, without the leading ";" ("k=v" of "name;k=v"); empty without tags.
  std::string_view tags_text() const noexcept { return tags_; }
  bool has_tags() const noexcept { return !tags_.empty(); }
  std::size_t tag_count() const noexcept;

  Iterator begin() const noexcept { return tags_.empty() ? Iterator() : Iterator(tags_); }
  Iterator end() const noexcept { return Iterator(); }

 private:
  std::string_view text_;
  std::string_view name_;
  std::string_view tags_;
};

// The bounds on the tags of one metric (the aggregation section's keys of the same names).
struct TagLimits {
  std::size_t max_tags = 16;
  std::size_t max_key_length = 128;
  std::size_t max_value_length = 256;

  friend bool operator==(const TagLimits&, const TagLimits&) = default;
};

enum class TagError : std::uint8_t {
  BadTag,       // a key or value the canonical form cannot carry (see valid_tag)
  TooManyTags,  // more distinct keys than max_tags
  TagTooLong,   // a key over max_key_length or a value over max_value_length bytes
};

// A few words for the log ("too many tags").
std::string_view describe(TagError error) noexcept;

// Whether a tag can be carried: a key and a value, neither empty, without spaces or control
// characters (a Graphite plaintext line is split on white space), a key without any of
// ";!^=" and not "name" (Graphite's own tag for the series name), a value without ";" that
// does not start with "~" (Graphite's tag syntax). UTF-8 is the caller's check, on the
// whole name.
bool valid_tag(std::string_view key, std::string_view value) noexcept;

// Builds canonical tagged names. Tags are added in any order; when a key is added twice the
// later value wins, so a caller adds defaults (configured tags) first and the metric's own
// tags after them. Owned by one thread; what canonical() returns stays valid until the next
// call on the builder.
class TaggedNameBuilder {
 public:
  explicit TaggedNameBuilder(TagLimits limits = {}) : limits_(limits) {}

  const TagLimits& limits() const noexcept { return limits_; }

  // Forgets the tags added so far.
  void clear() noexcept { tags_.clear(); }
  // Adds one tag (checked by canonical()). The views must outlive the next canonical().
  void add(std::string_view key, std::string_view value) { tags_.push_back(Tag{key, value}); }
  void add(std::span<const OwnedTag> tags) {
    for (const OwnedTag& tag : tags) add(tag.key, tag.value);
  }
  // Adds the tags of a name in Graphite's tagged form ("name;k=v;...", in any order) and
  // returns its bare name. A tag without "=" is BadTag; empty segments (";;") are skipped.
  Result<std::string_view, TagError> add_tags_of(std::string_view tagged_name);

  // The canonical text of `name` with the tags added since clear(): `name` itself when no
  // tag was added. Checks every tag and the bounds; does not clear.
  Result<std::string_view, TagError> canonical(std::string_view name);

  // The canonical form of a name that may carry tags in Graphite's form: the text itself
  // when it already is canonical (no copy), or the canonical text built here. Clears first.
  Result<std::string_view, TagError> canonicalize(std::string_view tagged_name);

 private:
  // Sorts tags_ by key, keeping the last of equal keys; false when over the bound.
  bool sort_and_merge();

  TagLimits limits_;
  std::vector<Tag> tags_;
  std::string text_;
};

// Whether `text` is already in the canonical form with valid tags within `limits`.
bool is_canonical_tagged_name(std::string_view text, const TagLimits& limits) noexcept;

// Calls on_tag(const Tag&) for the tags of `name` together with `constant` (sorted by key,
// each key once, as configured tags are), in key order: a key in both gives the metric's own
// value, so a backend's constant tags never overwrite what a metric says of itself. Expects
// `name` canonical (sorted keys). No allocation. Hot path: once per metric rendered.
template <class OnTag>
void for_each_tag(const TaggedName& name, std::span<const OwnedTag> constant, OnTag&& on_tag) {
  auto own = name.begin();
  const auto own_end = name.end();
  auto fixed = constant.begin();
  while (own != own_end || fixed != constant.end()) {
    if (fixed == constant.end() || (own != own_end && own->key <= std::string_view(fixed->key))) {
      if (fixed != constant.end() && own->key == std::string_view(fixed->key)) ++fixed;
      on_tag(*own);
      ++own;
    } else {
      on_tag(fixed->view());
      ++fixed;
    }
  }
}

}  // namespace metrics
