/*
 * Carries unscraped snapshots and running totals from one process to the next in a file per
 * listening address. KeepPlace::from decides whether there is such a file, where it lies and how
 * old it may be. keep takes the blocks from the store and the totals from the book and writes them
 * within a size limit. revive reads the file, checks its address and age, hands the contents back
 * to book and store, and then removes it. Refused files are counted in a process-wide counter that
 * take_keep_refusals empties.
 */
#include "prometheus_keep.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <metrics/durable_file.h>
#include <metrics/host_port.h>
#include <metrics/log.h>

#include <metrics_server/backends/prometheus.h>
#include <metrics_server/backends/prometheus_keep_file.h>
#include <metrics_server/collector/cache_metrics.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefusedCounter = "_velmard.prometheus.keep_refused";

// Relaxed order is enough, as the number guards no other data.
std::atomic<std::uint64_t> refusals{0};

// "localhost:9090" becomes "localhost_9090". Different addresses can fold to the same file name,
// which is why revive also compares the address stored inside the file.
std::string file_safe(std::string_view address) {
  std::string out;
  for (const char c : address) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

// A configured directory is used as it is; only the default cache home gets a "velmard"
// subdirectory. Without either there is no place, and nothing is kept.
std::optional<fs::path> cache_directory(const PrometheusConfig& config) {
  if (config.cache_directory) return fs::path(*config.cache_directory);
  auto base = collector::cache_metrics::xdg_cache_home();
  if (!base) {
    SPDLOG_WARN("Prometheus endpoint keeps nothing across restarts: {}",
                base.error().context("no cache directory").chain());
    return std::nullopt;
  }
  return *base / "velmard";
}

// Wall time, because the value is compared with one written by another process, where a steady
// clock need not have the same origin.
std::int64_t wall_ns(metrics::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
}

std::uint64_t wall_s(metrics::Clock& clock) {
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wall_ns(clock) / 1'000'000'000, 0));
}

// Counts a file not revived and logs why, with what became of it.
void refuse(const fs::path& file, const std::string& why, bool set_aside) {
  // Counted before the file is dealt with, so the refusal shows even if moving or removing it
  // fails.
  refusals.fetch_add(1, std::memory_order_relaxed);
  std::string fate = "removed";
  if (set_aside) {
    auto aside = metrics::set_file_aside(file, "rejected");
    fate = aside ? "set aside as " + aside->string() : "left in place: " + aside.error().chain();
  } else if (auto removed = metrics::remove_file_durably(file); !removed) {
    fate = "left in place: " + removed.error().chain();
  }
  SPDLOG_WARN("Prometheus endpoint does not revive {}: {}; {} (counted in {})", file.string(), why, fate,
              kRefusedCounter);
}

// What each block may cost in the file at most: its series with their names in full.
std::size_t bound_of(const PreparedBlock& block) {
  // A series with a 20-byte name, two quantiles and no buckets adds 96 + 20 + 36 = 152, so a block
  // of just that one comes to 168.
  std::size_t bytes = 16;
  for (const auto& series : block.series) {
    bytes += 96 + (series.name ? series.name->size() : 0) + 18 * series.quantiles.size();
    if (series.bucket_counts) bytes += 20 * series.bucket_counts->size();
  }
  return bytes;
}

// Adds the newest of `blocks` that fit within `budget` bytes; returns how many it added.
std::size_t add_blocks(KeepWriter& writer, const std::vector<Block>& blocks, std::size_t budget) {
  // Walks back from the end, where the newest block is, and stops at the first that does not fit,
  // so the kept blocks have no gap. With costs 100, 50 and 60 and a budget of 120, it takes 60 and
  // 50 and leaves first at 1.
  std::size_t first = blocks.size();
  for (std::size_t cost = 0; first > 0; --first) {
    const std::size_t next = blocks[first - 1] ? bound_of(*blocks[first - 1]) : 16;
    if (cost + next > budget) break;
    cost += next;
  }
  // Each name goes into the table once and series refer to it by position. The views point into
  // the blocks, which must stay alive until the writer has used them.
  std::vector<std::string_view> names;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t b = first; b < blocks.size(); ++b) {
    if (!blocks[b]) continue;
    for (const auto& series : blocks[b]->series) {
      if (series.name && index.emplace(*series.name, names.size()).second) names.emplace_back(*series.name);
    }
  }
  std::size_t added = 0;
  writer.begin_blocks(names, blocks.size() - first);
  for (std::size_t b = first; b < blocks.size(); ++b) {
    // A null block is written as an empty one, so the number of blocks matches the count given to
    // begin_blocks.
    const PreparedBlock empty;
    const PreparedBlock& block = blocks[b] ? *blocks[b] : empty;
    std::size_t named = 0;
    // Must use the same condition as the loop below, since begin_block announces how many series
    // follow.
    for (const auto& series : block.series) named += series.name && series.family ? 1 : 0;
    writer.begin_block(block.timestamp_s, named);
    for (const auto& series : block.series) {
      // at() finds the name, because the first pass indexed every named series of these same
      // blocks.
      if (series.name && series.family) writer.add_block_series(kept_series(series), index.at(*series.name));
    }
    ++added;
  }
  return added;
}

}  // namespace

