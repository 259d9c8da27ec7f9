/*
 * Drives the CSV backend with hand-built snapshots in a temporary directory and compares the
 * resulting files byte for byte. A snapshot's metrics are turned into rows, each row goes to the
 * file of its instance, and that file is created with a header when first needed. Rows carry the
 * snapshot's time, while a newly opened file is named after the manual clock, so the tests set the
 * two separately. Reaching the rotation boundary moves the known instances to new files named
 * after the boundary. The error tests use /dev/full, blocking directories and a file size limit to
 * make real system calls fail.
 */
#include <metrics_server/backends/csv_writer.h>

#include <metrics_server/backends/backend.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace velmard::aggregator::backends::csv_writer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

static_assert(SyncBackend<CSVBackend>);
static_assert(std::is_nothrow_move_constructible_v<CsvFileWriter> && std::is_nothrow_move_assignable_v<CsvFileWriter>);

constexpr std::int64_t kMay1 = 1714564800;  // 2024-05-01 12:00:00 UTC
// Also the value of the rotation boundary when no rotation is due at all.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr char kHeader[] = "INSTANCE_ID,METRIC_DT,METRIC_TYPE_ID,METRIC_NAME,METRIC_NAME_EXT,METRIC_VALUE\n";

AggregatedMetric counter(const std::string& name, std::uint64_t value) {
  return {metrics::make_shared_name(name), CounterValue{value}};
}
AggregatedMetric gauge(const std::string& name, std::uint64_t value) {
  return {metrics::make_shared_name(name), GaugeValue{value}};
}
AggregatedMetric timer(const std::string& name, std::vector<QuantileValue> quantiles) {
  // The fields are mean, std, max, min, sum, count and median, in the order of the golden rows
  // below. Mean, sum and count agree: 6001 / 4 = 1500.25.
  return {metrics::make_shared_name(name), TimingValue{1500.25, 0.5, 4000, 100, 6001, 4, 1200, std::move(quantiles), {}}};
}
AggregatedTimestamp snapshot(std::uint64_t timestamp, std::vector<AggregatedMetric> data) {
  return {std::move(data), timestamp};
}

// A temporary directory, an adjustable clock and small verbs to build backends and read files.
class CsvBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmard-csv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Two levels that do not exist yet, so the backend has to create the directories itself.
    dir_ = root_ / "out" / "nested";
  }
  void TearDown() override { fs::remove_all(root_); }

  CsvConfig config() const {
    CsvConfig c;
    c.directory = dir_.string();
    c.ovra_instance = "db1";
    return c;
  }
  CSVBackend make(CsvConfig c) {
    auto backend = CSVBackend::init(std::move(c), clock_);
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
    // function with a result.
    EXPECT_TRUE(backend) << backend.error().to_error().chain();
    return std::move(*backend);
  }
  // The backend shares this clock, so a change also reaches a backend that was built earlier.
  void set_now(std::int64_t seconds) { clock_->set_wall(metrics::Clock::WallTime(std::chrono::seconds(seconds))); }

  // A file that cannot be opened reads as empty text, so a comparison with the expected rows still
  // fails plainly.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (fs::exists(dir_)) {
      for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to make the comparisons
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }
  static void expect_ok(const metrics::Result<void, Error>& result) {
    EXPECT_TRUE(result) << result.error().to_error().chain();
  }

  fs::path root_;
  fs::path dir_;
  std::shared_ptr<metrics::ManualClock> clock_ =
      std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime(std::chrono::seconds(kMay1)));
};

// ---- text helpers ----------------------------------------------------------------------

