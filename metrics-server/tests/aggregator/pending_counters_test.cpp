/*
 * Exercises counter sums that are held back in a pending object and added to an aggregator's table
 * at a flush. Each test adds amounts by name, flushes by hand or through destruction, then reads
 * the aggregator for sums, received count and refusals. A manual clock shared by both sides lets
 * the age rule be tested without waiting. The fixtures derived from the first one differ only in
 * the bounds they pass to the aggregator, which decide which names get into its table.
 */
#include <metrics_server/aggregator/pending_counters.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <metrics/names_holder.h>

#include <metrics_server/aggregator/aggregator.h>

namespace velmard::aggregator {
namespace {

using namespace std::chrono_literals;

class PendingCountersTest : public testing::Test {
 protected:
  explicit PendingCountersTest(Bounds bounds = {})
      : aggregator_(std::make_shared<Aggregator>(std::vector<std::uint16_t>{}, 300s, clock_, bounds)) {}

  // Interning the same name again leads back to its pending sum through counter_place, so repeated
  // adds accumulate. This does not touch the received count; tests report that separately through
  // count_received.
  void add(const std::string& name, std::uint64_t amount) {
    const auto interned = names_.intern_tagged(name);
    pending_.add(interned.name, interned.counter_place, amount);
  }
  std::optional<std::uint64_t> value(const std::string& name) { return aggregator_->dataset().counter_value(name); }

