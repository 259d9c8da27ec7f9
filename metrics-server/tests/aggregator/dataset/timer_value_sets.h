/*
 * Builds ten named value sets from one seeded generator and holds a row of expected figures for
 * each, matched by position. A test records a set, copies the resulting figures into
 * ObservedStatistics and passes them with the matching row to expect_golden. The sets draw from
 * the same generator in turn, so changing the size, order or draws of one random set changes the
 * random sets after it and invalidates their rows.
 */
#pragma once
// Timer value sets shared by the histogram and timer tests, with the statistics the dense
// 64-bit-count histogram gave for each of them (mean and std as the bits of the double), so
// that any change of storage or recording path is checked against figures it cannot
// influence.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmard_test {

// Deterministic value sets (splitmix64, integers only, so every build sees the same values).
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  // Each call steps the state by an odd constant, wrapping modulo 2^64, and then scrambles a copy
  // of it. The state therefore runs through all 2^64 values before it repeats.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }

 private:
  std::uint64_t state_;
};

struct ValueSet {
  const char* name;
  // In the order in which they were drawn.
  std::vector<std::uint64_t> values;
};

// Starts from the same seed on each call, so repeated calls return equal sets.
inline std::vector<ValueSet> value_sets() {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  std::vector<ValueSet> sets;
  SplitMix random(20261221);
  // Calls draw exactly n times. The draws that use random capture it by reference, so each set
  // continues where the previous one left off.
  auto add = [&](const char* name, std::size_t n, auto&& draw) {
    ValueSet set{name, {}};
    set.values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) set.values.push_back(draw());
    sets.push_back(std::move(set));
  };
  // With n = 0 the draw is never called; it is there only because add takes one.
  add("empty", 0, [] { return std::uint64_t{0}; });
  add("zeros", 5, [] { return std::uint64_t{0}; });
  add("exact_slots", 20'000, [&] { return random.between(0, 2047); });
  add("uniform_1us_to_1s", 100'000, [&] { return random.between(1'000, 1'000'000'000); });
  // Picks one of 24 doublings of 1000 and then a value within it, so small and large magnitudes
  // are equally likely. The top doubling runs from 8'388'608'000 to 16'777'215'999, and the cap
  // gathers its upper part at 10'000'000'000, whose slot ends at 10'007'609'343, the golden
  // maximum.
  add("log_uniform_1us_to_10s", 300'000, [&] {
    const std::uint64_t low = std::uint64_t{1000} << random.between(0, 23);
    return std::min<std::uint64_t>(random.between(low, 2 * low - 1), 10'000'000'000);
  });
  // Four draws of 0..3 added to 10 give octaves 10 to 22, with 16 the likeliest, so values range
  // from 1024 to 2^23 - 1 and thin out towards both ends.
  add("latency_bell", 50'000, [&] {
    std::uint64_t octave = 10;
    for (int die = 0; die < 4; ++die) octave += random.between(0, 3);
    const std::uint64_t low = std::uint64_t{1} << octave;
    return random.between(low, 2 * low - 1);
  });
  // The first draw sends about one value in ten to the upper cluster. Quantile 0.9 thus sits right
  // at the gap: the golden row has 50'527 there and 200'015'871 at 0.95.
  add("bimodal", 50'000, [&] {
    return random.between(0, 9) == 0 ? random.between(199'000'000, 201'000'000) : random.between(49'500, 50'500);
  });
  // 300 values of 99, then 70'000 of 123'456, which takes a single slot's count past 16 bits.
  add("one_busy_slot", 70'300, [&, i = 0]() mutable { return i++ < 300 ? std::uint64_t{99} : std::uint64_t{123'456}; });
  // Goes through the ten edges three times. The sum of their highest equivalents exceeds 64 bits,
  // so the golden sum is the remainder modulo 2^64.
  add("extremes", 30, [i = 0]() mutable {
    constexpr std::uint64_t kEdges[] = {0, 1, 2047, 2048, 4095, 4096, std::uint64_t{1} << 32, std::uint64_t{1} << 63,
                                        kTop - 1, kTop};
    return kEdges[i++ % 10];
  });
  // The shift spreads 500 values thinly over all magnitudes down to 0. The left operand of a shift
  // is evaluated first, which fixes the order of the two draws. The full-width draw uses next()
  // directly, since the width in between(0, kTop) would wrap to 0.
  add("sparse_wide", 500, [&] { return random.next() >> random.between(0, 63); });
  return sets;
}

// The golden rows follow this order, so adding or moving an entry means changing all of them.
inline const std::vector<double> kGoldenQuantiles{0.0, 0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 0.9999, 1.0};

struct GoldenStatistics {
  const char* name;
  // Mean and deviation are kept as bit patterns, so no decimal conversion can round them.
  std::uint64_t count, min, max, sum, median, mean_bits, stdev_bits;
  std::vector<std::uint64_t> quantile_values;  // one per kGoldenQuantiles entry

  double mean() const { return std::bit_cast<double>(mean_bits); }
  double stdev() const { return std::bit_cast<double>(stdev_bits); }
};

