// The Prometheus keep file's format: a round trip, a table of damaged and rule-breaking files
// each refused for its own reason, and a book revived from a file exposing what the first one
// would have.

#include <metrics_server/backends/prometheus_keep_file.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include <log_capture.h>

#include "keep_fixtures.h"

namespace velmard::aggregator::backends::prometheus {
namespace {

using Kind = KeepDecodeError::Kind;

using namespace keep_fixtures;

// The lines of an exposition in byte order: the cumulative state comes in the order of the
// book's hash tables, which differs from book to book.
std::vector<std::string> lines(const std::string& text) {
  // For a last line without a newline, find gives npos; substr then stops at the end of the text,
  // and start is set to its size to end the loop.
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Moves on by one character after each match, so overlapping matches count too. The needle must
// not be empty.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The figures of 500, 2000 and 3000000: their sum is 3002500. There is one bucket count per bound
// and none for what lies above the last, so two buckets of 1 go with a count of 3.
KeptSeries timer_series() {
  KeptSeries s;
  s.kind = KeptKind::Timer;
  s.name = "q.time;shard=1";
  s.age = 2;
  s.fresh = false;
  s.count = 3;
  s.sum = 3'002'500;
  s.max = 3'000'000;
  s.median = 2'000;
  s.quantiles = {{0.5, 2'000}, {0.99, 3'000'000}};
  s.bounds = {1'000, 1'000'000};
  s.buckets = {1, 1};
  s.created = 1'700'000'000;
  return s;
}

// Covers each kind of series, the largest counter value, a name with a non-ASCII letter, and a
// block with neither time nor series. The held copies are taken before the ages are set to 0 for
// the blocks, so that order matters.
Kept sample() {
  Kept kept{"127.0.0.1:9898", 1'700'000'000'123'456'789, "cumulative=false", {}, {}};
  KeptSeries counter;
  counter.name = "db.rows;region=eu";
  counter.value = std::numeric_limits<std::uint64_t>::max();
  counter.created = 1'700'000'000;
  KeptSeries gauge;
  gauge.kind = KeptKind::Gauge;
  gauge.name = "caf\xc3\xa9.load";
  gauge.age = 1;
  gauge.fresh = false;
  gauge.value = 42;
  kept.held = {counter, gauge, timer_series()};
  KeptSeries quantiles = timer_series();
  quantiles.kind = KeptKind::TimerQuantiles;
  quantiles.bounds.clear();
  quantiles.buckets.clear();
  quantiles.age = 0;  // a block's series have no age
  gauge.age = 0;
  kept.blocks = {KeptBlock{10, {counter, quantiles}}, KeptBlock{std::nullopt, {}},
                 KeptBlock{20, {counter, gauge, [] { auto t = timer_series(); t.age = 0; return t; }()}}};
  return kept;
}

// The empty Kept goes through as well, since a book without series must still give a readable
// file.
TEST(PrometheusKeepFile, WhatIsEncodedDecodesToTheSame) {
  const Kept kept = sample();
  const auto decoded = decode(encode(kept));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, kept);
  const auto empty = decode(encode(Kept{}));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, Kept{});
}

// A payload built field by field, sealed with a valid header, for rules the encoder never breaks.
struct Payload {
  std::string bytes;
  Payload& u8(std::uint8_t v) { bytes.push_back(static_cast<char>(v)); return *this; }
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xac
  // 0x02.
  Payload& var(std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) bytes.push_back(static_cast<char>((v & 0x7f) | 0x80));
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  Payload& text(std::string_view t) { var(t.size()); bytes.append(t); return *this; }
  // Unlike text, writes no length, so a case can place bytes that are not a well-formed field.
  Payload& raw(std::string_view t) { bytes.append(t); return *this; }
  // The held count takes eight fixed bytes, lowest first, where the other counts are of variable
  // length.
  Payload& start(std::uint64_t held) {  // address, date, options, held count
    text("a:1").var(5).text("");
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(held >> (8 * i)));
    return *this;
  }
  // The plain figures of one series, filled with acceptable values so that a case fails for the
  // rule it is about and not for these.
  Payload& figures() { return u8(1).var(1).var(0).var(0).var(0).var(0).var(0).var(0).var(0); }
  // Puts the 24-byte header in front: 8 bytes of mark, then version (4), checksum (4) and payload
  // size (8), lowest byte first. The checksum covers the payload alone and is right for it, so
  // decoding gets past the header and on to the broken rule.
  std::string sealed(std::uint32_t version = kKeepVersion) const {
    std::string out = "VLMDKEEP";
    const auto put = [&](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(version, 4);
    put(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())), 4);
    put(bytes.size(), 8);
    return out + bytes;
  }
};

// Three ways to a bad file: bytes of a good one changed, a sample broken before encoding, and a
// payload written by hand where the encoder could not produce the fault.
TEST(PrometheusKeepFile, DamagedOrRuleBreakingFilesAreRefusedForTheirReason) {
  const std::string good = encode(sample());
  // The encoder writes the broken sample as it is, under a matching checksum, so it is the decoder
  // that has to notice.
  const auto with = [](auto change) {
    Kept kept = sample();
    change(kept);
    return encode(kept);
  };
  std::string flipped = good;
  // The middle of the file lies in the payload, beyond the header, so the mark, version and size
  // still hold and only the checksum disagrees.
  flipped[flipped.size() / 2] ^= 0x20;
  std::string foreign = good;
  // Byte 8 is the first after the mark and the lowest of the version, which makes the file read as
  // version 2.
  foreign[8] = 2;
  struct Case {
    const char* what;
    std::string bytes;
    Kind kind;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"empty", "", Kind::NotKeepFile, "VLMDKEEP"},
      {"another file", "- a.yaml.list\n", Kind::NotKeepFile, "VLMDKEEP"},
      {"header cut", good.substr(0, 13), Kind::CutShort, "header"},
      {"payload cut", good.substr(0, good.size() - 1), Kind::CutShort, "bytes"},
      {"another version", foreign, Kind::OtherVersion, "version 2"},
      {"a byte changed", flipped, Kind::Checksum, "checksum"},
      {"bytes after the end", good + "x", Kind::BrokenRule, "after its end"},
      {"tags out of order", with([](Kept& k) { k.held[0].name = "db.rows;z=1;a=2"; }), Kind::BrokenRule, "canonical"},
      {"a control character", with([](Kept& k) { k.blocks[0].series[0].name = "db\nrows"; }), Kind::BrokenRule,
       "control character"},
      {"not UTF-8", with([](Kept& k) { k.held[1].name = "caf\xc3"; }), Kind::BrokenRule, "UTF-8"},
      {"a name held twice", with([](Kept& k) { k.held.push_back(k.held[0]); }), Kind::BrokenRule, "held twice"},
      {"a series twice in a snapshot", with([](Kept& k) { k.blocks[2].series.push_back(k.blocks[2].series[0]); }),
       Kind::BrokenRule, "twice in one snapshot"},
      {"a quantile beyond 1", with([](Kept& k) { k.held[2].quantiles[1].quantile = 1.5; }), Kind::BrokenRule,
       "between 0 and 1"},
      {"a quantile not a number", with([](Kept& k) { k.held[2].quantiles[0].quantile = std::nan(""); }),
       Kind::BrokenRule, "between 0 and 1"},
      {"bounds out of order", with([](Kept& k) { k.held[2].bounds = {5, 5}; }), Kind::BrokenRule, "ascend"},
      {"a counter with buckets", with([](Kept& k) { k.held[0].bounds = {1}; k.held[0].buckets = {1}; }),
       Kind::BrokenRule, "timer figures"},
      {"a held summary of its own", with([](Kept& k) { k.held[2].kind = KeptKind::TimerQuantiles; }),
       Kind::BrokenRule, "kind 3"},
      {"an unknown kind", Payload().start(1).u8(7).text("x").var(0).figures().var(0).var(0).sealed(),
       Kind::BrokenRule, "kind 7"},
      {"a flag of 2", Payload().start(0).var(0).var(1).u8(2).sealed(), Kind::BrokenRule, "not 0 or 1"},
      {"a name index beyond the list", Payload().start(0).var(1).text("x").var(1).u8(0).var(1).u8(0).var(1).figures()
           .sealed(), Kind::BrokenRule, "beyond the 1 listed"},
      {"a name listed twice", Payload().start(0).var(2).text("x").text("x").var(0).sealed(), Kind::BrokenRule,
       "listed twice"},
      {"more held series than bytes", Payload().start(1u << 30).sealed(), Kind::CutShort, "held series"},
      {"a count beyond the file", Payload().start(0).var(std::uint64_t{1} << 40).sealed(), Kind::CutShort,
       "name list"},
      {"a number of eleven bytes", Payload().start(0).raw("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01").sealed(),
       Kind::BrokenRule, "64 bits"},
      {"bytes after the last snapshot", Payload().start(0).var(0).var(0).u8(0).sealed(), Kind::BrokenRule,
       "after the last snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded);
    // Many cases share a kind, so the text is checked too; otherwise a file refused for some other
    // broken rule would pass.
    EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().message();
    EXPECT_NE(decoded.error().message().find(c.says), std::string::npos) << decoded.error().message();
  }
  // Cut anywhere, a file is refused, never read past its end.
  for (std::size_t size = 0; size < good.size(); ++size) EXPECT_FALSE(decode(good.substr(0, size))) << size;
}

// What a book hands to the file and a fresh book takes back: the exposition goes on as if no
// restart happened, totals continuing from where they were.
TEST(PrometheusKeepFile, ARevivedBookExposesWhatTheFirstWouldHave) {
  for (const bool cumulative : {false, true}) {
    SCOPED_TRACE(cumulative);
    // first is the book that stops. reference gets the same snapshots and carries on, to show what
    // an unbroken run would expose.
    SeriesBook first(options(cumulative, true)), reference(options(cumulative, true));
    std::vector<Block> unserved;
    for (std::uint64_t ts = 1; ts <= 3; ++ts) {
      unserved.push_back(first.prepare(snapshot(ts, ts), 100));
      (void)reference.prepare(snapshot(ts, ts), 100);
    }
    Kept kept{"a:1", 0, first.options().signature(), {}, {}};
    first.for_each_held([&](const KeptSeries& s) { kept.held.push_back(s); });
    // A cumulative book serves its state, which the held series already describe, so it needs no
    // blocks. A draining one still owes the snapshots that nobody has fetched.
    for (const auto& block : cumulative ? std::vector<Block>{} : unserved) {
      KeptBlock& k = kept.blocks.emplace_back(KeptBlock{block->timestamp_s, {}});
      for (const auto& series : block->series) k.series.push_back(kept_series(series));
    }
    const auto decoded = decode(encode(kept));
    ASSERT_TRUE(decoded) << decoded.error().message();

    velmard_test::LogCapture log;
    SeriesBook revived(options(cumulative, true));
    // Revived at 200 while the series were created at 100, so a created stamp taken anew would
    // show up in the comparisons below.
    EXPECT_EQ(revived.revive_held(decoded->held, 200), first.entries());
    if (cumulative) {
      EXPECT_EQ(lines(exposed({revived.held_block()})), lines(exposed({unserved.back()})));
      // The last snapshot has amount 3, and the gauge is amount + 1 = 4.
      EXPECT_EQ(occurrences(exposed({unserved.back()}), "_min_load{host=\"db1\"} 4\n"), 1u)
          << "a gauge is served once in the cumulative state";
    } else {
      std::vector<Block> blocks;
      for (const auto& block : decoded->blocks) blocks.push_back(revived.revive_block(block, 200));
      // Compared without sorting, as drained blocks have to keep their order too.
      EXPECT_EQ(exposed(blocks), exposed(unserved));
    }
    const Block next = revived.prepare(snapshot(4, 4), 300);
    EXPECT_EQ(lines(exposed({next})), lines(exposed({reference.prepare(snapshot(4, 4), 300)})))
        << "totals, created stamps and the folded name go on as in a book that never stopped";
    // The counter's amounts 1, 2 and 3 came before the restart and 4 after it, so the total is 10;
    // a book that lost its state would show 4.
    EXPECT_NE(exposed({next}).find("db_rows_total{host=\"db1\",region=\"eu\"} 10"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmard::aggregator::backends::prometheus
