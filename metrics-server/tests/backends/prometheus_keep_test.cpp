// Keeping across a restart: the keep file's life at the stop and the next start (kept,
// revived and removed; refused and set aside or removed, and counted; no writable directory)
// and where an endpoint keeps it.

#include <metrics_server/backends/prometheus_keep.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <metrics/durable_file.h>

#include <metrics_server/backends/prometheus.h>

#include <log_capture.h>

#include "keep_fixtures.h"

namespace velmard::aggregator::backends::prometheus {
namespace {

namespace fs = std::filesystem;

using namespace keep_fixtures;


// Each test gets its own temporary directory, a place to keep that allows files up to 50s old, and
// a clock that moves only when a test advances it, so the ages compared with that limit are exact.
class KeepPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a mutable string,
    // and dir_ may be set only after the call succeeded.
    std::string pattern = (fs::temp_directory_path() / "prometheus-keep-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    place_ = KeepPlace{dir_ / "prometheus-a_1.keep", "a:1", std::chrono::seconds(50)};
    (void)take_keep_refusals();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A draining endpoint with counter totals that got three snapshots, none served.
  void fill(SeriesBook& book, SnapshotStore& store) {
    // Pushes 1, 2 and 3 through the same book, so its running total stands at 6 afterwards.
    for (std::uint64_t ts = 1; ts <= 3; ++ts) store.push(book.prepare(snapshot(ts, ts), 100));
  }

  fs::path dir_;
  KeepPlace place_;
  metrics::ManualClock clock_{metrics::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
};

TEST_F(KeepPlaceTest, WhatTheStopKeepsTheNextStartServesAndTheFileGoes) {
  SeriesBook book(options(false, true));
  SnapshotStore store;
  fill(book, store);
  const std::vector<Block> held = store.peek();
  // A scrape in flight when the stop comes: its snapshots are kept too, before the others.
  const std::vector<Block> in_flight = store.take_all();
  // take_all() emptied the store, so snapshot 4 is the only one in it, and peek().front() below
  // appends exactly that one: the expected order is 1, 2, 3, 4.
  store.push(book.prepare(snapshot(4, 4), 100));
  std::vector<Block> all = in_flight;
  all.push_back(store.peek().front());

  // The three taken snapshots were never given back to the store, yet they must be in the file
  // too. The store ends up empty, with nothing left unserved.
  ASSERT_TRUE(keep(place_, book, store, clock_, std::chrono::seconds(2)));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.unserved());
  ASSERT_TRUE(fs::exists(place_.file));
  // Masking with perms::all compares the whole mode, so an extra group or other bit fails as well
  // as a missing owner bit.
  EXPECT_EQ(fs::status(place_.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Three seconds pass between the stop and the start, well within the 50s limit.
  clock_.advance(std::chrono::seconds(3));
  SeriesBook next(options(false, true));
  SnapshotStore next_store;
  EXPECT_EQ(revive(place_, next, next_store, clock_), 4u);
  EXPECT_FALSE(fs::exists(place_.file));
  EXPECT_EQ(exposed(next_store.take_all()), exposed(all));
  // The totals come from the file and not from the new book: 1+2+3+4 were kept, and the fifth
  // snapshot brings the total to 15.
  EXPECT_NE(exposed({next.prepare(snapshot(5, 5), 200)}).find("db_rows_total{host=\"db1\",region=\"eu\"} 15"),
            std::string::npos)
      << "the totals continue";
  EXPECT_EQ(take_keep_refusals(), 0u);
}

TEST_F(KeepPlaceTest, AFileThatCannotBeRevivedIsCountedAndSetAsideOrRemoved) {
  SeriesBook book(options(false, true));
  SnapshotStore store;
  fill(book, store);
  ASSERT_TRUE(keep(place_, book, store, clock_, std::chrono::seconds(2)));
  std::ifstream in(place_.file, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});

  struct Case {
    const char* what;
    std::string content;
    std::chrono::seconds later;
    const char* says;
    const char* left;  // the file left beside, if any
  };
  // Each case alters one thing about a good file. The second replaces the first nine bytes, the
  // eight letters and the byte after them; the third leaves the content intact and starts 51s
  // later, one second past the limit.
  const std::vector<Case> cases = {
      {"damaged", good.substr(0, good.size() / 2), std::chrono::seconds(1), "cut short", ".rejected"},
      {"of another version", "VLMDKEEP\x09" + good.substr(9), std::chrono::seconds(1), "another version", ".rejected"},
      {"too old", good, std::chrono::seconds(51), "longer than the 50s", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so a .rejected file left by the previous one cannot satisfy
    // the check below.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_TRUE(metrics::write_file_durably(place_.file, c.content));
    metrics::ManualClock later(clock_.wall_now() + c.later);
    velmard_test::LogCapture log;
    SeriesBook next(options(false, true));
    SnapshotStore next_store;
    EXPECT_EQ(revive(place_, next, next_store, later), 0u);
    EXPECT_EQ(next_store.size(), 0u);
    // A refused file must leave the book empty too, or totals read from part of it would continue
    // in the new process.
    EXPECT_EQ(next.entries(), 0u);
    EXPECT_EQ(take_keep_refusals(), 1u);
    EXPECT_EQ(log.count("Prometheus endpoint does not revive"), 1u);
    EXPECT_EQ(log.count(c.says), 1u);
    EXPECT_FALSE(fs::exists(place_.file));
    if (c.left != nullptr) {
      EXPECT_TRUE(fs::exists(place_.file.string() + c.left));
    }
  }

  // The path stays the same and only the address differs, so the refusal must come from the
  // address recorded in the file. The clock has not moved, which rules out age.
  KeepPlace other = place_;
  other.address = "b:1";
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  ASSERT_TRUE(metrics::write_file_durably(other.file, good));
  SeriesBook next(options(false, true));
  SnapshotStore next_store;
  EXPECT_EQ(revive(other, next, next_store, clock_), 0u);
  EXPECT_EQ(take_keep_refusals(), 1u) << "a file kept for another address";
}

TEST_F(KeepPlaceTest, WithoutAWritableDirectoryTheStopSaysWhatIsLost) {
  ASSERT_TRUE(metrics::write_file_durably(dir_ / "not-a-directory", "x"));
  // A regular file stands where the directory should be, so the write fails even for a user whom
  // permission bits would not stop.
  KeepPlace place{dir_ / "not-a-directory" / "prometheus-a_1.keep", "a:1", std::chrono::seconds(50)};
  SeriesBook book(options(false, true));
  SnapshotStore store;
  fill(book, store);
  velmard_test::LogCapture log;
  EXPECT_FALSE(keep(place, book, store, clock_, std::chrono::seconds(2)));
  // The 2s is the last argument given to keep(), and the three snapshots are those from fill().
  EXPECT_EQ(log.count("Prometheus endpoint closes with what its last 2s held unscraped (3 snapshot(s)); unable to "
                      "keep it for the next process (running totals start again from 0): "),
            1u);
  EXPECT_EQ(log.count("not-a-directory"), 1u) << "the cause names the place";
}

TEST(PrometheusKeepPlace, AnEndpointKeepsByItsAddressUnlessItsPortIsEphemeral) {
  PrometheusConfig config{"[::1]:9898"};
  config.cache_directory = "/var/cache/velmard";
  config.send_interval = std::chrono::seconds(2);
  config.idle_intervals = 7;
  const auto place = KeepPlace::from(config);
  ASSERT_TRUE(place);
  // Every bracket and colon becomes one underscore: "[::1]:9898" turns into "___1__9898". The
  // address itself is kept unaltered beside it.
  EXPECT_EQ(place->file, fs::path("/var/cache/velmard/prometheus-___1__9898.keep"));
  EXPECT_EQ(place->address, "[::1]:9898");
  // The age limit is send_interval times idle_intervals, here 2s * 7 = 14s.
  EXPECT_EQ(place->max_age, std::chrono::seconds(14));
  // With port 0 the system picks a port at each start, so the configured address does not identify
  // an endpoint across a restart and there is no place to keep.
  config.listening_address = "127.0.0.1:0";
  EXPECT_FALSE(KeepPlace::from(config));
}

}  // namespace
}  // namespace velmard::aggregator::backends::prometheus
