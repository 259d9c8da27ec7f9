#pragma once
// The keep file's format: what a Prometheus endpoint keeps for the next process
// (prometheus_keep.h says when and where), as bytes and back.
//
// Kept holds the snapshots not yet served (draining mode), each series as its metric's name
// and figures, and, when the backend keeps running totals, the series book's entries with
// their ages. Layout, all little-endian:
//   "VLMDKEEP" | version u32 | crc32 (zlib) of the payload u32 | payload length u64 | payload
// the payload made of varints (LEB128) and strings (a varint length, then the bytes):
//   address | written at (wall clock, ns since the epoch) | exposition options (signature)
//   held count (u64) | each: kind u8 | name | age | figures
//   name count | each name of the blocks, once
//   block count | each: timestamp flag u8 [| timestamp s] | series count | each: kind u8 |
//                        name index | figures
//   figures: fresh u8 | value | count | sum | max | median | created | quantile count | each:
//            quantile (IEEE double, 8 bytes) | value | bound count | each bound | each bucket
//
// decode() takes outside input: any bytes. Besides the header's checks (magic, version,
// length, checksum) it holds a file to the rules a writer keeps, so that what it revives is
// exposed as validly as what the aggregator hands over: names UTF-8 without control
// characters and in canonical form, each once per table and per snapshot, name indexes in
// range, quantiles between 0 and 1, bounds ascending, timer figures on timers only, no byte
// after the end; counts are never trusted beyond the bytes left.
//
// Plain functions and values; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/result.h>

#include <metrics_server/backends/prometheus_series.h>

namespace velmard::aggregator::backends::prometheus {

inline constexpr std::uint32_t kKeepVersion = 1;
inline constexpr std::size_t kMaxKeepBytes = std::size_t{128} << 20;

// What one keep file holds.
struct Kept {
  std::string address;          // the configured listening address
  std::int64_t written_ns = 0;  // wall clock
  std::string options;          // SeriesOptions::signature() of the writer
  std::vector<KeptSeries> held;
  std::vector<KeptBlock> blocks;  // oldest first
  friend bool operator==(const Kept&, const Kept&) = default;
};

struct KeepDecodeError {
  enum class Kind { NotKeepFile, OtherVersion, CutShort, Checksum, BrokenRule };
  Kind kind = Kind::NotKeepFile;
  std::string detail;
  std::string message() const;
};

// Builds a file piece by piece, so that the stop need not copy the whole book first: the
// header fields, then held series, then the blocks with the names they use.
class KeepWriter {
 public:
  KeepWriter(std::string_view address, std::int64_t written_ns, std::string_view options);
  void add_held(const KeptSeries& series);
  // Leaves out every held series added so far.
  void drop_held();
  // Once, after the held series: the names the blocks' series refer to, and how many blocks come.
  void begin_blocks(const std::vector<std::string_view>& names, std::size_t blocks);
  void begin_block(std::optional<std::uint64_t> timestamp_s, std::size_t series);
  void add_block_series(const KeptSeries& series, std::size_t name_index);
  // The file's size so far, and room for what is to come.
  std::size_t size() const noexcept;
  void reserve(std::size_t bytes);
  std::size_t held() const noexcept { return held_; }
  // The whole file, header first.
  std::string finish();

 private:
  std::string payload_;
  std::size_t held_at_ = 0;
  std::size_t held_ = 0;
};

std::string encode(const Kept& kept);
metrics::Result<Kept, KeepDecodeError> decode(std::string_view bytes);

}  // namespace velmard::aggregator::backends::prometheus