TEST(CsvTextTest, DoublesUseShortestRoundTripFixedForm) {
  // 0.07 * 100 is not exactly 7 in binary, and the output must keep that difference for the text
  // to read back as the same double. Very large and very small values are written without an
  // exponent.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},     {0.25, "0.25"}, {0.999 * 100, "99.9"}, {0.99 * 100, "99"}, {0.07 * 100, "7.000000000000001"},
      {0.0, "0"},     {1e20, "100000000000000000000"},       {1.5e-7, "0.00000015"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << value;
}

TEST(CsvTextTest, TimesAreUtcCalendarDatesOverTheWholeRange) {
  // -1 must fall on the last second of 1969, so times before the epoch round down to the earlier
  // day. Years beyond 9999 simply take more digits.
  const std::tuple<std::int64_t, const char*, const char*> cases[] = {
      {0, "1970-01-01 00:00:00", "1970-01-01T00:00:00Z"},
      {kMay1, "2024-05-01 12:00:00", "2024-05-01T12:00:00Z"},
      {1709251199, "2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
      {-1, "1969-12-31 23:59:59", "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31 23:59:59", "9999-12-31T23:59:59Z"},
      {kMax, "292277026596-12-04 15:30:07", "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& [seconds, row, file] : cases) {
    EXPECT_EQ(format_row_time(seconds), row);
    EXPECT_EQ(format_file_time(seconds), file);
  }
  // 13 characters are the minus sign and the 12 digits of the year; the rest of the text is not
  // checked.
  EXPECT_EQ(format_row_time(std::numeric_limits<std::int64_t>::min()).substr(0, 13), "-292277022657");
}

TEST(CsvTextTest, FileNamesNeverLeaveTheDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"db1", "db1_2024-05-01T12:00:00Z.csv"},
      {"a/b", "a_b_2024-05-01T12:00:00Z.csv"},
      {"../../etc/passwd", ".._.._etc_passwd_2024-05-01T12:00:00Z.csv"},
      {"/abs", "_abs_2024-05-01T12:00:00Z.csv"},
      {std::string("x\0y", 3), "x_y_2024-05-01T12:00:00Z.csv"},
      {"", "_2024-05-01T12:00:00Z.csv"},
  };
  for (const auto& [instance, name] : cases) {
    EXPECT_EQ(file_name(instance, kMay1), name);
    // The name must be a single path component, otherwise joining it to the directory could lead
    // elsewhere.
    EXPECT_EQ(fs::path(name).filename().string(), name);
  }
}

// ---- rows and files --------------------------------------------------------------------

TEST_F(CsvBackendTest, WritesEveryKindAsGoldenRows) {
  CSVBackend backend = make(config());
  // Type ids are 0 for counters, 1 for gauges and 2 for timers. A timer gives seven fixed rows and
  // then one per quantile, so 0.99 becomes p99 and a timer without quantiles stops at the median.
  expect_ok(backend.send(snapshot(kMay1 + 5, {counter("db1.tx", 7), gauge("db1.conn", 3),
                                              timer("db1.q", {{0.5, 1100}, {0.99, 3900}}), timer("db1.idle", {})})));
  EXPECT_EQ(files(), std::vector<std::string>{"db1_2024-05-01T12:00:00Z.csv"});
  EXPECT_EQ(read("db1_2024-05-01T12:00:00Z.csv"), std::string(kHeader) + R"(db1,2024-05-01 12:00:05,0,db1.tx,,7
db1,2024-05-01 12:00:05,1,db1.conn,,3
db1,2024-05-01 12:00:05,2,db1.q,mean,1500.25
db1,2024-05-01 12:00:05,2,db1.q,std,0.5
db1,2024-05-01 12:00:05,2,db1.q,max,4000
db1,2024-05-01 12:00:05,2,db1.q,min,100
db1,2024-05-01 12:00:05,2,db1.q,sum,6001
db1,2024-05-01 12:00:05,2,db1.q,count,4
db1,2024-05-01 12:00:05,2,db1.q,median,1200
db1,2024-05-01 12:00:05,2,db1.q,p50,1100
db1,2024-05-01 12:00:05,2,db1.q,p99,3900
db1,2024-05-01 12:00:05,2,db1.idle,mean,1500.25
db1,2024-05-01 12:00:05,2,db1.idle,std,0.5
db1,2024-05-01 12:00:05,2,db1.idle,max,4000
db1,2024-05-01 12:00:05,2,db1.idle,min,100
db1,2024-05-01 12:00:05,2,db1.idle,sum,6001
db1,2024-05-01 12:00:05,2,db1.idle,count,4
db1,2024-05-01 12:00:05,2,db1.idle,median,1200
)");
}

TEST_F(CsvBackendTest, QuotesOnlyFieldsWithDelimiterQuoteOrLineBreak) {
  struct Case {
    std::uint8_t delimiter;
    std::string name;
    std::string row;  // the row after the header
  };
  // What needs quoting depends on the delimiter in use: "a;b" is plain under a comma and quoted
  // under a semicolon. Inner quotes are doubled, and a space alone does not call for quotes.
  const Case cases[] = {
      {',', "a,b", "db1,2024-05-01 12:00:00,0,\"a,b\",,1\n"},
      {',', "say \"hi\"", "db1,2024-05-01 12:00:00,0,\"say \"\"hi\"\"\",,1\n"},
      {',', "cr\rlf\n", "db1,2024-05-01 12:00:00,0,\"cr\rlf\n\",,1\n"},
      {',', "a;b", "db1,2024-05-01 12:00:00,0,a;b,,1\n"},
      {';', "a;b", "db1;2024-05-01 12:00:00;0;\"a;b\";;1\n"},
      {';', "a,b", "db1;2024-05-01 12:00:00;0;a,b;;1\n"},
      {'\t', "a\tb c", "db1\t2024-05-01 12:00:00\t0\t\"a\tb c\"\t\t1\n"},
  };
  for (const Case& c : cases) {
    // The cases share one file name. Without this, later cases would append to the file and get no
    // header.
    fs::remove_all(dir_);
    CsvConfig cfg = config();
    cfg.delimiter = c.delimiter;
    CSVBackend backend = make(cfg);
    expect_ok(backend.send(snapshot(kMay1, {counter(c.name, 1)})));
    const std::string text = read("db1_2024-05-01T12:00:00Z.csv");
    const std::string d(1, static_cast<char>(c.delimiter));
    const std::string header = "INSTANCE_ID" + d + "METRIC_DT" + d + "METRIC_TYPE_ID" + d + "METRIC_NAME" + d +
                               "METRIC_NAME_EXT" + d + "METRIC_VALUE\n";
    EXPECT_EQ(text, header + c.row) << c.name;
  }
}

TEST_F(CsvBackendTest, ReopeningANonEmptyFileAppendsWithoutHeader) {
  velmard_test::LogCapture log;
  { CSVBackend first = make(config()); expect_ok(first.send(snapshot(kMay1, {counter("a", 1)}))); }
  { CSVBackend second = make(config()); expect_ok(second.send(snapshot(kMay1, {counter("a", 2)}))); }
  // Both backends compute the same name because the clock stands still. The second finds content
  // there and adds just its row.
  EXPECT_EQ(read("db1_2024-05-01T12:00:00Z.csv"),
            std::string(kHeader) + "db1,2024-05-01 12:00:00,0,a,,1\ndb1,2024-05-01 12:00:00,0,a,,2\n");
  EXPECT_EQ(log.count("Metrics will be saved to the file " + (dir_ / "db1_2024-05-01T12:00:00Z.csv").string()), 2u);
}

TEST_F(CsvBackendTest, PrefixSelectsTheInstanceOfEachRow) {
  velmard_test::LogCapture log;
  CsvConfig cfg = config();
  cfg.prefix_as_ovra_instance = true;
  CSVBackend backend = make(cfg);
  EXPECT_TRUE(log.contains(
      "Configuration parameter 'ovra_instance' is ignored: Metrics name prefix will be used and instance ID"));
  // The instance is the part before the first dot, or the whole name if there is none. "a/b.c"
  // keeps a/b in its row, while its file is called a_b.
  expect_ok(backend.send(snapshot(kMay1, {counter("db1.bgwr.x", 1), counter("nodot", 2), counter("a/b.c", 3),
                                          counter("db1.tx;host=a.b;region=eu", 4)})));
  EXPECT_EQ(files(), (std::vector<std::string>{"a_b_2024-05-01T12:00:00Z.csv", "db1_2024-05-01T12:00:00Z.csv",
                                               "nodot_2024-05-01T12:00:00Z.csv"}));
  // A tagged metric keeps its canonical name, tags and all; its instance is its name's.
  EXPECT_EQ(read("db1_2024-05-01T12:00:00Z.csv"), std::string(kHeader) + "db1,2024-05-01 12:00:00,0,db1.bgwr.x,,1\n"
                                                  "db1,2024-05-01 12:00:00,0,db1.tx;host=a.b;region=eu,,4\n");
  EXPECT_EQ(read("nodot_2024-05-01T12:00:00Z.csv"), std::string(kHeader) + "nodot,2024-05-01 12:00:00,0,nodot,,2\n");
  EXPECT_EQ(read("a_b_2024-05-01T12:00:00Z.csv"), std::string(kHeader) + "a/b,2024-05-01 12:00:00,0,a/b.c,,3\n");

  cfg.ovra_instance.clear();
  // A fresh capture, so the warning logged by the first backend cannot be found here.
  velmard_test::LogCapture quiet;
  (void)make(cfg);
  EXPECT_FALSE(quiet.contains("is ignored"));
}

TEST(CsvFileWriterTest, RowsReachTheFileOnFlushWhenTheBufferFillsAndOnClose) {
  char pattern[] = "/tmp/velmard-csvfile-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/f.csv";
  auto size = [&] { return fs::file_size(path); };
  const std::string field(1000, 'x');  // 1001 bytes a row
  std::uintmax_t rows = 0;
  {
    // The inner scope ends the writer's life, so that the size check after it sees what closing
    // wrote.
    auto file = CsvFileWriter::open(path, ',');
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_record({"a", "b"}));
    EXPECT_EQ(size(), 0u);
    ASSERT_TRUE(file->flush());
    // "a,b" and a line feed make 4 bytes, and they become visible only through the flush.
    EXPECT_EQ(size(), 4u);
    // Stops at the first write that changes the file size; the cap of 100 ends the loop if none
    // ever does.
    while (size() == 4u && rows < 100) {
      ASSERT_TRUE(file->write_record({field}));
      ++rows;
    }
    // The first row that did not fit pushed out the ones before it and stayed buffered.
    EXPECT_EQ(rows, CsvFileWriter::kBufferSize / 1001 + 1);
    EXPECT_EQ(size(), 4u + (rows - 1) * 1001);
    ASSERT_TRUE(file->write_record({std::string(CsvFileWriter::kBufferSize, 'y')}));  // longer than the buffer
    // The row still waiting goes out first, then the oversized record with its line feed, so order
    // is kept and nothing stays buffered.
    EXPECT_EQ(size(), 4u + rows * 1001 + CsvFileWriter::kBufferSize + 1);
    ASSERT_TRUE(file->write_record({"tail"}));
  }
  // The extra 5 bytes are "tail" and its line feed, written by the destructor.
  EXPECT_EQ(size(), 4u + rows * 1001 + CsvFileWriter::kBufferSize + 1 + 5);
  fs::remove_all(pattern);
}

