// The name registry: naming rule, replacement rules of start-up and of registrations, the
// debug messages, dump and length, and lookups racing with registrations.
#include <metrics_collector/metrics_map.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <metrics/rate_limited_log.h>
#include <log_capture.h>

namespace metrics_collector {
namespace {

using metrics::MetricId;

std::string name_of(const SharedMetricsMap& map, MetricId id) {
  auto name = map.metric_name(id);
  return name ? std::string(**name) : std::string("<none>");
}

// The prefix and name are joined with a dot without looking at how the prefix ends, hence "p."
// gives "p..a". An empty prefix adds no dot.
TEST(MetricsMapBuilderTest, NamingRuleForEachPrefix) {
  struct Case {
    const char* prefix;
    const char* stored;
  };
  const Case cases[] = {{"", "a"}, {"p", "p.a"}, {"p.", "p..a"}, {"db1", "db1.a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto map = SharedMetricsMap::builder(c.prefix).add_names({"a"}).build();
    EXPECT_EQ(map.length(), 1u);
    // The id is hashed from the stored text, prefix included, so callers must look up "p.a" and
    // not "a".
    EXPECT_EQ(name_of(map, MetricId::from_name(c.stored)), c.stored);
    // Without a prefix, "a" is itself the stored name, so the miss expected below would not hold.
    if (std::string(c.prefix).empty()) continue;
    EXPECT_EQ(map.metric_name(MetricId::from_name("a")), std::nullopt);
  }
}

TEST(MetricsMapBuilderTest, LaterNamesWinAndStoredNamesKeepTheirText) {
  // Names of 17 bytes or more that differ only in their last byte share one id.
  const std::vector<std::string> names = {"tevik_cache.b1.10", "tevik_cache.b1.11"};
  // The rest of the test depends on this collision: without a shared id, both names would be kept
  // and the length would be 4.
  ASSERT_EQ(MetricId::from_name(names[0]), MetricId::from_name(names[1]));
  // Stored names already carry their prefix. Had the builder added it again, this entry would be
  // found as "p.p.cached".
  const std::set<std::string> stored = {"p.cached"};
  const auto map = SharedMetricsMap::builder("p")
                       .add_names(std::vector<std::string_view>{"x"})
                       .add_names(names)
                       .add_stored_names(stored)
                       .build();
  // Four names went in, but the colliding pair fills one entry: "p.x", "p.tevik_cache.b1.11" and
  // "p.cached".
  EXPECT_EQ(map.length(), 3u);
  // Asking with the first name returns the text of the second, which shows that the later one
  // replaced it.
  EXPECT_EQ(name_of(map, MetricId::from_name("p.tevik_cache.b1.10")), "p.tevik_cache.b1.11");
  EXPECT_EQ(name_of(map, MetricId::from_name("p.cached")), "p.cached");
  EXPECT_EQ(name_of(map, MetricId::from_name("p.x")), "p.x");
}

TEST(MetricsMapTest, ConfiguredTagsJoinEveryNameTheNamesOwnWinning) {
  const std::vector<metrics::OwnedTag> tags{{"host", "db1"}, {"region", "all"}};
  const auto map = SharedMetricsMap::builder("p", tags).add_names({"known"}).build();
  // Ids come from the name without the tags; the stored name is canonical.
  EXPECT_EQ(name_of(map, MetricId::from_name("p.known")), "p.known;host=db1;region=all");
  struct Case {
    const char* registered;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {
      {"db.x", "p.db.x;host=db1;region=all"},
      {"db.y;region=eu", "p.db.y;host=db1;region=eu"},
      {"db.z;zone=b;az=1", "p.db.z;az=1;host=db1;region=all;zone=b"},
      {"db.bad;novalue", nullptr},
      {"db.bad;k=two words", nullptr},
  };
  std::uint64_t id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    const MetricId next{++id};
    EXPECT_EQ(map.register_metric(next, c.registered), c.stored != nullptr);
    EXPECT_EQ(name_of(map, next), c.stored != nullptr ? c.stored : "<none>");
  }
  // Without configured tags a name in Graphite's form is made canonical all the same.
  const SharedMetricsMap plain;
  EXPECT_TRUE(plain.register_metric(MetricId{7}, "db.q;shard=2;region=eu"));
  EXPECT_EQ(name_of(plain, MetricId{7}), "db.q;region=eu;shard=2");
}

// A second name under the same id is a collision: counted and warned about with both names,
// whatever the prefix; the same name again is none.
TEST(MetricsMapTest, RegisteringTwice) {
  struct Case {
    const char* prefix;
    const char* kept;
  };
  const Case cases[] = {{"", "y"}, {"p", "p.x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    metrics::RateLimitedLog::forget_all();
    velmard_test::LogCapture log;
    const auto map = SharedMetricsMap::builder(c.prefix).build();
    ID_COLLISIONS.store(0);
    map.register_metric(MetricId{7}, "x");
    map.register_metric(MetricId{7}, "x");
    EXPECT_EQ(ID_COLLISIONS.load(), 0u) << "the same name again";
    map.register_metric(MetricId{7}, "y");
    EXPECT_EQ(ID_COLLISIONS.exchange(0), 1u);
    EXPECT_EQ(name_of(map, MetricId{7}), c.kept);
    EXPECT_EQ(map.length(), 1u);
    const std::string p = std::string(c.prefix).empty() ? "" : "p.";
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Registering #7: " + p + "x",
                                  "Metric id #7 of \"" + p + "x\" is registered again for \"" + p +
                                      "y\": the two names share one id and their records count as one metric"}));
  }
}

// Two real names of 17 bytes that differ in their last byte only share one id.
TEST(MetricsMapTest, NamesThatShareAnIdAreCountedAsACollision) {
  const SharedMetricsMap map;
  const MetricId id = MetricId::from_name("db.queries.reads1");
  ASSERT_EQ(id, MetricId::from_name("db.queries.reads2"));
  ID_COLLISIONS.store(0);
  map.register_metric(id, "db.queries.reads1");
  map.register_metric(id, "db.queries.reads2");
  EXPECT_EQ(ID_COLLISIONS.exchange(0), 1u);
}

TEST(MetricsMapTest, RegistrationWithPrefixLeavesStartUpNamesAlone) {
  metrics::RateLimitedLog::forget_all();
  const auto map = SharedMetricsMap::builder("p").add_names({"a"}).build();
  const MetricId id = MetricId::from_name("p.a");
  velmard_test::LogCapture log;
  ID_COLLISIONS.store(0);
  map.register_metric(id, "other");
  EXPECT_EQ(name_of(map, id), "p.a");
  EXPECT_EQ(ID_COLLISIONS.exchange(0), 1u) << "p.other under the id of p.a";
  EXPECT_EQ(log.count("the two names share one id"), 1u);
}

TEST(MetricsMapTest, IdsAreWrittenInDecimalAndZeroIsAnId) {
  velmard_test::LogCapture log;
  const SharedMetricsMap map;
  // This is the largest 64-bit unsigned value; printed as a signed number it would read -1.
  map.register_metric(MetricId{18446744073709551615ULL}, "max");
  // Id 0 has to work like any other id, so the table can't treat it as the mark of an unused slot.
  map.register_metric(MetricId{0}, "zero");
  EXPECT_EQ(name_of(map, MetricId{0}), "zero");
  EXPECT_EQ(name_of(map, MetricId{18446744073709551615ULL}), "max");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Registering #18446744073709551615: max", "Registering #0: zero"}));
  EXPECT_EQ(map.length(), 2u);
}

TEST(MetricsMapTest, CopiesShareTheTableAndNamesAreShared) {
  const SharedMetricsMap map;
  const SharedMetricsMap copy = map;  // NOLINT: the copy is the point
  // Registering through the copy and reading through the original proves that both use one table.
  copy.register_metric(MetricId{1}, "a");
  auto first = map.metric_name(MetricId{1});
  auto second = map.metric_name(MetricId{1});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());  // one string, two references
  EXPECT_EQ(map.lookup(MetricId{1}).text(), "a");
  // An id that was never registered gives a NameRef that tests false.
  EXPECT_FALSE(map.lookup(MetricId{2}));
}