  // Declared before aggregator_, whose initializer in the constructor already uses it.
  std::shared_ptr<metrics::ManualClock> clock_ =
      std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, metrics::Clock::MonotonicTime{} + 1s);
  std::shared_ptr<Aggregator> aggregator_;
  metrics::MetricNamesHolder names_;
  // Declared last and so destroyed first: its destructor flushes while the names and the
  // aggregator still exist.
  PendingCounters pending_{aggregator_, clock_};
};

TEST_F(PendingCountersTest, SumsReachTheTableAndTheReceivedCountOnlyAtTheFlush) {
  for (int i = 0; i < 1000; ++i) {
    add("a", 1);
    add("b", 3);
  }
  // A wrapping sum of these two would come out as 3.
  add("max", UINT64_MAX - 1);
  add("max", 5);
  // 2 * 1000 records in the loop plus the two for "max".
  pending_.count_received(2002);
  EXPECT_FALSE(value("a"));
  EXPECT_EQ(aggregator_->metrics_received(), 0u);

  pending_.flush();
  EXPECT_EQ(value("a"), 1000u);
  EXPECT_EQ(value("b"), 3000u);
  EXPECT_EQ(value("max"), UINT64_MAX) << "the sum saturates like the counter";
  EXPECT_EQ(aggregator_->metrics_received(), 2002u);

  // If the first of the two flushes left the sum pending, the second would add it again and give
  // 1004.
  add("a", 2);
  pending_.flush();
  pending_.flush();
  EXPECT_EQ(value("a"), 1002u) << "a sum is flushed once";
  EXPECT_EQ(aggregator_->metrics_received(), 2002u);
}

TEST_F(PendingCountersTest, DueAfterEnoughRecordsOrOnceTheOldestWaitedLongEnough) {
  EXPECT_FALSE(pending_.due()) << "nothing pending";
  clock_->advance(1h);
  EXPECT_FALSE(pending_.due()) << "the age counts from the first pending record";

  add("a", 1);
  clock_->advance(PendingCounters::kFlushAge - 1ms);
  // A later record must not restart the age: "a" falls due 1ms from here, although "b" has only
  // just arrived.
  add("b", 1);
  EXPECT_FALSE(pending_.due());
  clock_->advance(1ms);
  EXPECT_TRUE(pending_.due());
  pending_.flush();
  EXPECT_FALSE(pending_.due());

  // Starts at 1, so this stops one record short of the limit. The clock stands still and a single
  // name is used, so only the number of records can make it due.
  for (std::size_t i = 1; i < PendingCounters::kFlushRecords; ++i) add("a", 1);
  EXPECT_FALSE(pending_.due());
  add("a", 1);
  EXPECT_TRUE(pending_.due());
}

TEST_F(PendingCountersTest, DestructionFlushesWhatIsPending) {
  {
    // Outlives the pending object declared after it, whose destructor flushes at the end of this
    // block.
    metrics::MetricNamesHolder names;
    PendingCounters other(aggregator_, clock_);
    const auto interned = names.intern_tagged("gone");
    other.add(interned.name, interned.counter_place, 7);
    other.count_received(1);
  }
  EXPECT_EQ(value("gone"), 7u);
  EXPECT_EQ(aggregator_->metrics_received(), 1u);
}

class BoundedPendingCountersTest : public PendingCountersTest {
 protected:
  static Bounds tight() {
    Bounds bounds;
    bounds.max_name_length = 8;
    bounds.max_names_per_kind = 1;
    return bounds;
  }
  BoundedPendingCountersTest() : PendingCountersTest(tight()) {}
};

TEST_F(BoundedPendingCountersTest, RefusalsAreCountedOncePerRecordAsDirectUpdatesWouldBe) {
  add("too.long.name", 1);
  EXPECT_EQ(aggregator_->bound_counts().long_names, 1u) << "a long name is dropped at once";
  add("first", 1);
  // One pending sum of 10 made of five records: its refusal must count 5, neither 1 for the name
  // nor 10 for the amount.
  for (int i = 0; i < 5; ++i) add("second", 2);
  pending_.flush();
  EXPECT_EQ(value("first"), 1u) << "sums go over in the order their names were first seen";
  EXPECT_FALSE(value("second"));
  EXPECT_EQ(aggregator_->bound_counts().new_names, 5u);
}

class ManyNamesPendingCountersTest : public PendingCountersTest {
 protected:
  // The 300 names flushed first leave room for 400 new ones.
  static constexpr std::size_t kBound = 700;
  static Bounds bound() {
    Bounds bounds;
    bounds.max_names_per_kind = kBound;
    return bounds;
  }
  ManyNamesPendingCountersTest() : PendingCountersTest(bound()) {}
};

// A flush hands its sums over in chunks and looks them up in blocks; known and new names mixed
// across those boundaries keep every sum exact, and the table's bound takes the new names in
// the order they were first seen.
TEST_F(ManyNamesPendingCountersTest, KnownAndNewNamesMixedOverManySumsKeepSumsAndOrderAtTheBound) {
  const auto known = [](std::size_t i) { return "known." + std::to_string(i); };
  const auto fresh = [](std::size_t i) { return "new." + std::to_string(i); };
  for (std::size_t i = 0; i < 300; ++i) add(known(i), 1);
  pending_.flush();

  std::size_t next_known = 0, next_fresh = 0;
  // For example, i = 8 gives 8 / 2 = 4, even, a known name; i = 9 gives 9 / 3 = 3, odd, a new one.
  // Once the 300 known names are used up, every further step takes a new name.
  for (std::size_t i = 0; i < 1500; ++i) {
    // Runs of known and new names of changing lengths, so that blocks hold both.
    if ((i / (1 + i % 7)) % 2 == 0 && next_known < 300) {
      const std::size_t k = next_known++;
      for (std::size_t r = 0; r <= k % 3; ++r) add(known(k), k + 1);
    } else {
      const std::size_t k = next_fresh++;
      for (std::size_t r = 0; r <= k % 2; ++r) add(fresh(k), 2);
    }
  }
  pending_.flush();

  // The leading 1 is from the first flush. For k = 4, two records of 5 follow, which makes 11.
  for (std::size_t k = 0; k < 300; ++k) EXPECT_EQ(value(known(k)), 1 + (k + 1) * (k % 3 + 1)) << known(k);
  std::uint64_t refused_records = 0;
  for (std::size_t k = 0; k < next_fresh; ++k) {
    // New names are numbered in the order they are first added, so exactly the first 400 must have
    // found room.
    if (k < kBound - 300) {
      EXPECT_EQ(value(fresh(k)), 2 * (k % 2 + 1)) << fresh(k);
    } else {
      EXPECT_FALSE(value(fresh(k))) << fresh(k) << " came after the table was full";
      refused_records += k % 2 + 1;
    }
  }
  // Makes sure the refusal branch above ran: at most 300 of the 1500 steps take known names, so at
  // least 1200 names are new.
  EXPECT_GT(next_fresh, kBound - 300);
  EXPECT_EQ(aggregator_->bound_counts().new_names, refused_records);
}

}  // namespace
}  // namespace velmard::aggregator