// ---- rotation --------------------------------------------------------------------------

TEST_F(CsvBackendTest, FirstRotationBoundaryFollowsAgeAndOffset) {
  struct Case {
    std::int64_t now;
    std::optional<Nanos> age;
    std::optional<std::int64_t> offset;
    std::int64_t interval;
    std::int64_t boundary;
  };
  // With an offset behind the clock the boundary is the next grid point: 1000 + 10 = 1010 for
  // 1003, and 1020 for 1010. With an offset ahead, whole intervals are counted back from it: 2000
  // - 99 * 10 = 1010 for 1003. Sums or differences that do not fit in 64 bits end in kMax, meaning
  // no rotation.
  const Case cases[] = {
      {1003, std::nullopt, std::nullopt, 0, kMax},
      {1003, 500ms, std::nullopt, 0, kMax},          // under a second: no rotation
      {1003, 1500ms, std::nullopt, 1, 1004},          // the fraction is dropped
      {1003, 10s, std::nullopt, 10, 1013},            // start-up time + interval
      {1003, 10s, 1000, 10, 1010},                    // offset + k * interval, strictly after now
      {1010, 10s, 1000, 10, 1020},
      {999, 10s, 1000, 10, 1000},
      {1003, 10s, 2000, 10, 1010},                    // offset in the future
      {1010, 10s, 1030, 10, 1010},                    // now = offset - 2 * interval: boundary is now
      {kMax - 5, 10s, std::nullopt, 10, kMax},        // beyond the representable dates
      {1000, 10s, std::numeric_limits<std::int64_t>::min(), 10, kMax},
      {-1, 1s, kMax, 1, kMax},                        // now - offset is the smallest value
  };
  for (const Case& c : cases) {
    set_now(c.now);
    CsvConfig cfg = config();
    cfg.rotation_age = c.age;
    cfg.rotation_offset = c.offset;
    const CSVBackend backend = make(cfg);
    EXPECT_EQ(backend.rotation_interval(), c.interval) << c.now;
    EXPECT_EQ(backend.rotation_timestamp(), c.boundary) << c.now << " offset " << c.offset.value_or(-1);
  }
  EXPECT_TRUE(files().empty());  // init touches no file
}

