/*
 * Pins down which statsd lines the parser takes, what each one records and which error a refused
 * line gets. Two tables, one of accepted and one of refused lines, carry most of the cases; they
 * are checked against the expected results and then run again to compare parse with parse_general,
 * along with lines at the shortcut's limits. Further tests reuse one parser over several lines to
 * show that no state leaks, and cover splitting a datagram into lines and quoting a line for the
 * log.
 */
#include <metrics_server/aggregator/statsd_parser.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <metrics/utf8.h>

namespace velmard::aggregator::statsd {

// GoogleTest finds this printer by the namespace of Sample, so it stays outside the unnamed
// namespace below; failed comparisons then show the fields of a sample.
void PrintTo(const Sample& s, std::ostream* os) {
  *os << "{kind " << static_cast<int>(s.kind) << ", value " << s.value << ", count " << s.count << "}";
}

namespace {

using K = SampleKind;

// A line with the name and samples it must give, the name being the final one with its tags folded
// in.
struct Accepted {
  std::string line;
  std::string name;
  // Kind, value and count, in the order of the line's values. A sample rate goes into the value of
  // a counter but into the count of a timer: 1|c|@0.1 gives value 10, count 1, while 320|ms|@0.1
  // gives value 320'000'000, count 10.
  std::vector<Sample> samples;
};

// Amounts beyond 64 bits stop at this value instead of wrapping or being refused. It applies after
// scaling too: 999999999999999 ms is about 1e21 ns, more than the 1.8e19 that fit.
constexpr std::uint64_t kMax = UINT64_MAX;

// Every type, rates, several values per line, tags: what each line records.
const std::vector<Accepted> kAccepted = {
    // Counters: fractions round to the nearest integer; a rate scales the amount.
    {"gorets:1|c", "gorets", {{K::Counter, 1, 1}}},
    {"gorets:+3|c", "gorets", {{K::Counter, 3, 1}}},
    {"gorets:2.5|c", "gorets", {{K::Counter, 3, 1}}},
    {"gorets:2.49|c", "gorets", {{K::Counter, 2, 1}}},
    {"gorets:1|c|@0.1", "gorets", {{K::Counter, 10, 1}}},
    {"gorets:1|c|@0.3", "gorets", {{K::Counter, 3, 1}}},
    {"gorets:0|c", "gorets", {{K::Counter, 0, 1}}},
    {"gorets:-0.4|c", "gorets", {{K::Counter, 0, 1}}},
    {"gorets:1e3|c", "gorets", {{K::Counter, 1000, 1}}},
    {"gorets:007|c", "gorets", {{K::Counter, 7, 1}}},
    {"gorets:999999999999999|c", "gorets", {{K::Counter, 999999999999999, 1}}},
    {"gorets:9007199254740993|c", "gorets", {{K::Counter, 9007199254740992, 1}}},  // nearest double
    {"gorets:.5|c", "gorets", {{K::Counter, 1, 1}}},
    {"big:1e30|c", "big", {{K::Counter, kMax, 1}}},
    {"big:18446744073709551615|c", "big", {{K::Counter, kMax, 1}}},
    {"big:1e300|c|@1e-300", "big", {{K::Counter, kMax, 1}}},
    {"many:1:2:3|c", "many", {{K::Counter, 1, 1}, {K::Counter, 2, 1}, {K::Counter, 3, 1}}},
    {"many:1:2|c|@0.5", "many", {{K::Counter, 2, 1}, {K::Counter, 4, 1}}},
    // Gauges: a sign means add or subtract, fractions round.
    {"gaugor:333|g", "gaugor", {{K::Gauge, 333, 1}}},
    {"gaugor:-10|g", "gaugor", {{K::GaugeSub, 10, 1}}},
    {"gaugor:+4|g", "gaugor", {{K::GaugeAdd, 4, 1}}},
    {"gaugor:1.5|g", "gaugor", {{K::Gauge, 2, 1}}},
    {"gaugor:7|g|@0.1", "gaugor", {{K::Gauge, 7, 1}}},
    {"gaugor:5:+1:-2|g", "gaugor", {{K::Gauge, 5, 1}, {K::GaugeAdd, 1, 1}, {K::GaugeSub, 2, 1}}},
    {"gaugor:1e25|g", "gaugor", {{K::Gauge, kMax, 1}}},
    // Timers in milliseconds, recorded in nanoseconds; h and d alike; a rate counts each value
    // 1 / rate times.
    {"glork:320|ms", "glork", {{K::Timing, 320'000'000, 1}}},
    {"glork:0.5|ms", "glork", {{K::Timing, 500'000, 1}}},
    {"glork:0.0000004|ms", "glork", {{K::Timing, 0, 1}}},
    {"glork:0|ms", "glork", {{K::Timing, 0, 1}}},
    {"glork:320|ms|@0.1", "glork", {{K::Timing, 320'000'000, 10}}},
    {"glork:1|ms|@0.3", "glork", {{K::Timing, 1'000'000, 3}}},
    {"glork:1|ms|@1e-30", "glork", {{K::Timing, 1'000'000, kMaxTimingCount}}},
    {"glork:1e300|ms", "glork", {{K::Timing, kMax, 1}}},
    {"glork:999999999999999|ms", "glork", {{K::Timing, kMax, 1}}},
    {"hist:2.25|h", "hist", {{K::Timing, 2'250'000, 1}}},
    {"dist:1:2|d", "dist", {{K::Timing, 1'000'000, 1}, {K::Timing, 2'000'000, 1}}},
    // Sets: the member's text counts, not its value as a number.
    {"uniques:765|s", "uniques", {{K::SetMember, set_member_hash("765"), 1}}},
    {"uniques:abc:765|s", "uniques", {{K::SetMember, set_member_hash("abc"), 1}, {K::SetMember, set_member_hash("765"), 1}}},
    // Tags fold into the name sorted by key; bare tags read "true"; of two equal keys the
    // later wins.
    {"req:1|c|#route:/a,code:200", "req;code=200;route=/a", {{K::Counter, 1, 1}}},
    {"req:1|c|@0.5|#b:2,a:1", "req;a=1;b=2", {{K::Counter, 2, 1}}},
    {"req:1|c|#a:1|@0.5", "req;a=1", {{K::Counter, 2, 1}}},
    {"req:1|c|#canary,env:prod", "req;canary=true;env=prod", {{K::Counter, 1, 1}}},
    {"req:1|c|#k:2,k:1", "req;k=1", {{K::Counter, 1, 1}}},
    // Names in Graphite's tagged form are made canonical, DogStatsD's tags winning.
    {"db.lat;shard=1;region=eu:3|ms", "db.lat;region=eu;shard=1", {{K::Timing, 3'000'000, 1}}},
    {"db.lat;region=eu:1|c", "db.lat;region=eu", {{K::Counter, 1, 1}}},
    {"db.lat;region=eu:1|c|#region:us,az:b", "db.lat;az=b;region=us", {{K::Counter, 1, 1}}},
    {"db.lat;;a=1;:1|c", "db.lat;a=1", {{K::Counter, 1, 1}}},
    {"req:1|c|#url:http://x:80", "req;url=http://x:80", {{K::Counter, 1, 1}}},
    {"req:1|c|#a:1,,", "req;a=1", {{K::Counter, 1, 1}}},
    {"req:1|c|#", "req", {{K::Counter, 1, 1}}},
    // Fields other than rate and tags are ignored.
    {"req:1|c|c:container42|T1656581400", "req", {{K::Counter, 1, 1}}},
    // Names keep whatever UTF-8 they carry.
    {"zähler.ø:1|c", "zähler.ø", {{K::Counter, 1, 1}}},
};

TEST(StatsdParser, AcceptedLinesRecordTheirSamples) {
  // One parser serves the whole table, so each line also runs on whatever state the lines before
  // it left.
  StatsdParser parser;
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.line);
    auto parsed = parser.parse(c.line);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(std::vector<Sample>(parsed->samples.begin(), parsed->samples.end()), c.samples);
  }
}

// A line and the error it must be refused with; where a line has several faults, the entry also
// fixes which one is reported.
struct Refused {
  std::string line;
  LineError error;
};

// Limits count the finished name: kMaxNameLength - 3 characters plus the four of ";a=b" are one
// too many. Tags of both forms count together, so the 15 in the name and 2 after the # make 17, as
// many as the letters a to q in the line before.
const std::vector<Refused> kRefused = {
    {"gorets", LineError::NoColon},
    {"gorets|c", LineError::NoColon},
    {"gorets|c:1", LineError::NoColon},
    {"gorets:1", LineError::NoType},
    {"gorets:1|x", LineError::UnknownType},
    {"gorets:1|", LineError::UnknownType},
    {"gorets:1|C", LineError::UnknownType},
    {"gorets:1|mss", LineError::UnknownType},
    {"_e{5,4}:title|text", LineError::UnknownType},
    {"gorets:abc|c", LineError::BadValue},
    {"gorets:|c", LineError::BadValue},
    {"gorets:1:|c", LineError::BadValue},
    {"gorets: 1|c", LineError::BadValue},
    {"gorets:1x|c", LineError::BadValue},
    {"gorets:0x10|c", LineError::BadValue},
    {"gorets:++1|c", LineError::BadValue},
    {"gaugor:+-1|g", LineError::BadValue},
    {"gaugor:+|g", LineError::BadValue},
    {"uniques:|s", LineError::BadValue},
    {"uniques:a::b|s", LineError::BadValue},
    {"gorets:nan|c", LineError::NotFinite},
    {"gorets:inf|c", LineError::NotFinite},
    {"gaugor:-infinity|g", LineError::NotFinite},
    {"glork:NaN|ms", LineError::NotFinite},
    {"glork:1e400|ms", LineError::NotFinite},
    {"gorets:-1|c", LineError::NegativeValue},
    {"gorets:1:-2|c", LineError::NegativeValue},
    {"glork:-5|ms", LineError::NegativeValue},
    {"gorets:1|c|@0", LineError::BadSampleRate},
    {"gorets:1|c|@1.5", LineError::BadSampleRate},
    {"gorets:1|c|@-0.5", LineError::BadSampleRate},
    {"gorets:1|c|@nan", LineError::BadSampleRate},
    {"gorets:1|c|@", LineError::BadSampleRate},
    {"gorets:1|c|#:v", LineError::BadTag},
    {"gorets:1|c|#k:", LineError::BadTag},
    {"gorets:1|c|#k=x:v", LineError::BadTag},
    {"gorets:1|c|#k:a;b=c", LineError::BadTag},
    {"gorets:1|c|#k:~v", LineError::BadTag},
    {"gorets:1|c|#name:x", LineError::BadTag},
    {"gorets:1|c|#k:two words", LineError::BadTag},
    {"gorets;region:1|c", LineError::BadTag},
    {"gorets;=eu:1|c", LineError::BadTag},
    {"gorets;k=~x:1|c", LineError::BadTag},
    {";a=b:1|c", LineError::EmptyName},
    {"gorets:1|c|#a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q", LineError::TooManyTags},
    {"gorets;a=1;b=1;c=1;d=1;e=1;f=1;g=1;h=1;i=1;j=1;k=1;l=1;m=1;n=1;o=1:1|c|#p,q", LineError::TooManyTags},
    {"gorets:1|c|#k:" + std::string(257, 'v'), LineError::TagTooLong},
    {"gorets;" + std::string(129, 'k') + "=v:1|c", LineError::TagTooLong},
    {":1|c", LineError::EmptyName},
    {":1|c|#a:b", LineError::EmptyName},
    {std::string(kMaxNameLength + 1, 'n') + ":1|c", LineError::NameTooLong},
    {std::string(kMaxNameLength - 3, 'n') + ":1|c|#a:b", LineError::NameTooLong},
    {"bad\xff:1|c", LineError::NameNotUtf8},
    {"bad\xc3:1|c", LineError::NameNotUtf8},
    {"ok:1|c|#k:\xed\xa0\x80", LineError::NameNotUtf8},
    {"bad\xff:abc|c", LineError::NameNotUtf8},  // the name is checked before the values
    {"bad\xff:-1|ms", LineError::NameNotUtf8},
};

// The receive threads' parser leaves the name's UTF-8 to their names holder; with that check
// made after it, it refuses every line as the checking parser does.
TEST(StatsdParser, RefusedLinesSayWhy) {
  StatsdParser parser;
  // The length limit is spelled out only because the name check is the second argument; both
  // parsers use the same limit.
  StatsdParser unchecked(kMaxNameLength, NameCheck::LeftToCaller);
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.line);
    auto parsed = parser.parse(c.line);
    ASSERT_FALSE(parsed) << "accepted as " << parsed->name;
    EXPECT_EQ(parsed.error(), c.error) << describe(parsed.error());
    auto other = unchecked.parse(c.line);
    // Only a line whose sole fault is the name's encoding may pass here, and the name handed back
    // must then fail the caller's own UTF-8 check.
    if (other) {
      EXPECT_FALSE(metrics::is_valid_utf8(other->name)) << "accepted as " << other->name;
      EXPECT_EQ(c.error, LineError::NameNotUtf8) << "accepted as " << other->name;
    } else {
      // This covers lines with a second fault as well: for a name that is not UTF-8 followed by
      // the value abc, even this parser must answer NameNotUtf8, not BadValue.
      EXPECT_EQ(other.error(), c.error) << describe(other.error());
    }
  }
}

// parse takes a shortcut for "name:digits|type"; on every line it must agree with the
// general path, at the shortcut's edges above all.
TEST(StatsdParser, TheShortcutForPlainLinesAgreesWithTheGeneralPath) {
  // The edges are 15 against 16 digits, and names of exactly the longest length against one more.
  // For timers, 18446744073709 ms still fits 64 bits as nanoseconds, while 999999999999999 ms does
  // not.
  std::vector<std::string> lines = {
      "a:1|c", "a:0|g", "a:007|ms", "a:5|h", "a:5|d", "a:5|s", "a:5|cc", "a:5|", "a:5|c|", "a:5|c|@0.5",
      "a:123456789012345|c", "a:1234567890123456|c", "a:999999999999999|ms", "a:18446744073709|ms",
      "a:1:2|c", "a:|c", "a:1", "a|b:1|c", ":1|c", "a:+1|g", "a:-1|c", "a:1.5|c", "\xff:1|c", "a b:1|c",
      std::string(kMaxNameLength, 'n') + ":1|c", std::string(kMaxNameLength + 1, 'n') + ":1|c"};
  for (const auto& c : kAccepted) lines.push_back(c.line);
  for (const auto& c : kRefused) lines.push_back(c.line);
  // Both name checks are run because the answer for a name such as \xff depends on them, and the
  // two paths have to agree under either.
  for (const NameCheck check : {NameCheck::Utf8, NameCheck::LeftToCaller}) {
    // Separate parsers keep the two results apart, so neither call can disturb what the other
    // returned before they are compared.
    StatsdParser parser(kMaxNameLength, check), general(kMaxNameLength, check);
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      auto fast = parser.parse(line);
      auto slow = general.parse_general(line);
      // An ASSERT, since the code below reads the error or the value of both results on the
      // strength of this one check.
      ASSERT_EQ(fast.has_value(), slow.has_value());
      if (!fast) {
        EXPECT_EQ(fast.error(), slow.error());
        // A refused line has no name or samples to compare.
        continue;
      }
      EXPECT_EQ(fast->name, slow->name);
      EXPECT_EQ(std::vector<Sample>(fast->samples.begin(), fast->samples.end()),
                std::vector<Sample>(slow->samples.begin(), slow->samples.end()));
    }
  }
}

