#include <metrics/shared_name.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using metrics::SharedName;

TEST(SharedName, CopiesShareOneBlockAndTheLastOneFreesIt) {
  SharedName name = metrics::make_shared_name("a.name.longer.than.any.small.string.buffer");
  EXPECT_EQ(name.use_count(), 1);
  {
    const SharedName copy = name;  // NOLINT: the copy is what is tested
    EXPECT_EQ(copy.get(), name.get());
    EXPECT_EQ(copy, name);
    EXPECT_EQ(name.use_count(), 2);
  }
  EXPECT_EQ(name.use_count(), 1);
  SharedName moved = std::move(name);
  EXPECT_FALSE(name);  // NOLINT: a moved-from name is null
  EXPECT_EQ(name.use_count(), 0);
  EXPECT_EQ(*moved, "a.name.longer.than.any.small.string.buffer");
  const SharedName& same = moved;
  moved = same;  // assigning a name to itself keeps it
  EXPECT_EQ(moved.use_count(), 1);
  EXPECT_NE(metrics::make_shared_name(*moved), moved) << "a name made apart is another block";
}

// The text comes back byte for byte at every length, empty and embedded zeros included, and
// only the names made for a holder carry its words (zero at first).
TEST(SharedName, KeepsEveryTextAndTheHolderWordsOnlyWhenAskedFor) {
  for (const std::string& text : {std::string(), std::string("x"), std::string("a\0b", 3), std::string(300, 'n')}) {
    const SharedName plain = SharedName::make(text);
    const SharedName held = SharedName::make(text, true);
    EXPECT_EQ(*plain, text);
    EXPECT_EQ(*held, text);
    EXPECT_EQ(plain->size(), text.size());
    EXPECT_EQ(plain.holder_words(), nullptr);
    ASSERT_NE(held.holder_words(), nullptr);
    EXPECT_EQ(held.holder_words()->counter_place, 0u);
    EXPECT_EQ(held.holder_words()->timer_place, 0u);
    ASSERT_NE(held.holder_mark(), nullptr);
    EXPECT_EQ(*held.holder_mark(), 0u);
    EXPECT_EQ(plain.holder_mark(), nullptr);
    EXPECT_EQ(metrics::SharedNameHash{}(plain), metrics::SharedNameHash{}(std::string_view(text)));
  }
  EXPECT_FALSE(SharedName());
  EXPECT_EQ(SharedName(), nullptr);
  EXPECT_EQ(SharedName().holder_words(), nullptr);
}

// Copies taken and dropped on many threads at once, while the owner writes the holder words:
// the count ends where it began and no thread reads a freed block (run under the sanitizers).
TEST(SharedName, CopiesComeAndGoOnManyThreadsAtOnce) {
  const SharedName name = SharedName::make("shared.across.threads", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&name] {
      for (int i = 0; i < 20000; ++i) {
        SharedName copy = name;
        SharedName other = std::move(copy);
        ASSERT_EQ(other->size(), 21u);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) name.holder_words()->counter_place = static_cast<std::uint64_t>(i);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(name.use_count(), 1);
}

}  // namespace

// Texts compare word by word up to 64 bytes: a difference in any byte, the overlapping last
// word's included, and a difference in length make them unequal, whatever the length.
TEST(SameText, EveryByteAndTheLengthCountAtEveryLength) {
  for (const std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 35, 63, 64, 65, 200}) {
    SCOPED_TRACE(length);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const std::string copy = text;
    EXPECT_TRUE(metrics::same_text(text, copy));
    for (std::size_t i = 0; i < length; ++i) {
      std::string other = text;
      other[i] = '#';
      EXPECT_FALSE(metrics::same_text(text, other)) << "byte " << i;
      EXPECT_FALSE(metrics::same_text(other, text)) << "byte " << i;
    }
    EXPECT_FALSE(metrics::same_text(text, text + "x"));
    EXPECT_FALSE(metrics::same_text(text + "x", text));
  }
}