TEST_F(CsvBackendTest, LateSnapshotsRotateOncePerSnapshotForEveryKnownInstance) {
  CsvConfig cfg = config();
  cfg.prefix_as_ovra_instance = true;
  cfg.ovra_instance.clear();
  cfg.rotation_age = 10s;
  CSVBackend backend = make(cfg);
  // Opens the files for a and b at the start-up time; +5 is still before the first boundary at
  // +10.
  expect_ok(backend.send(snapshot(kMay1 + 5, {counter("a.x", 1), counter("b.x", 1)})));
  // Three boundaries (+10, +20, +30) have passed; only instance a still sends.
  for (int late = 30; late <= 33; ++late) {
    // The snapshots at +30, +31 and +32 each take one step, to the files named :10, :20 and :30.
    // The boundary is then +40, so the one at +33 stays in the last file.
    set_now(kMay1 + late);
    expect_ok(backend.send(snapshot(kMay1 + late, {counter("a.x", static_cast<std::uint64_t>(late))})));
  }
  EXPECT_EQ(backend.rotation_timestamp(), kMay1 + 40);
  EXPECT_EQ(files(), (std::vector<std::string>{
                         "a_2024-05-01T12:00:00Z.csv", "a_2024-05-01T12:00:10Z.csv", "a_2024-05-01T12:00:20Z.csv",
                         "a_2024-05-01T12:00:30Z.csv", "b_2024-05-01T12:00:00Z.csv", "b_2024-05-01T12:00:10Z.csv",
                         "b_2024-05-01T12:00:20Z.csv", "b_2024-05-01T12:00:30Z.csv"}));
  // The name carries the boundary and the row the snapshot's time, so a late rotation leaves rows
  // 20 seconds younger than their file's name.
  EXPECT_EQ(read("a_2024-05-01T12:00:10Z.csv"), std::string(kHeader) + "a,2024-05-01 12:00:30,0,a.x,,30\n");
  EXPECT_EQ(read("a_2024-05-01T12:00:20Z.csv"), std::string(kHeader) + "a,2024-05-01 12:00:31,0,a.x,,31\n");
  EXPECT_EQ(read("a_2024-05-01T12:00:30Z.csv"),
            std::string(kHeader) + "a,2024-05-01 12:00:32,0,a.x,,32\na,2024-05-01 12:00:33,0,a.x,,33\n");
  EXPECT_EQ(read("b_2024-05-01T12:00:00Z.csv"), std::string(kHeader) + "b,2024-05-01 12:00:05,0,b.x,,1\n");
  // Instance b sent nothing after the first snapshot, yet it was rotated along and owns a file
  // with just the header.
  EXPECT_EQ(read("b_2024-05-01T12:00:30Z.csv"), kHeader);
}