TEST(StatsdParser, NameOfTheLongestLengthIsAccepted) {
  StatsdParser parser;
  // Exactly at the limit, so together with the refused table's kMaxNameLength + 1 this fixes the
  // bound as inclusive.
  const std::string name(kMaxNameLength, 'n');
  const std::string line = name + ":1|c";
  auto parsed = parser.parse(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, name);
  // Nine characters against a limit of 8: the limit given to the constructor is the one applied.
  EXPECT_FALSE(StatsdParser(8).parse("ninechars:1|c"));
}

// A refused line leaves nothing behind: the next line's name, samples and rate are its own.
TEST(StatsdParser, NothingCarriesOverFromOneLineToTheNext) {
  StatsdParser parser;
  // Leaves three samples, a rate of 0.5 and a tag behind for the following lines to trip over.
  ASSERT_TRUE(parser.parse("a:1:2:3|ms|@0.5|#k:v"));
  // The bad tag comes last, after a value and a rate of 0.25 that must not survive the refusal.
  ASSERT_FALSE(parser.parse("b:1|c|@0.25|#k:~bad"));
  auto parsed = parser.parse("c:4|ms");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "c");
  ASSERT_EQ(parsed->samples.size(), 1u);
  // 4 ms is 4'000'000 ns, counted once; a rate left over from the lines before would make the
  // count 2 or 4.
  EXPECT_EQ(parsed->samples[0], (Sample{K::Timing, 4'000'000, 1}));
}

