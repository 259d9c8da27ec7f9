/*
 * Checks that an interval's counters, gauges, timers and sets survive being encoded and stored as
 * a file, and that bad input is turned away with a specific fault. The first tests work in memory:
 * they encode a sample, change the bytes or the struct, and match the fault that decode reports.
 * Where changed bytes should get past the checksum, helpers patch fixed offsets and recompute the
 * CRC. The later tests write into a temporary directory and take the file back, looking at its
 * permissions, the names left behind and the reason for a refusal.
 */
#include <metrics_server/aggregator/carry_over.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace velmard::aggregator {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k10s = 10'000'000'000;

// Covers edge values: a counter of 0, a set with no members, and UINT64_MAX as a gauge and as a
// set member. The start is a multiple of the 10 s interval, as decode demands, and "requests" must
// stay the first counter, since damage cases below patch its length and first byte by offset.
CarryOver sample() {
  CarryOver carry;
  carry.interval_start = 1700000400;
  carry.interval_nanos = k10s;
  carry.counters = {{"requests", 42}, {"_velmard.aggregator.received", 7}, {"zero", 0}};
  carry.gauges = {{"queue.depth", UINT64_MAX}};
  carry.timers = {{"latency", {{0, 1}, {1023, 5}, {3'600'000'000'000, 2}}}};
  carry.sets = {{"users", {1, 0xfeedface, UINT64_MAX}}, {"empty.set", {}}};
  return carry;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Puts a valid checksum back after a change, so that a check behind it is reached.
void reseal(std::vector<std::uint8_t>& bytes) {
  // The last 4 bytes hold the CRC-32 of the bytes before them, lowest byte first. With fewer than
  // 4 bytes the size subtraction would wrap, so the input must still have its checksum.
  const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size() - 4)));
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

void put_u64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Byte offsets in the encoded file, whose magic fills bytes 0 to 7. The body opens with a 4-byte
// count of counters at 40, followed by the first counter's 4-byte name length at 44 and its name
// at 48.
constexpr std::size_t kVersionAt = 8, kStartAt = 16, kIntervalAt = 24, kBodyLengthAt = 32, kBodyAt = 40;

TEST(CarryOverFormat, RoundTripsEveryKindAndTheEmptyInterval) {
  for (const CarryOver& carry : {sample(), CarryOver{1700000400, k10s, {}, {}, {}, {}}}) {
    const auto decoded = decode(bytes_of(encode(carry)));
    ASSERT_TRUE(decoded) << decoded.error().to_error().chain();
    EXPECT_EQ(*decoded, carry);
  }
}

TEST(CarryOverFormat, RefusesEveryDamagedOrForeignFile) {
  const std::vector<std::uint8_t> good = bytes_of(encode(sample()));
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    CarryOverFault fault;
  };
  // The expected faults also pin down an order of checks. A cut file or a changed magic leaves the
  // checksum stale and must still be reported as Truncated or BadMagic, so size and magic are
  // judged before the checksum.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, CarryOverFault::Truncated},
      {"magic only", [](auto& b) { b.resize(8); }, CarryOverFault::Truncated},
      {"cut in the header", [](auto& b) { b.resize(20); }, CarryOverFault::Truncated},
      {"cut in the body", [](auto& b) { b.resize(b.size() - 9); }, CarryOverFault::Truncated},
      {"another magic", [](auto& b) { b[0] = 'X'; }, CarryOverFault::BadMagic},
      {"another version",
       [](auto& b) {
         b[kVersionAt] = 2;
         reseal(b);
       },
       CarryOverFault::OtherVersion},
      {"a flipped bit in the body", [](auto& b) { b[kBodyAt + 5] ^= 0x10; }, CarryOverFault::BadChecksum},
      {"a flipped bit in the checksum", [](auto& b) { b.back() ^= 1; }, CarryOverFault::BadChecksum},
      {"trailing bytes",
       [](auto& b) {
         // The two bytes go in front of the checksum and are covered by it, so what gives them
         // away is the body length field, which still holds the old size.
         b.insert(b.end() - 4, {0, 0});
         reseal(b);
       },
       CarryOverFault::BadLength},
      {"a body length beyond the file",
       [](auto& b) {
         // Adding the 40 header bytes, this length and the 4 checksum bytes would wrap to 43, so
         // the length must be compared without such a sum to be seen as beyond the file.
         put_u64(b, kBodyLengthAt, UINT64_MAX);
         reseal(b);
       },
       CarryOverFault::Truncated},
      {"an entry count beyond the body",
       [](auto& b) {
         b[kBodyAt + 3] = 0x7f;  // the counters' count, high byte
         reseal(b);
       },
       CarryOverFault::BadLength},
      {"an empty name",
       [](auto& b) {
         b[kBodyAt + 4] = 0;  // the first counter's name length
         reseal(b);
       },
       CarryOverFault::BadEntry},
      {"a name that is not UTF-8",
       [](auto& b) {
         b[kBodyAt + 8] = 0xff;  // the first byte of "requests"
         reseal(b);
       },
       CarryOverFault::BadEntry},
      {"an interval of less than a second",
       [](auto& b) {
         put_u64(b, kIntervalAt, 999'999'999);
         reseal(b);
       },
       CarryOverFault::BadInterval},
      {"a start off the interval's boundaries",
       [](auto& b) {
         put_u64(b, kStartAt, 1700000401);
         reseal(b);
       },
       CarryOverFault::BadInterval},
      {"larger than a file may be", [](auto& b) { b.resize(kMaxCarryOverBytes + 1); }, CarryOverFault::TooLarge},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    const auto decoded = decode(bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().fault, c.fault) << c.what << ": " << fault_text(decoded.error().fault);
  }
}