TEST_F(CsvBackendTest, SnapshotAtTheFirstBoundaryWithNoFileOpenOnlyAdvancesIt) {
  CsvConfig cfg = config();
  cfg.rotation_age = 10s;
  cfg.rotation_offset = kMay1 + 30;
  CSVBackend backend = make(cfg);
  // The offset lies three intervals ahead, and counting back 30 / 10 = 3 of them lands on the
  // current time itself.
  ASSERT_EQ(backend.rotation_timestamp(), kMay1);
  expect_ok(backend.send(snapshot(kMay1, {counter("a", 1)})));
  // The snapshot has reached the boundary, but no instance is known yet. The boundary moves on by
  // 10 s, and the file is then opened as usual under the clock's time.
  EXPECT_EQ(backend.rotation_timestamp(), kMay1 + 10);
  EXPECT_EQ(files(), std::vector<std::string>{"db1_2024-05-01T12:00:00Z.csv"});
}

TEST_F(CsvBackendTest, BoundaryPastTheLastRepresentableSecondStopsRotation) {
  velmard_test::LogCapture log;
  set_now(kMax - 15);
  CsvConfig cfg = config();
  cfg.rotation_age = 10s;
  CSVBackend backend = make(cfg);
  // kMax - 15 + 10 still fits; the step after it would be kMax + 5 and does not.
  ASSERT_EQ(backend.rotation_timestamp(), kMax - 5);
  expect_ok(backend.send(snapshot(static_cast<std::uint64_t>(kMax - 5), {counter("a", 1)})));
  EXPECT_EQ(backend.rotation_timestamp(), kMax);
  // The timestamp exceeds the signed range and is written as kMax, 15:30:07. Although it reaches
  // the boundary value, it causes no rotation and no second log line.
  expect_ok(backend.send(snapshot(std::numeric_limits<std::uint64_t>::max(), {counter("a", 2)})));
  EXPECT_EQ(log.count("Next rotation boundary is beyond the representable dates"), 1u);
  EXPECT_EQ(files(), std::vector<std::string>{"db1_292277026596-12-04T15:29:52Z.csv"});
  EXPECT_EQ(read("db1_292277026596-12-04T15:29:52Z.csv"),
            std::string(kHeader) + "db1,292277026596-12-04 15:30:02,0,a,,1\ndb1,292277026596-12-04 15:30:07,0,a,,2\n");
}