TEST(MetricsMapTest, DumpAndLength) {
  const SharedMetricsMap empty;
  EXPECT_TRUE(empty.dump().empty());
  EXPECT_EQ(empty.length(), 0u);

  const auto map = SharedMetricsMap::builder("").add_names({"b", "a"}).build();
  map.register_metric(MetricId{1}, "a");  // same text under another id collapses
  map.register_metric(MetricId{2}, "c");
  EXPECT_EQ(map.length(), 4u);
  std::vector<std::string> texts;
  for (const auto& name : map.dump()) texts.emplace_back(*name);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
}

// A name that was replaced stays readable through the handle taken before.
TEST(MetricsMapTest, ReplacedNamesStayValid) {
  const SharedMetricsMap map;
  map.register_metric(MetricId{5}, "old");
  // The handle is taken before the replacement and has to keep the old string alive by itself.
  const NameRef before = map.lookup(MetricId{5});
  map.register_metric(MetricId{5}, "new");
  EXPECT_EQ(before.text(), "old");
  EXPECT_EQ(map.lookup(MetricId{5}).text(), "new");
}

// The bound counts every string the table keeps: known names, replaced ones, registrations.
TEST(MetricsMapTest, RegistrationsBeyondTheBoundAreRefusedWithAWarning) {
  velmard_test::LogCapture log;
  auto map = SharedMetricsMap::builder("").add_names({"known"}).build();
  map.set_max_names(3);
  EXPECT_TRUE(map.register_metric(MetricId{1}, "a"));
  EXPECT_TRUE(map.register_metric(MetricId{1}, "b")) << "a replacement keeps the old string: 3 held";
  EXPECT_FALSE(map.register_metric(MetricId{2}, "c")) << "a new id";
  EXPECT_FALSE(map.register_metric(MetricId{1}, "d")) << "another replacement";
  EXPECT_TRUE(map.register_metric(MetricId{1}, "b")) << "the text it holds stores nothing";
  EXPECT_EQ(name_of(map, MetricId{1}), "b");
  EXPECT_EQ(name_of(map, MetricId{2}), "<none>");
  EXPECT_EQ(log.count("Refused to register the metric name c: the registry holds its most names (3, "
                      "collection.max_registered_names)"),
            1u);
}

