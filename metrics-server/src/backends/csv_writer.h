#pragma once
// CSVBackend: the blocking backend that appends every aggregated metric as CSV rows to one
// file per instance id in a configured directory, rotating the files at fixed boundaries.
//
// Owned by its backend thread (a SyncBackend, see backend.h); nothing else touches it. Files
// open lazily at the first row of an instance and stay open until the next rotation or until
// the backend is dropped, which flushes and closes them. CsvFileWriter is the small RFC 4180
// writer underneath (line-feed record ends, 8 KiB buffer, quoting only where needed).
// Hot path: CSVBackend::send -> write_record; rows reuse the writer's buffers (no allocation
// once warm) and each open file sees one write per 8 KiB plus one per snapshot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <metrics/clock.h>
#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::backends::csv_writer {

// The backend's error: the kind, the data its message needs and the underlying error.
struct Error {
  enum class Kind { FileOpenError, WriteError, IOError, IntervalOverflow, CreateDirectories };

  Kind kind = Kind::IOError;
  std::string path;            // FileOpenError, CreateDirectories
  std::uint64_t interval = 0;  // IntervalOverflow: the interval in seconds
  std::optional<metrics::Error> cause;

  static Error file_open(std::string path, metrics::Error cause);
  static Error write(metrics::Error cause);
  static Error io(metrics::Error cause);
  static Error interval_overflow(std::uint64_t interval, metrics::Error cause);
  static Error create_directories(std::string path, metrics::Error cause);

  std::string message() const;
  metrics::Error to_error() const;
};


// "2024-05-01 12:00:00" (row time) and "2024-05-01T12:00:00Z" (file names), UTC. Every signed
// 64-bit second count has a date: years beyond 9999 simply get more digits.
std::string format_row_time(std::int64_t epoch_seconds);
std::string format_file_time(std::int64_t epoch_seconds);

// File name of an instance's file started at `epoch_seconds`. The instance id comes from
// metric names, so it must never reach outside the directory: "/" and NUL become "_".
std::string file_name(std::string_view instance_id, std::int64_t epoch_seconds);

// A double in the shortest form that reads back the same, without exponent, integral values
// without fraction ("3", "0.25", "99.9").
std::string format_double(double value);

// The rotation interval in whole seconds: fails when it does not fit a signed 64-bit value.
metrics::Result<std::int64_t, Error> rotation_interval_secs(std::uint64_t whole_seconds);

// Start of the current rotation period for `now`: aligned to offset + k * interval when an
// offset is given, `now` itself otherwise. Empty when the arithmetic leaves the signed
// 64-bit range (a boundary beyond the representable dates). REQUIRES: interval > 0.
std::optional<std::int64_t> initial_datetime(std::int64_t now, std::int64_t interval,
                                             std::optional<std::int64_t> offset);

// One open CSV file: rows are serialised into an 8 KiB buffer that reaches the file when the
// next row would overflow it and on flush(); a row longer than the buffer goes out at once.
// Bytes a failed write left behind stay buffered, so a later flush (or the destructor, which
// writes out what is still buffered and closes the file) never splits or repeats a row.
class CsvFileWriter {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  // Opens `path` for appending, creating it (0666 before the umask). Fails with FileOpenError.
  static metrics::Result<CsvFileWriter, Error> open(const std::string& path, char delimiter);

  CsvFileWriter(CsvFileWriter&& other) noexcept;
  CsvFileWriter& operator=(CsvFileWriter&& other) noexcept;
  CsvFileWriter(const CsvFileWriter&) = delete;
  CsvFileWriter& operator=(const CsvFileWriter&) = delete;
  ~CsvFileWriter();

  const std::string& path() const noexcept { return path_; }
  // Whether open() created the file (it did not exist before).
  bool created() const noexcept { return created_; }
  // Closes the file without writing what is buffered and, if open() created it, removes it:
  // a file that could not even take its header is not left behind.
  void discard() noexcept;
  // The file's current size on disk (buffered bytes not counted). Fails with FileOpenError.
  metrics::Result<std::uint64_t, Error> file_size() const;
  // Serialises one record. Fails with WriteError when a full buffer cannot be written out.
  metrics::Result<void, Error> write_record(std::initializer_list<std::string_view> fields);
  // Writes the buffer to the file. Fails with IOError.
  metrics::Result<void, Error> flush();

 private:
  CsvFileWriter(int fd, std::string path, char delimiter, bool created);
  void append_field(std::string_view field);
  // Writes the whole buffer to the file: 0 or the errno of the failed write, after which the
  // unwritten rest stays buffered.
  int drain() noexcept;
  void close() noexcept;

  int fd_ = -1;
  std::string path_;
  char delimiter_ = ',';
  bool created_ = false;
  std::string buffer_;  // reserved to kBufferSize once; reused for the file's life
  std::string row_;  // scratch space for the record being serialised
};

// The CSV backend (display name "CSV").
class CSVBackend {
 public:
  using Config = backends::CsvConfig;
  using Error = csv_writer::Error;
  static constexpr const char* kName = "CSV";
  static constexpr std::int64_t kNoRotation = std::numeric_limits<std::int64_t>::max();

  // Builds the backend; touches no file. Fails only with IntervalOverflow.
  static metrics::Result<CSVBackend, Error> init(Config config);
  static metrics::Result<CSVBackend, Error> init(Config config, metrics::ClockPtr clock);

  // Rotates if due, writes every row of the snapshot and flushes every open file. Returns the
  // first error met; rows written before it stay written.
  metrics::Result<void, Error> send(const AggregatedTimestamp& snapshot);

  std::int64_t rotation_interval() const noexcept { return rotation_interval_secs_; }
  // The next rotation boundary (seconds since the epoch), kNoRotation when none.
  std::int64_t rotation_timestamp() const noexcept { return rotation_timestamp_; }

 private:
  CSVBackend(Config config, metrics::ClockPtr clock, std::int64_t interval, std::int64_t next_rotation);

  metrics::Result<void, Error> rotate();
  metrics::Result<void, Error> write(const AggregatedMetric& metric, std::string_view dt);
  metrics::Result<void, Error> write_record(std::string_view name, std::string_view dt, std::uint8_t type_id,
                                            std::string_view name_ext, std::string_view value);
  metrics::Result<CsvFileWriter, Error> writer(std::string_view instance_id, std::int64_t epoch_seconds) const;
  metrics::Result<void, Error> flush_all();
  std::string_view instance_of(std::string_view metric_name) const noexcept;

  Config config_;
  std::map<std::string, CsvFileWriter, std::less<>> writers_;
  std::int64_t rotation_interval_secs_ = 0;
  std::int64_t rotation_timestamp_ = kNoRotation;
  metrics::ClockPtr clock_;  // its wall clock drives the rotation arithmetic
};

}  // namespace velmard::aggregator::backends::csv_writer