// Timer slots must ascend with counts above 0 (the histogram is rebuilt from them), and a
// name empty or longer than a name may be is refused however its length reads.
TEST(CarryOverFormat, RefusesMalformedEntriesThatItsWriterNeverMakes) {
  struct Case {
    const char* what;
    std::function<void(CarryOver&)> change;
  };
  const Case cases[] = {
      {"timer slots out of order", [](auto& c) { c.timers[0].slots = {{5, 1}, {3, 1}}; }},
      {"a timer slot counted twice", [](auto& c) { c.timers[0].slots = {{5, 1}, {5, 1}}; }},
      {"a timer slot with no values", [](auto& c) { c.timers[0].slots = {{5, 0}}; }},
      {"a timer without slots", [](auto& c) { c.timers[0].slots.clear(); }},
      {"an empty gauge name", [](auto& c) { c.gauges[0].name.clear(); }},
      {"an overlong set name", [](auto& c) { c.sets[0].name.assign(kMaxCarriedNameLength + 1, 's'); }},
  };
  for (const auto& c : cases) {
    // The struct is changed before it is encoded, so body length and checksum fit the malformed
    // entry and no reseal is needed.
    CarryOver carry = sample();
    c.change(carry);
    const auto decoded = decode(bytes_of(encode(carry)));
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().fault, CarryOverFault::BadEntry) << c.what;
  }
}

// ----- the file in its directory -----

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CarryOverFile, IsPrivateAndTakenOnceByAStartOfTheSameInterval) {
  const velmard_test::TempDir dir;
  ASSERT_TRUE(write_carry_over(dir.path(), sample()));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kCarryOverFileName).c_str(), &st), 0);
  // st_mode also carries the file type, which the mask takes off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(kCarryOverFileName)});  // no temporary left

  auto taken = take_carry_over(dir.path(), k10s);
  ASSERT_TRUE(taken.carry);
  EXPECT_FALSE(taken.refused);
  EXPECT_EQ(*taken.carry, sample());
  EXPECT_TRUE(names_in(dir.path()).empty());
  // The first take removed the file, and a missing file is neither a carry nor a refusal.
  taken = take_carry_over(dir.path(), k10s);  // nothing the second time
  EXPECT_FALSE(taken.carry);
  EXPECT_FALSE(taken.refused);
}

TEST(CarryOverFile, ARefusedFileIsSetAsideWithTheReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"another send interval", [](const fs::path& dir) { ASSERT_TRUE(write_carry_over(dir, sample())); },
       "Written for another send interval"},
      {"garbage", [](const fs::path& dir) { std::ofstream(dir / kCarryOverFileName) << "not a carried interval"; },
       "Not a carried interval file"},
      {"a directory in its place", [](const fs::path& dir) { fs::create_directory(dir / kCarryOverFileName); },
       "is not a regular file"},
      {"a link", [](const fs::path& dir) {
         ASSERT_TRUE(write_carry_over(dir, sample()));
         fs::rename(dir / kCarryOverFileName, dir / "elsewhere");
         fs::create_symlink(dir / "elsewhere", dir / kCarryOverFileName);
         // Leaves a link whose target is gone. The target was in the same directory, so removing
         // it also keeps the listing checked below down to one name, that of the renamed link.
         fs::remove(dir / "elsewhere");
       },
       "The file cannot be read"},
  };
  for (const auto& c : cases) {
    const velmard_test::TempDir dir;
    // An ASSERT inside make returns from the lambda alone, so the checks below run even after a
    // failed setup.
    c.make(dir.path());
    // The sample is written for 10 s and asked for with 20 s. Its start, 1700000400, is a multiple
    // of 20 as well, so the interval's length is the sole mismatch in the first case.
    const auto taken = take_carry_over(dir.path(), 2 * k10s);
    EXPECT_FALSE(taken.carry) << c.what;
    ASSERT_TRUE(taken.refused) << c.what;
    const std::string chain = taken.refused->chain();
    EXPECT_NE(chain.find("Refused the carried interval " + (dir.path() / kCarryOverFileName).string()),
              std::string::npos)
        << chain;
    EXPECT_NE(chain.find(c.reason), std::string::npos) << chain;
    EXPECT_EQ(names_in(dir.path()),
              std::vector<std::string>{std::string(kCarryOverFileName) + ".rejected"})
        << c.what;
  }
}

TEST(CarryOverFile, AWriteThatCannotBeDoneFailsAndLeavesNothing) {
  const velmard_test::TempDir dir;
  // The missing directory is not created on the way, so the parent must still be empty.
  EXPECT_FALSE(write_carry_over(dir.path() / "missing", sample()));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace velmard::aggregator
