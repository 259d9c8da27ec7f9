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

  void add(const std::string& name, std::uint64_t amount) {
    const auto interned = names_.intern_tagged(name);
    pending_.add(interned.name, interned.counter_place, amount);
  }
  std::optional<std::uint64_t> value(const std::string& name) { return aggregator_->dataset().counter_value(name); }

  std::shared_ptr<metrics::ManualClock> clock_ =
      std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, metrics::Clock::MonotonicTime{} + 1s);
  std::shared_ptr<Aggregator> aggregator_;
  metrics::MetricNamesHolder names_;
  PendingCounters pending_{aggregator_, clock_};
};

TEST_F(PendingCountersTest, SumsReachTheTableAndTheReceivedCountOnlyAtTheFlush) {
  for (int i = 0; i < 1000; ++i) {
    add("a", 1);
    add("b", 3);
  }
  add("max", UINT64_MAX - 1);
  add("max", 5);
  pending_.count_received(2002);
  EXPECT_FALSE(value("a"));
  EXPECT_EQ(aggregator_->metrics_received(), 0u);

  pending_.flush();
  EXPECT_EQ(value("a"), 1000u);
  EXPECT_EQ(value("b"), 3000u);
  EXPECT_EQ(value("max"), UINT64_MAX) << "the sum saturates like the counter";
  EXPECT_EQ(aggregator_->metrics_received(), 2002u);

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
  add("b", 1);
  EXPECT_FALSE(pending_.due());
  clock_->advance(1ms);
  EXPECT_TRUE(pending_.due());
  pending_.flush();
  EXPECT_FALSE(pending_.due());

  for (std::size_t i = 1; i < PendingCounters::kFlushRecords; ++i) add("a", 1);
  EXPECT_FALSE(pending_.due());
  add("a", 1);
  EXPECT_TRUE(pending_.due());
}

TEST_F(PendingCountersTest, DestructionFlushesWhatIsPending) {
  {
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
  for (int i = 0; i < 5; ++i) add("second", 2);
  pending_.flush();
  EXPECT_EQ(value("first"), 1u) << "sums go over in the order their names were first seen";
  EXPECT_FALSE(value("second"));
  EXPECT_EQ(aggregator_->bound_counts().new_names, 5u);
}

}  // namespace
}  // namespace velmard::aggregator
