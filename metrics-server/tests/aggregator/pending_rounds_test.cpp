#include <metrics_server/aggregator/pending_rounds.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velmard::aggregator {
namespace {

// The place rule as a table: each case walks one name's place through a sequence of steps of
// its owner (give it entry i, flush), and states after each step whether the place names an
// entry of the current round, and which.
TEST(PendingRoundsTest, APlaceNamesAnEntryOnlyInTheRoundThatGaveIt) {
  enum class Step { Give, Flush };
  struct Expect {
    Step step;
    std::size_t index;      // the entry given, for Give
    bool has_entry;         // after the step
    std::size_t entry;      // after the step, when has_entry
  };
  struct Case {
    const char* what;
    std::vector<Expect> steps;
  };
  constexpr std::size_t kLast = PendingRounds::kMaxEntries - 1;
  const std::vector<Case> cases = {
      {"first sight has no entry", {}},
      {"a given entry is found", {{Step::Give, 0, true, 0}}},
      {"the largest index keeps clear of the round bits", {{Step::Give, kLast, true, kLast}}},
      {"a flush takes every entry away", {{Step::Give, 5, true, 5}, {Step::Flush, 0, false, 0}}},
      {"a name seen again after a flush gets a new entry",
       {{Step::Give, 5, true, 5}, {Step::Flush, 0, false, 0}, {Step::Give, 2, true, 2}}},
      {"a place two rounds old is still no entry",
       {{Step::Give, 1, true, 1}, {Step::Flush, 0, false, 0}, {Step::Flush, 0, false, 0}}},
      {"first sight stays no entry across flushes", {{Step::Flush, 0, false, 0}, {Step::Flush, 0, false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingRounds rounds;
    std::uint64_t place = PendingRounds::kFirstSight;
    EXPECT_FALSE(rounds.has_entry(place)) << "before any step";
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Expect& step = c.steps[k];
      if (step.step == Step::Give) {
        place = rounds.place_of(step.index);
      } else {
        rounds.next();
      }
      ASSERT_EQ(rounds.has_entry(place), step.has_entry) << "after step " << k;
      if (step.has_entry) {
        EXPECT_EQ(PendingRounds::entry(place), step.entry) << "after step " << k;
      }
    }
  }
}

}  // namespace
}  // namespace velmard::aggregator