// Readers resolve while a writer registers enough names to grow the table several times:
// a reader sees either nothing or the right name, and everything once registered.
TEST(MetricsMapTest, LookupsRaceWithRegistrationsSafely) {
  constexpr std::uint64_t kNames = 20000;
  const SharedMetricsMap map;
  std::vector<std::string> texts;
  // The texts are complete before a reader starts and don't change afterwards, so the threads can
  // index them without a lock.
  for (std::uint64_t i = 0; i < kNames; ++i) texts.push_back(fmt::format("n{}", i));
  std::atomic<std::uint64_t> registered{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t probe = static_cast<std::uint64_t>(r);
      while (registered.load(std::memory_order_acquire) < kNames) {
        // The acquire load pairs with the writer's release store: a reader that sees the value n
        // also sees the first n registrations.
        const std::uint64_t known = registered.load(std::memory_order_acquire);
        // A linear congruential step picks the next probe. Unsigned wrap-around is intended, and
        // each reader starts from its own number, so their sequences differ.
        probe = (probe * 6364136223846793005ULL + 1442695040888963407ULL);
        // The remainder keeps the index among registered names: with 5 known, it lies in 0 to 4.
        // At 0 the lookup still runs, racing with the first registration, but its result is not
        // judged.
        const std::uint64_t i = known == 0 ? 0 : probe % known;
        // Spread ids over the table (the slot of an id is its low bits).
        const NameRef name = map.lookup(MetricId{(i + 1) * 0x9E3779B97F4A7C15ULL});
        // The count was read before the lookup, so a name below it must be found; a miss is as
        // wrong as another name's text.
        if (known > 0 && (!name || name.text() != texts[i])) wrong = true;
      }
    });
  }
  for (std::uint64_t i = 0; i < kNames; ++i) {
    // Multiplying by an odd constant modulo 2^64 maps distinct inputs to distinct ids, so no two
    // names collide and the final length equals kNames.
    map.register_metric(MetricId{(i + 1) * 0x9E3779B97F4A7C15ULL}, texts[i]);
    registered.store(i + 1, std::memory_order_release);
  }
  // The readers use locals of this test by reference, so they must end before those go away.
  for (auto& t : readers) t.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(map.length(), kNames);
  // A stride of 997 samples 21 of the 20000 names, from index 0 to 19940.
  for (std::uint64_t i = 0; i < kNames; i += 997)
    EXPECT_EQ(name_of(map, MetricId{(i + 1) * 0x9E3779B97F4A7C15ULL}), texts[i]);
}

}  // namespace
}  // namespace metrics_collector
