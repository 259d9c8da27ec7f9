#pragma once
// CarryOver: the interval an orderly stop did not finish, as the aggregator hands it to the
// next process through a file in the cache directory, and that file's format and handling.
//
// The stopping aggregation thread fills one from its tables and writes it; the next process's
// start-up takes it back (reads, checks and removes it) before any input runs. The file is
// outside input to the reader: encode/decode are a versioned, checksummed little-endian format
// bounded in size, and a file that fails any check is set aside (renamed), never trusted.
// Plain values and free functions: any thread, no shared state.
//
// File layout (every integer little-endian):
//   magic "VLMDCARY", u32 version (1), u32 flags (0), u64 interval start (seconds since the
//   epoch), u64 interval length (nanoseconds), u64 body length, the body, u32 CRC-32 of
//   everything before it.
//   body: counters, gauges, timers, sets, each a u32 entry count followed by its entries;
//   a name is a u32 length and its bytes; a counter or gauge a name and a u64 value; a timer
//   a name, a u32 slot count and per slot u64 highest value and u64 count (ascending, counts
//   not 0); a set a name, a u32 member count and the u64 member hashes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator {

// The file's name in the cache directory.
inline constexpr std::string_view kCarryOverFileName = "aggregator-interval.carry";
// The largest file written or read; a larger interval is emitted at the stop instead.
inline constexpr std::size_t kMaxCarryOverBytes = std::size_t{256} << 20;
// Names longer than this are refused by the reader (the aggregator's names are far shorter).
inline constexpr std::size_t kMaxCarriedNameLength = 65536;
inline constexpr std::uint32_t kCarryOverVersion = 1;

struct CarryOver {
  struct Value {
    std::string name;
    std::uint64_t value = 0;
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Timer {
    std::string name;
    std::vector<TimingBucket> slots;  // the histogram's non-empty slots, ascending
    friend bool operator==(const Timer&, const Timer&) = default;
  };
  struct Set {
    std::string name;
    std::vector<std::uint64_t> members;  // hashes of the members' texts
    friend bool operator==(const Set&, const Set&) = default;
  };

  std::uint64_t interval_start = 0;  // seconds since the epoch: the snapshot it belongs to is
                                     // stamped interval_start + the interval's whole seconds
  std::uint64_t interval_nanos = 0;
  std::vector<Value> counters;
  std::vector<Value> gauges;
  std::vector<Timer> timers;
  std::vector<Set> sets;

  bool empty() const noexcept { return counters.empty() && gauges.empty() && timers.empty() && sets.empty(); }
  friend bool operator==(const CarryOver&, const CarryOver&) = default;
};

// Why a file was refused.
enum class CarryOverFault {
  Truncated,         // shorter than its header or its lengths say
  TooLarge,          // longer than kMaxCarryOverBytes
  BadMagic,          // not a carry-over file
  OtherVersion,      // written by another version of the format
  BadChecksum,       // the content does not match its checksum
  BadLength,         // the body's length or an entry count disagrees with the bytes
  BadEntry,          // an empty, overlong or invalid UTF-8 name, unordered or empty timer slots
  BadInterval,       // interval length 0, or a start that is not a whole number of intervals
  OtherInterval,     // a valid file for another send interval
  Unreadable,        // cause: the system error (open, read, not a regular file of this user)
};
std::string_view fault_text(CarryOverFault fault) noexcept;

struct CarryOverError {
  CarryOverFault fault = CarryOverFault::Truncated;
  std::optional<metrics::Error> cause;
  metrics::Error to_error() const { return metrics::Error(std::string(fault_text(fault)), cause); }
};

std::string encode(const CarryOver& carry);
// Checks everything the layout above requires; allocates no more than the input's size
// justifies.
metrics::Result<CarryOver, CarryOverError> decode(std::span<const std::uint8_t> bytes);

// Writes `carry` to `directory`/kCarryOverFileName durably (metrics/durable_file.h: mode 0600,
// the old file or the whole new one). Fails (writing nothing) beyond kMaxCarryOverBytes.
metrics::Result<void, metrics::Error> write_carry_over(const std::filesystem::path& directory, const CarryOver& carry);

// The suffix a refused file is renamed with (the last one refused replaces the one before).
inline constexpr std::string_view kRejectedSuffix = "rejected";

// What take_carry_over found.
struct TakenCarryOver {
  std::optional<CarryOver> carry;        // a valid file of `interval_nanos`, now removed
  std::optional<metrics::Error> refused; // a file that was set aside (or could not be removed)
};

// Reads `directory`/kCarryOverFileName if there is one. A valid file of the same interval is
// removed and returned; a file that cannot be removed is not returned (it would count twice),
// and one that fails a check (a link or anything but a regular file included) is renamed to
// "<name>.rejected" beside it; either is reported in `refused`. No file: neither.
TakenCarryOver take_carry_over(const std::filesystem::path& directory, std::uint64_t interval_nanos);

}  // namespace velmard::aggregator