// ---- errors ----------------------------------------------------------------------------

TEST_F(CsvBackendTest, FileSystemFailuresCarryTheirPathAndCause) {
  const std::string file = (dir_ / "db1_2024-05-01T12:00:00Z.csv").string();
  struct Case {
    const char* what;
    std::function<void(CsvConfig&)> prepare;
    Error::Kind kind;
    std::string message;
    const char* cause;
  };
  const fs::path blocker = root_ / "plain-file";
  const Case cases[] = {
      {"directory below a file",
       [&](CsvConfig& c) {
         // The blocker sits in root_ and outside dir_, so the cleanup at the start of each case
         // does not touch it. Creating a directory below a plain file fails with ENOTDIR.
         std::ofstream(blocker).put('x');
         c.directory = (blocker / "sub").string();
       },
       Error::Kind::CreateDirectories, "Unable to crate target directory " + (blocker / "sub").string(), "ENOTDIR"},
      {"file name taken by a directory", [&](CsvConfig&) { fs::create_directories(file); },
       Error::Kind::FileOpenError, "Unable to open CSV file " + file, "EISDIR"},
      {"device full",
       [&](CsvConfig&) {
         fs::create_directories(dir_);
         // Opening /dev/full succeeds and writing to it fails with ENOSPC, so this case gets past
         // the open and fails on the data.
         fs::create_symlink("/dev/full", file);
       },
       Error::Kind::IOError, "Unable to write data to CSV file", "ENOSPC"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    CsvConfig cfg = config();
    // Runs before make() because it may change the configuration as well as the disk. Building the
    // backend still succeeds; the failure appears when send() first needs the file.
    c.prepare(cfg);
    CSVBackend backend = make(cfg);
    auto sent = backend.send(snapshot(kMay1, {counter("a", 1)}));
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error().kind, c.kind) << c.what;
    EXPECT_EQ(sent.error().message(), c.message) << c.what;
    const std::string chain = sent.error().to_error().chain();
    // rfind from position 0 tests for a prefix: the chain must start with the message, followed
    // directly by its causes.
    EXPECT_EQ(chain.rfind(c.message + "\nCaused by:\n  -> ", 0), 0u) << chain;
    EXPECT_NE(chain.find(c.cause), std::string::npos) << chain;
  }
}

TEST_F(CsvBackendTest, FailedFirstRowLeavesNoWriterSoTheNextSnapshotStartsAFreshFile) {
  const fs::path file = dir_ / "db1_2024-05-01T12:00:00Z.csv";
  fs::create_directories(dir_);
  fs::create_symlink("/dev/full", file);
  CSVBackend backend = make(config());
  ASSERT_FALSE(backend.send(snapshot(kMay1, {counter("a", 1)})));
  // Removes the link and not the device. The clock has not moved, so the next snapshot opens the
  // same name, now as a new regular file.
  fs::remove(file);
  expect_ok(backend.send(snapshot(kMay1 + 1, {counter("a", 2)})));
  // The header is there again and the row of the failed snapshot is not, so nothing was carried
  // over from the first attempt.
  EXPECT_EQ(read(file.filename().string()), std::string(kHeader) + "db1,2024-05-01 12:00:01,0,a,,2\n");
}

