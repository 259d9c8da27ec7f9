#include <metrics_server/aggregator/dataset/slot_store.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmard::aggregator::dataset::SlotStore;

// A slot that counts the live ones and can refuse to be made.
struct Probe {
  static inline int live = 0;
  std::string text;
  explicit Probe(std::string t) : text(std::move(t)) {
    if (text == "refused") throw std::runtime_error("refused");
    ++live;
  }
  ~Probe() { --live; }
};

// Numbers across several chunks: each slot keeps its value at a fixed address, freed numbers
// come back before new ones, a constructor that throws leaves the store as it was, and clear
// starts the numbers over.
TEST(SlotStore, NumbersNameStableSlotsAndFreedOnesComeBackFirst) {
  SlotStore<Probe> store;
  constexpr std::size_t kCount = 3 * SlotStore<Probe>::kChunkSlots + 5;
  std::vector<Probe*> addresses;
  for (std::size_t i = 0; i < kCount; ++i) {
    std::uint32_t n = 0;
    addresses.push_back(store.make(n, std::to_string(i)));
    ASSERT_EQ(n, i);
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(&store.slot(static_cast<std::uint32_t>(i)), addresses[i]);
    ASSERT_EQ(store.slot(static_cast<std::uint32_t>(i)).text, std::to_string(i));
  }
  store.free(7);
  store.free(2000);
  EXPECT_EQ(Probe::live, static_cast<int>(kCount - 2));
  std::uint32_t n = 0;
  EXPECT_THROW(store.make(n, std::string("refused")), std::runtime_error);
  std::set<std::uint32_t> again;
  for (int i = 0; i < 2; ++i) {
    store.make(n, std::string("again"));
    again.insert(n);
  }
  EXPECT_EQ(again, (std::set<std::uint32_t>{7, 2000}));
  store.make(n, std::string("new"));
  EXPECT_EQ(n, kCount) << "a new number once no freed one is left";
  EXPECT_EQ(store.slot(static_cast<std::uint32_t>(kCount - 1)).text, std::to_string(kCount - 1));
  // A new chunk whose first slot refuses to be made is not kept.
  for (std::size_t i = kCount + 1; i % SlotStore<Probe>::kChunkSlots != 0; ++i) store.make(n, std::string("fill"));
  EXPECT_THROW(store.make(n, std::string("refused")), std::runtime_error);
  store.make(n, std::string("first of a chunk"));
  EXPECT_EQ(n % SlotStore<Probe>::kChunkSlots, 0u);
  for (std::uint32_t k = 0; k <= n; ++k) store.drop(k);
  EXPECT_EQ(Probe::live, 0);
  store.clear();
  store.make(n, std::string("after clear"));
  EXPECT_EQ(n, 0u);
  store.free(n);
}

}  // namespace
