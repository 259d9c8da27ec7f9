#include <metrics/seeded_hash.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <metrics/shared_name.h>

namespace {

// The seed decides every hash, so texts chosen to collide under one seed part under another;
// every byte counts, the last of a long name included.
TEST(SeededHash, DependsOnTheSeedAndOnEveryByte) {
  const std::string texts[] = {"", "a", "b", "ab", "ba", std::string(17, 'x'), std::string(16, 'x') + "y",
                               std::string(1024, 'n'), std::string(1023, 'n') + "m"};
  std::set<std::uint64_t> under_one, under_other;
  for (const auto& text : texts) {
    under_one.insert(metrics::seeded_hash(text, 1));
    under_other.insert(metrics::seeded_hash(text, 2));
    EXPECT_NE(metrics::seeded_hash(text, 1), metrics::seeded_hash(text, 2)) << text.size();
    EXPECT_EQ(metrics::seeded_hash(text, 1), metrics::seeded_hash(text, 1));
  }
  EXPECT_EQ(under_one.size(), std::size(texts));
  EXPECT_EQ(under_other.size(), std::size(texts));
}

// The tables keyed by names hash under the process's seed, which is drawn per process.
TEST(SeededHash, NameTablesUseTheProcessSeed) {
  EXPECT_EQ(metrics::SharedNameHash{}(std::string_view("name")), metrics::seeded_hash("name", metrics::process_hash_seed()));
  EXPECT_EQ(metrics::process_hash_seed(), metrics::process_hash_seed());
  // Another process (this test binary listing its tests) draws another seed: compare the
  // hash it prints with ours.
  char path[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  const std::string self(path, static_cast<std::size_t>(length));
  std::FILE* child = ::popen((self + " --gtest_filter=SeededHash.PrintsTheProcessSeed 2>/dev/null").c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[256] = {};
  std::string output;
  while (std::fgets(line, sizeof line, child) != nullptr) output += line;
  ::pclose(child);
  const auto at = output.find("seed=");
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_NE(std::stoull(output.substr(at + 5)), metrics::process_hash_seed());
}

TEST(SeededHash, PrintsTheProcessSeed) { std::printf("seed=%llu\n", static_cast<unsigned long long>(metrics::process_hash_seed())); }

}  // namespace