// Reads and resets in one step, so a refusal counted at the same moment is neither lost nor
// reported twice.
std::uint64_t take_keep_refusals() noexcept { return refusals.exchange(0, std::memory_order_relaxed); }

std::optional<KeepPlace> KeepPlace::from(const PrometheusConfig& config) {
  const auto parts = metrics::split_host_port(config.listening_address);
  // Port 0 lets the system choose, so the next process could not recognise the address as its own.
  if (!parts || !parts->port || *parts->port == 0) return std::nullopt;
  auto directory = cache_directory(config);
  if (!directory) return std::nullopt;
  // At least one interval: 10 s with idle_intervals at 0 gives 10 s, with 6 it gives 60 s.
  const Nanos idle = config.send_interval * static_cast<std::int64_t>(std::max<std::uint64_t>(config.idle_intervals, 1));
  return KeepPlace{*directory / ("prometheus-" + file_safe(config.listening_address) + ".keep"),
                   config.listening_address, idle};
}

// Returns the number of snapshots given back; running totals are not included, and a missing or
// refused file gives 0.
std::size_t revive(const KeepPlace& place, SeriesBook& book, SnapshotStore& store, metrics::Clock& clock) {
  // A stop cut short by the end of the process leaves its temporary file.
  if (const std::size_t left = metrics::remove_unfinished_writes(place.file); left != 0) {
    SPDLOG_WARN("Prometheus endpoint removed {} unfinished keep file(s) beside {}", left, place.file.string());
  }
  auto read = metrics::read_file_bounded(place.file, kMaxKeepBytes);
  if (!read) {
    refuse(place.file, read.error().chain(), true);
    return 0;
  }
  // A successful read without a value means there is no file, the normal case after a stop with
  // nothing to keep, so it is not counted as a refusal.
  if (!read->has_value()) return 0;
  auto decoded = decode(**read);
  if (!decoded) {
    refuse(place.file, decoded.error().message(), true);
    return 0;
  }
  const Kept& kept = *decoded;
  if (kept.address != place.address) {
    refuse(place.file, fmt::format("it was kept for the address {:?}", kept.address), false);
    return 0;
  }
  const Nanos age{wall_ns(clock) - kept.written_ns};
  // The limit holds both ways, since the clock may have been set back in between. With a limit of
  // 60 s, ages of 45 s and -45 s pass, 61 s and -61 s do not.
  if (age > place.max_age || age < -place.max_age) {
    refuse(place.file,
           fmt::format("it was written {} ago, longer than the {} after which its series would have gone",
                       format_duration(age), format_duration(place.max_age)),
           false);
    return 0;
  }
  const std::uint64_t now_s = wall_s(clock);
  // Totals go into the book before the snapshots are looked at, so they are revived even when the
  // snapshots are left out below.
  const std::size_t totals = book.revive_held(kept.held, now_s);
  std::size_t snapshots = 0;
  if (store.cumulative()) {
    // A cumulative store gets one block built from the book's totals; kept snapshots are not used
    // here.
    if (totals != 0) store.push(book.held_block());
  } else if (!kept.blocks.empty() && kept.options != book.options().signature()) {
    SPDLOG_WARN("Prometheus endpoint does not revive the {} snapshot(s) of {}: they were prepared under another "
                "exposition configuration",
                kept.blocks.size(), place.file.string());
  } else {
    std::vector<Block> blocks;
    blocks.reserve(kept.blocks.size());
    for (const auto& block : kept.blocks) blocks.push_back(book.revive_block(block, now_s));
    snapshots = blocks.size();
    store.give_back(std::move(blocks));
  }
  // Removed only after the contents are handed over, so a process that ends midway leaves the file
  // for the next one.
  if (auto removed = metrics::remove_file_durably(place.file); !removed) {
    SPDLOG_WARN("Prometheus endpoint revived {} but cannot remove it: {}", place.file.string(), removed.error().chain());
  }
  SPDLOG_INFO("Prometheus endpoint revived {} snapshot(s) and {} running total(s) kept by the previous process in {}",
              snapshots, totals, place.file.string());
  return snapshots;
}