// Row k belongs to value_sets()[k].
inline const std::vector<GoldenStatistics>& golden_statistics() {
  // Built on the first call and kept until exit, so the returned reference stays valid. Within a
  // row, min, median and max equal the quantile values at 0.0, 0.5 and 1.0. Quantile 0.0 gives a
  // slot's lowest value and the others its highest: in bimodal, 49472 and 49503 are the two ends
  // of one slot of 32.
  static const std::vector<GoldenStatistics> table{
      {"empty", 0u, 0u, 0u, 0u, 0u, 0x0000000000000000u, 0x0000000000000000u,
       {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}},  // mean 0, std 0
      {"zeros", 5u, 0u, 0u, 0u, 0u, 0x0000000000000000u, 0x0000000000000000u,
       {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}},  // mean 0, std 0
      {"exact_slots", 20000u, 0u, 2047u, 20444723u, 1022u, 0x408ff1e3a29c779au, 0x40827e81e1031ccfu,
       {0u, 2u, 205u, 509u, 1022u, 1536u, 1844u, 1948u, 2027u, 2045u, 2047u, 2047u}},  // mean 1022.23615, std 591.81341745788257
      {"uniform_1us_to_1s", 100000u, 1194u, 1000341503u, 50013035862691u, 497287167u, 0x41bdccd151704966u, 0x41b134b6b421a44du,
       {1194u, 970239u, 100270079u, 251265023u, 497287167u, 750780415u, 900726783u, 951058431u, 990380031u, 999292927u, 1000341503u, 1000341503u}},  // mean 499962193.43861997, std 288667316.13141328
      {"log_uniform_1us_to_10s", 300000u, 1000u, 10007609343u, 279252549173564u, 4052991u, 0x41cbbb22f3a5e061u, 0x41e16086a3b80deau,
       {1000u, 1023u, 5583u, 64703u, 4052991u, 258867199u, 3344957439u, 7532969983u, 10007609343u, 10007609343u, 10007609343u, 10007609343u}},  // mean 930498023.29591, std 2332308765.7516985
      {"latency_bell", 50000u, 1025u, 8384511u, 15402959589u, 98623u, 0x4112cbdf4a57a787u, 0x4123c3876df62d51u,
       {1025u, 1254u, 12463u, 31711u, 98623u, 283391u, 778751u, 1308671u, 3436543u, 7385087u, 8212479u, 8384511u}},  // mean 307959.82260000001, std 647619.71476880659
      {"bimodal", 50000u, 49472u, 201064447u, 991164884464u, 50079u, 0x4172e616561cffebu, 0x418c7514eab14445u,
       {49472u, 49503u, 49631u, 49791u, 50079u, 50335u, 50527u, 200015871u, 200933375u, 201064447u, 201064447u, 201064447u}},  // mean 19816805.38208, std 59679389.336555995
      {"one_busy_slot", 70300u, 99u, 123519u, 8646359700u, 123519u, 0x40fe0517258200bau, 0x40bf6b3c3413a8cdu,
       {99u, 99u, 123519u, 123519u, 123519u, 123519u, 123519u, 123519u, 123519u, 123519u, 123519u, 123519u}},  // mean 122961.44665718349, std 8043.2351696288215
      {"extremes", 30u, 0u, 18446744073709551615u, 9250393647516520445u, 4095u, 0x43cfff333340019cu, 0x43d9cb5c86fb82f9u,
       {0u, 0u, 0u, 2047u, 4095u, 9232379236109516799u, 18446744073709551615u, 18446744073709551615u, 18446744073709551615u, 18446744073709551615u, 18446744073709551615u, 18446744073709551615u}},  // mean 4.6112356588943585e+18, std 7.4347240241419971e+18
      {"sparse_wide", 500u, 0u, 17915319317679833087u, 9500937801820566756u, 4676648959u, 0x43916f06667ab00cu, 0x43b7858f36f2c877u,
       {0u, 0u, 27u, 49535u, 4676648959u, 328753976705023u, 76701931153653759u, 928304473191743487u, 8070450532247928831u, 17915319317679833087u, 17915319317679833087u, 17915319317679833087u}},  // mean 3.1405746456861158e+17, std 1.6949183009390897e+18
  };
  return table;
}

// What a summary gave, compared with a golden row, every figure exactly (mean and std by bits).
struct ObservedStatistics {
  // Callers fill this by position, so the order of the members is part of the interface.
  std::uint64_t count, min, max, sum, median;
  double mean, stdev;
  std::vector<std::uint64_t> quantile_values;
};

inline void expect_golden(const ObservedStatistics& got, const GoldenStatistics& want) {
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.min, want.min);
  EXPECT_EQ(got.max, want.max);
  EXPECT_EQ(got.sum, want.sum);
  EXPECT_EQ(got.median, want.median);
  // Comparing bits also tells 0.0 from -0.0, which == treats as equal; the decimal values are
  // printed only to make a failure readable.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.mean), want.mean_bits) << got.mean << " vs " << want.mean();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.stdev), want.stdev_bits) << got.stdev << " vs " << want.stdev();
  EXPECT_EQ(got.quantile_values, want.quantile_values);
}

}  // namespace velmard_test
