/*
 * Checks how metric names with tags, written as name;key=value, are read, built and merged.
 * Parsing is lenient and keeps the order of the text, while the builder is strict: it sorts by
 * key, keeps the last value given for a key and refuses bad or oversized tags. The tests tie the
 * two sides together by asking whether built names count as canonical, and finish with the merging
 * of constant tags into a metric's own.
 */
#include <metrics/tagged_name.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using metrics::Tag;
using metrics::TagError;
using metrics::TaggedName;
using metrics::TaggedNameBuilder;
using metrics::TagLimits;

std::vector<Tag> tags_of(const TaggedName& name) { return {name.begin(), name.end()}; }

TEST(TaggedName, SplitsTheNameAndItsTagsInOrder) {
  struct Case {
    std::string text;
    std::string name;
    std::vector<Tag> tags;
  };
  // The name ends at the first ";" and a key at the first "=". For "a;;k=v;" the empty segments
  // between and after the separators yield nothing, which leaves one tag, and tag_count() must
  // agree with what iteration gives.
  const Case cases[] = {
      {"db.commits", "db.commits", {}},
      {"", "", {}},
      {"db.lat;region=eu", "db.lat", {{"region", "eu"}}},
      {"db.lat;region=eu;shard=1", "db.lat", {{"region", "eu"}, {"shard", "1"}}},
      {"a;k=v=w", "a", {{"k", "v=w"}}},       // a value may hold "="
      {"a;;k=v;", "a", {{"k", "v"}}},          // empty segments are skipped
      {"a;bare", "a", {{"bare", ""}}},         // not canonical, still read
      {";k=v", "", {{"k", "v"}}},
      {"a;", "a", {}},
  };
  for (const Case& c : cases) {
    const TaggedName parsed(c.text);
    EXPECT_EQ(parsed.text(), c.text);
    EXPECT_EQ(parsed.name(), c.name) << c.text;
    EXPECT_EQ(tags_of(parsed), c.tags) << c.text;
    EXPECT_EQ(parsed.tag_count(), c.tags.size()) << c.text;
    EXPECT_EQ(parsed.has_tags(), !c.tags.empty()) << c.text;
  }
}

TEST(TaggedName, BuildsTheCanonicalFormFromTagsInAnyOrder) {
  struct Case {
    std::vector<Tag> added;
    std::string expected;  // empty: refused with `error`
    TagError error = TagError::BadTag;
  };
  // One value and one key that the default limits must refuse as too long, which is reported apart
  // from a malformed tag.
  const std::string long_value(257, 'v');
  const std::string long_key(129, 'k');
  const Case cases[] = {
      {{}, "m"},
      {{{"shard", "1"}, {"region", "eu"}}, "m;region=eu;shard=1"},
      {{{"b", "2"}, {"a", "1"}, {"c", "3"}}, "m;a=1;b=2;c=3"},
      {{{"region", "default"}, {"region", "eu"}}, "m;region=eu"},  // the later value wins
      {{{"Region", "x"}, {"region", "y"}}, "m;Region=x;region=y"},  // byte order, case kept
      {{{"k", "caf\xC3\xA9"}}, "m;k=caf\xC3\xA9"},
      {{{"k", "a=b"}}, "m;k=a=b"},
      {{{"", "v"}}, "", TagError::BadTag},
      {{{"k", ""}}, "", TagError::BadTag},
      {{{"k;x", "v"}}, "", TagError::BadTag},
      {{{"k=x", "v"}}, "", TagError::BadTag},
      {{{"k!", "v"}}, "", TagError::BadTag},
      {{{"k^", "v"}}, "", TagError::BadTag},
      {{{"k", "v;w"}}, "", TagError::BadTag},
      {{{"k", "~v"}}, "", TagError::BadTag},
      {{{"k", "two words"}}, "", TagError::BadTag},
      {{{"k", "tab\there"}}, "", TagError::BadTag},
      {{{"name", "x"}}, "", TagError::BadTag},  // Graphite's tag for the series name
      {{{"k", long_value}}, "", TagError::TagTooLong},
      {{{long_key, "v"}}, "", TagError::TagTooLong},
  };
  TaggedNameBuilder builder;
  for (const Case& c : cases) {
    // One builder serves all cases, so clear() must drop the tags of the case before; otherwise
    // they would turn up in the next name.
    builder.clear();
    for (const Tag& tag : c.added) builder.add(tag.key, tag.value);
    const auto built = builder.canonical("m");
    // An empty expectation can stand for a refusal because every name built here begins with "m".
    if (c.expected.empty()) {
      ASSERT_FALSE(built) << testing::PrintToString(c.added);
      EXPECT_EQ(built.error(), c.error) << testing::PrintToString(c.added);
    } else {
      ASSERT_TRUE(built) << c.expected;
      EXPECT_EQ(*built, c.expected);
      // The separate check must agree with the builder under the same limits.
      EXPECT_TRUE(metrics::is_canonical_tagged_name(*built, builder.limits())) << c.expected;
    }
  }
}