// Returns true if everything was written or there was nothing to write; a failed write or anything
// left out gives false.
bool keep(const KeepPlace& place, const SeriesBook& book, SnapshotStore& store, metrics::Clock& clock, Nanos linger) {
  const bool totals = book.options().counter_totals;
  // Asked before take_unserved takes the blocks, so the warning below describes the store as it
  // was on entry.
  const bool unserved = store.unserved();
  const std::vector<Block> blocks = store.take_unserved();
  if (blocks.empty() && (!totals || book.entries() == 0)) return true;

  KeepWriter writer(place.address, wall_ns(clock), book.options().signature());
  bool whole = true;
  if (totals) {
    writer.reserve(std::min(kMaxKeepBytes, book.entries() * 64));
    book.for_each_held([&](const KeptSeries& s) { writer.add_held(s); });
    // Totals may fill the whole file when they are alone, but only half of it beside snapshots: at
    // 60 % of kMaxKeepBytes they stay if there are no blocks and go if there are.
    if (writer.size() > kMaxKeepBytes / 2 && !blocks.empty()) {
      // Snapshots first: their samples are lost for good, while totals merely restart.
      writer.drop_held();
      whole = false;
    } else if (writer.size() > kMaxKeepBytes) {
      writer.drop_held();
      whole = false;
    }
  }
  // The inner min keeps the unsigned subtraction from wrapping: if size plus 64 exceeds the limit,
  // the budget is 0.
  const std::size_t budget = kMaxKeepBytes - std::min(kMaxKeepBytes, writer.size() + 64);
  const std::size_t added = add_blocks(writer, blocks, budget);
  const std::size_t held = writer.held();
  const std::string file = writer.finish();

  std::error_code ec;
  // The error code is not examined, because a missing directory makes the write below fail, and
  // that error is logged.
  fs::create_directories(place.file.parent_path(), ec);
  auto written = metrics::write_file_durably(place.file, file);
  if (!written) {
    const std::string lost = totals ? " (running totals start again from 0)" : "";
    if (unserved) {
      SPDLOG_WARN("Prometheus endpoint closes with what its last {} held unscraped ({} snapshot(s)); unable to keep "
                  "it for the next process{}: {}",
                  format_duration(linger), store.cumulative() ? 1 : blocks.size(), lost, written.error().chain());
    } else {
      SPDLOG_WARN("Prometheus endpoint is unable to keep its state for the next process{}: {}", lost,
                  written.error().chain());
    }
    return false;
  }
  if (added < blocks.size() || !whole) {
    SPDLOG_WARN("Prometheus endpoint keeps at most {} bytes: {} older snapshot(s){} left out of {}", kMaxKeepBytes,
                blocks.size() - added, whole ? "" : " and its running totals", place.file.string());
  }
  SPDLOG_INFO("Prometheus endpoint kept {} unscraped snapshot(s) and {} running total(s) in {} for the next process",
              added, held, place.file.string());
  return added == blocks.size() && whole;
}

}  // namespace velmard::aggregator::backends::prometheus