// While it lives, no regular file of the process can grow (RLIMIT_FSIZE 0, SIGXFSZ
// ignored): writes fail as on a full file system while files can still be created.
class NoRoomForData {
 public:
  NoRoomForData() {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Must precede the lower limit: by default SIGXFSZ ends the process, and when ignored the
    // write returns an error instead.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = previous_;
    // The hard limit is left alone, because a process without privileges could not raise it again
    // in the destructor.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // Undoes the steps in reverse, so the signal is never back to its default while the limit is
  // still 0.
  ~NoRoomForData() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  // A copy would restore the saved limit and signal handler a second time, possibly in the middle
  // of another object's life.
  NoRoomForData(const NoRoomForData&) = delete;
  NoRoomForData& operator=(const NoRoomForData&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST_F(CsvBackendTest, AFileThatCannotTakeItsHeaderIsRemovedButAFileFoundThereIsKept) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "kept_2024-05-01T12:00:00Z.csv").close();  // empty, not the backend's own
  CsvConfig cfg = config();
  cfg.prefix_as_ovra_instance = true;
  cfg.ovra_instance.clear();
  CSVBackend backend = make(cfg);
  {
    NoRoomForData full;
    // Retries at later times would each create a new file name.
    for (std::int64_t retry = 0; retry < 3; ++retry) {
      // Moving the clock gives each attempt its own file name, so a leftover from any of the three
      // would show in the listing below.
      set_now(kMay1 + 10 * retry);
      const auto sent = backend.send(snapshot(kMay1 + 10 * retry, {counter("new.x", 1)}));
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind, Error::Kind::IOError) << sent.error().to_error().chain();
    }
    // Back to the time in the name of the prepared file, so that this attempt opens that file and
    // not a new one.
    set_now(kMay1);
    ASSERT_FALSE(backend.send(snapshot(kMay1, {counter("kept.x", 1)})));
  }
  EXPECT_EQ(files(), std::vector<std::string>{"kept_2024-05-01T12:00:00Z.csv"});
  // The limit has been lifted with the end of the scope, and the same backend recovers without
  // being rebuilt.
  expect_ok(backend.send(snapshot(kMay1 + 40, {counter("new.x", 2)})));
  EXPECT_EQ(files().size(), 2u) << "with room again, the file is written";
}

TEST_F(CsvBackendTest, ErrorStopsTheSnapshotAndDropWritesOutBufferedRows) {
  CsvConfig cfg = config();
  cfg.prefix_as_ovra_instance = true;
  cfg.ovra_instance.clear();
  // A directory with the name of bad's file makes opening it fail while the file for ok works.
  fs::create_directories(dir_ / "bad_2024-05-01T12:00:00Z.csv");
  {
    CSVBackend backend = make(cfg);
    // The metrics are handled in order: ok.x is accepted, bad.x fails, and ok.y is not reached.
    auto sent = backend.send(snapshot(kMay1, {counter("ok.x", 1), counter("bad.x", 2), counter("ok.y", 3)}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, Error::Kind::FileOpenError);
    EXPECT_EQ(read("ok_2024-05-01T12:00:00Z.csv"), kHeader);  // the row is still buffered
  }
  // Destroying the backend writes out ok.x. The absence of ok.y confirms that the snapshot ended
  // at the error.
  EXPECT_EQ(read("ok_2024-05-01T12:00:00Z.csv"), std::string(kHeader) + "ok,2024-05-01 12:00:00,0,ok.x,,1\n");
}

TEST(CsvErrorTest, WriteErrorAndIntervalOverflowTexts) {
  velmard_test::LogCapture log;
  {
    auto full = CsvFileWriter::open("/dev/full", ',');
    ASSERT_TRUE(full);
    // With its line feed the record is longer than the buffer, so the device is written to right
    // away and the error comes back from this call, not from a later flush.
    auto written = full->write_record({std::string(CsvFileWriter::kBufferSize, 'x')});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, Error::Kind::WriteError);
    EXPECT_EQ(written.error().to_error().chain(),
              "Unable to write data to CSV file\nCaused by:\n  -> CSV file /dev/full\n  -> ENOSPC: No space left on device");
  }
  // The destructor cannot return an error, so rows that it fails to write are reported in the log.
  EXPECT_EQ(log.count("Unable to write buffered rows to CSV file /dev/full while closing it"), 1u);

  // The largest signed 64-bit value is still accepted; one more no longer fits and is refused, not
  // wrapped to a negative interval.
  EXPECT_EQ(*rotation_interval_secs(static_cast<std::uint64_t>(kMax)), kMax);
  auto overflow = rotation_interval_secs(static_cast<std::uint64_t>(kMax) + 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, Error::Kind::IntervalOverflow);
  EXPECT_EQ(overflow.error().message(), "Interval is too big, max value is 9223372036854775807, got 9223372036854775808");
}

}  // namespace
}  // namespace velmard::aggregator::backends::csv_writer