TEST(TaggedName, BoundsTheNumberOfDistinctKeys) {
  TaggedNameBuilder builder(TagLimits{.max_tags = 2, .max_key_length = 8, .max_value_length = 8});
  builder.add("a", "1");
  builder.add("b", "1");
  builder.add("a", "2");  // the same key again does not count twice
  // Asking for the canonical form does not use up the added tags: it is asked for twice here, and
  // "c" is then added to the same set as the third distinct key.
  ASSERT_TRUE(builder.canonical("m"));
  EXPECT_EQ(*builder.canonical("m"), "m;a=2;b=1");
  builder.add("c", "1");
  ASSERT_FALSE(builder.canonical("m"));
  EXPECT_EQ(builder.canonical("m").error(), TagError::TooManyTags);
  // Far more tags than the bound are refused before any sorting.
  builder.clear();
  // All 10000 share one key and would collapse to a single tag, yet they are refused: the number
  // of additions is bounded too, not just that of distinct keys.
  for (int i = 0; i < 10000; ++i) builder.add("k", "v");
  EXPECT_EQ(builder.canonical("m").error(), TagError::TooManyTags);
  // A name holding ";" cannot be given tags: it would read back as other tags.
  builder.clear();
  EXPECT_EQ(builder.canonical("m;x=1").error(), TagError::BadTag);
}

// An already canonical name must come back as the caller's own text; anything else is rewritten or
// refused. Unlike the lenient parser, this refuses a tag without a value, though it still drops
// empty segments: "m;;a=1" becomes "m;a=1".
TEST(TaggedName, CanonicalizesGraphiteTaggedNames) {
  struct Case {
    std::string text;
    std::string expected;  // empty: refused with `error`
    bool unchanged = false;  // the same text comes back, not a copy
    TagError error = TagError::BadTag;
  };
  const Case cases[] = {
      {"db.commits", "db.commits", true},
      {"m;a=1;b=2", "m;a=1;b=2", true},
      {"m;b=2;a=1", "m;a=1;b=2"},
      {"m;a=1;a=2", "m;a=2"},
      {"m;a=1;", "m;a=1"},
      {"m;;a=1", "m;a=1"},
      {"m;", "m"},
      {"m;a", "", false, TagError::BadTag},
      {"m;a=", "", false, TagError::BadTag},
      {"m;=1", "", false, TagError::BadTag},
      {"m;name=x", "", false, TagError::BadTag},
      {"m;a=1;b=2;c=3;d=4", "", false, TagError::TooManyTags},
  };
  // There is no clear() between the cases, so tags of one name must not carry over into the next.
  // With at most three tags, the case with four is refused.
  TaggedNameBuilder builder(TagLimits{.max_tags = 3, .max_key_length = 16, .max_value_length = 16});
  for (const Case& c : cases) {
    const auto canonical = builder.canonicalize(c.text);
    if (c.expected.empty()) {
      ASSERT_FALSE(canonical) << c.text;
      EXPECT_EQ(canonical.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(canonical) << c.text;
    EXPECT_EQ(*canonical, c.expected) << c.text;
    // Both address and size are compared: "m;a=1;" becomes "m;a=1", which could begin at the same
    // address and still be a different text.
    EXPECT_EQ(canonical->data() == c.text.data() && canonical->size() == c.text.size(), c.unchanged) << c.text;
    EXPECT_EQ(metrics::is_canonical_tagged_name(c.text, builder.limits()), c.unchanged) << c.text;
  }
}

TEST(TaggedName, ConfiguredTagsGiveWayToTheMetricsOwn) {
  TaggedNameBuilder builder;
  builder.add("host", "db1");    // configured
  builder.add("region", "all");  // configured
  // The metric's tags are added after the configured ones, and the later value wins, so region=eu
  // replaces region=all. Calling this before the configured tags are added would turn that
  // precedence round. The bare name comes back for the canonical() call.
  const auto name = builder.add_tags_of("m;region=eu;az=b");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "m");
  EXPECT_EQ(*builder.canonical(*name), "m;az=b;host=db1;region=eu");
}

// Both inputs are in key order in every case, and the visits must come out as one ordered
// sequence. For "m;a=1;z=2" with host=db1 the order is a, host, z. When both sides have a key, as
// with host=app7 against host=db1, it is visited once, with the metric's value.
TEST(TaggedName, MergesConstantTagsInKeyOrderWithTheMetricsOwnFirst) {
  struct Case {
    std::string name;
    std::vector<metrics::OwnedTag> constant;
    std::vector<Tag> expected;
  };
  const Case cases[] = {
      {"m", {}, {}},
      {"m", {{"host", "db1"}, {"job", "velmard"}}, {{"host", "db1"}, {"job", "velmard"}}},
      {"m;region=eu", {}, {{"region", "eu"}}},
      {"m;a=1;z=2", {{"host", "db1"}}, {{"a", "1"}, {"host", "db1"}, {"z", "2"}}},
      {"m;host=app7", {{"host", "db1"}, {"job", "x"}}, {{"host", "app7"}, {"job", "x"}}},
      {"m;job=y;zone=b", {{"host", "db1"}, {"job", "x"}}, {{"host", "db1"}, {"job", "y"}, {"zone", "b"}}},
      {"m;a=1", {{"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
  };
  for (const Case& c : cases) {
    std::vector<Tag> seen;
    // Collecting the visits in a vector checks their order and number as well as their values, so
    // a key reported twice would fail.
    metrics::for_each_tag(TaggedName(c.name), c.constant, [&](const Tag& tag) { seen.push_back(tag); });
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

}  // namespace