TEST(StatsdParser, SetMembersHashByText) {
  // The second text is put together at run time in a buffer of its own, so the hashes agree only
  // if they depend on the characters.
  EXPECT_EQ(set_member_hash("42"), set_member_hash(std::string("4") + "2"));
  // Equal as numbers but different as text, hence two members of a set.
  EXPECT_NE(set_member_hash("42"), set_member_hash("42.0"));
}

TEST(StatsdLines, SplitOnLineFeedsDroppingCarriageReturnsAndEmptyLines) {
  // A carriage return is taken off before the test for emptiness, so "\r" alone gives no line at
  // all.
  const struct {
    std::string datagram;
    std::vector<std::string> lines;
  } cases[] = {
      {"a:1|c", {"a:1|c"}},
      {"a:1|c\nb:2|g\n", {"a:1|c", "b:2|g"}},
      {"a:1|c\r\nb:2|g\r\n", {"a:1|c", "b:2|g"}},
      {"a:1|c\r", {"a:1|c"}},
      {"\n\n\r\na:1|c\n\n", {"a:1|c"}},
      {"a:1\r|c", {"a:1\r|c"}},  // only a carriage return at the end of a line goes
      {"", {}},
      {"\r", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    std::vector<std::string> lines;
    // The callback gets a view, so each line is copied into a string that can be kept and compared
    // after the loop.
    for_each_line(c.datagram, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(StatsdLines, QuotedForTheLogWithoutControlBytes) {
  EXPECT_EQ(quote_line("a:1|x"), R"("a:1|x")");
  // Quotes and backslashes are escaped, so the end of the quoted line and the hex escapes stay
  // unambiguous.
  EXPECT_EQ(quote_line("a\"b\\c:1|x"), R"("a\"b\\c:1|x")");
  // The escape byte and the carriage return come out as \x1b and \x0d, so a line cannot move the
  // cursor or clear the screen of a terminal showing the log.
  EXPECT_EQ(quote_line("a\x1b[2J\r:1|x"), R"("a\x1b[2J\x0d:1|x")");
  // Valid UTF-8 beyond ASCII passes unchanged, while the stray byte \xff in the next case is
  // written in hex.
  EXPECT_EQ(quote_line("zähler:1|x"), "\"zähler:1|x\"");
  EXPECT_EQ(quote_line("bad\xff:1|c"), R"("bad\xff:1|c")");
  // With a limit of 3 the rest is cut, and the dots stand outside the quotes so that they cannot
  // be taken for part of the line.
  EXPECT_EQ(quote_line("abcdef", 3), R"("abc"...)");
}

}  // namespace
}  // namespace velmard::aggregator::statsd
