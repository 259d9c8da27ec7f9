/*
 * Writes snapshots as delimited text rows, with one open file per instance, and moves to new files
 * when a snapshot's time reaches the rotation boundary. A send formats the time once, rotates if
 * due, splits each metric into records and ends by flushing the open files. A record finds its
 * instance's writer in the shared map or opens one, and the writer builds the row, buffers it and
 * passes it to the kernel in larger pieces. The boundary is set at init and advanced by rotation.
 * Failures travel back as results, except in closing, which can only log.
 */
#include <metrics_server/backends/csv_writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <metrics/log.h>
#include <metrics/tagged_name.h>

namespace velmard::aggregator::backends::csv_writer {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Text of a number in a caller-owned buffer, so rows are built without allocating.
// Hot path: every value of every row goes through here.
struct NumberText {
  char text[512];  // the longest shortest-form fixed double (subnormals) is about 330 chars
  std::size_t size = 0;
  std::string_view view() const noexcept { return {text, size}; }
};

// A 64-bit value has at most 20 digits, so the conversion cannot run out of room and its error
// code is not looked at.
NumberText unsigned_text(std::uint64_t value) noexcept {
  NumberText out;
  out.size = static_cast<std::size_t>(std::to_chars(out.text, out.text + sizeof out.text, value).ptr - out.text);
  return out;
}

NumberText double_text(double value) noexcept {
  NumberText out;
  // The fixed format without precision is the shortest text that reads back the same value.
  out.size = static_cast<std::size_t>(
      std::to_chars(out.text, out.text + sizeof out.text, value, std::chars_format::fixed).ptr - out.text);
  // Fixed notation never uses an exponent: 1e21 comes out as 1 followed by 21 zeros.
  return out;
}

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from days since 1970-01-01 (H. Hinnant's civil_from_days),
// valid over the whole signed 64-bit range of seconds.
CivilTime civil_time(std::int64_t epoch_seconds) noexcept {
  std::int64_t days = epoch_seconds / kSecondsPerDay;
  std::int64_t secs = epoch_seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a step down: -1 gives day 0 and -1
  // seconds, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  // Days are counted from 1 March of year 0, so that a leap day is the last day of its year and
  // the month arithmetic needs no special case for it.
  const std::int64_t z = days + 719468;
  // The subtraction makes the division round down for negative z: z = -1 gives era -1 and day
  // 146096 of that era, not era 0 with a negative day.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // For 1970-01-01, z is 719468, era 4 and doe 135080; this gives yoe 369, then doy 306, mp 10,
  // day 1 and month 1.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs % 3600 / 60),
          static_cast<unsigned>(secs % 60)};
}

std::string format_time(std::int64_t epoch_seconds, char separator, std::string_view suffix) {
  // The year is padded to at least four characters and grows beyond that for distant dates, so the
  // text has no fixed length.
  const CivilTime t = civil_time(epoch_seconds);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", t.year, t.month, t.day, separator, t.hour,
                     t.minute, t.second, suffix);
}

std::int64_t saturated_seconds(std::uint64_t timestamp) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A plain cast of a larger value would turn negative, giving a date before 1970 and a time that
  // compares as earlier than the rotation boundary.
  return static_cast<std::int64_t>(timestamp > kMax ? kMax : timestamp);
}

// Puts the path into the cause, because the message for write and flush failures does not name the
// file.
metrics::Error file_error(const std::string& path, int errnum) {
  return metrics::Error("CSV file " + path, metrics::system_error(errnum));
}

void warn_rotation_out_of_range() {
  SPDLOG_WARN("Next rotation boundary is beyond the representable dates: files will not be rotated any more");
}

}  // namespace

// ---- Error -----------------------------------------------------------------------------

Error Error::file_open(std::string path, metrics::Error cause) {
  return {Kind::FileOpenError, std::move(path), 0, std::move(cause)};
}
Error Error::write(metrics::Error cause) { return {Kind::WriteError, {}, 0, std::move(cause)}; }
Error Error::io(metrics::Error cause) { return {Kind::IOError, {}, 0, std::move(cause)}; }
Error Error::interval_overflow(std::uint64_t interval, metrics::Error cause) {
  return {Kind::IntervalOverflow, {}, interval, std::move(cause)};
}
Error Error::create_directories(std::string path, metrics::Error cause) {
  return {Kind::CreateDirectories, std::move(path), 0, std::move(cause)};
}

std::string Error::message() const {
  // Write and flush failures share one text and differ only in kind; the cause tells which file
  // and which system error.
  switch (kind) {
    case Kind::FileOpenError:
      return "Unable to open CSV file " + path;
    case Kind::WriteError:
    case Kind::IOError:
      return "Unable to write data to CSV file";
    case Kind::IntervalOverflow:
      return fmt::format("Interval is too big, max value is {}, got {}", std::numeric_limits<std::int64_t>::max(),
                         interval);
    case Kind::CreateDirectories:
      return "Unable to crate target directory " + path;
  }
  return "Unable to write data to CSV file";
}

metrics::Error Error::to_error() const { return metrics::Error(message(), cause); }

// ---- Free helpers ----------------------------------------------------------------------

namespace {
// Whole seconds since the epoch of the clock's wall time.
std::int64_t wall_seconds(metrics::Clock& clock) {
  return clock.wall_now().time_since_epoch().count();
}
}  // namespace

std::string format_row_time(std::int64_t epoch_seconds) { return format_time(epoch_seconds, ' ', ""); }
std::string format_file_time(std::int64_t epoch_seconds) { return format_time(epoch_seconds, 'T', "Z"); }

// The name is precise to the second, so the same instance and second give the same path, and
// opening it again appends. Instance "a/b" at time 0 gives "a_b_1970-01-01T00:00:00Z.csv".
std::string file_name(std::string_view instance_id, std::int64_t epoch_seconds) {
  std::string name(instance_id);
  for (char& c : name) {
    // A slash would point into another directory, and a zero byte would end the path early in the
    // system call.
    if (c == '/' || c == '\0') c = '_';
  }
  name += '_';
  name += format_file_time(epoch_seconds);
  name += ".csv";
  return name;
}

std::string format_double(double value) { return std::string(double_text(value).view()); }

metrics::Result<std::int64_t, Error> rotation_interval_secs(std::uint64_t whole_seconds) {
  // Must come before the cast, which would make a larger value negative.
  if (whole_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return metrics::Err(Error::interval_overflow(
        whole_seconds, metrics::Error("the interval does not fit a signed 64-bit number of seconds")));
  }
  return static_cast<std::int64_t>(whole_seconds);
}

// Steps whole intervals from the offset to a period start no later than now. With now 100,
// interval 60 and offset 10, the distance is 90, one whole period fits and the start is 70; init
// then puts the first boundary at 130. The interval must not be 0, which init ensures. Empty when
// a step leaves the 64-bit range.
std::optional<std::int64_t> initial_datetime(std::int64_t now, std::int64_t interval,
                                             std::optional<std::int64_t> offset) {
  // Without an offset the periods count from now, so the first rotation comes one full interval
  // after the start.
  if (!offset) return now;
  const std::int64_t o = *offset;
  std::int64_t d = 0;
  if (__builtin_sub_overflow(now, o, &d)) return std::nullopt;
  std::int64_t q = d / interval;  // truncated toward zero
  // For an offset in the future truncation rounds the wrong way: now 100, offset 130 and interval
  // 60 give -30 / 60 = 0, and the decrement to -1 moves the start from 130 back to 70.
  if (d < 0 && __builtin_sub_overflow(q, 1, &q)) return std::nullopt;
  std::int64_t periods = 0;
  std::int64_t start = 0;
  if (__builtin_mul_overflow(interval, q, &periods) || __builtin_add_overflow(o, periods, &start)) {
    return std::nullopt;
  }
  return start;
}

// ---- CsvFileWriter ---------------------------------------------------------------------

CsvFileWriter::CsvFileWriter(int fd, std::string path, char delimiter, bool created)
    : fd_(fd), path_(std::move(path)), delimiter_(delimiter), created_(created) {
  buffer_.reserve(kBufferSize);
}

metrics::Result<CsvFileWriter, Error> CsvFileWriter::open(const std::string& path, char delimiter) {
  // Created exclusively first, so that the writer knows whether the file is its own.
  bool created = true;
  // With O_EXCL the call fails with EEXIST instead of opening a file that is already there, so
  // success proves that this writer made it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // O_CREAT stays, so the call also succeeds if the file vanished between the two calls. Such a
    // file still counts as not created here, and discard leaves it in place.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) return metrics::Err(Error::file_open(path, metrics::system_error(errno)));
  return CsvFileWriter(fd, path, delimiter, created);
}

// Unlike close, drops the buffered rows unwritten. A file that existed before is closed but not
// removed.
void CsvFileWriter::discard() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  // Marks the writer as closed, so that the destructor neither drains nor closes the descriptor
  // number again.
  fd_ = -1;
  buffer_.clear();
  if (created_) ::unlink(path_.c_str());
}

CsvFileWriter::CsvFileWriter(CsvFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      delimiter_(other.delimiter_),
      created_(other.created_),
      buffer_(std::move(other.buffer_)),
      row_(std::move(other.row_)) {
  // A moved-from string may still hold text, so it is emptied explicitly.
  other.buffer_.clear();
}

CsvFileWriter& CsvFileWriter::operator=(CsvFileWriter&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: it writes this writer's own buffered rows to its
    // own descriptor and needs its path for the log. Rotation relies on this to finish the
    // previous file.
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    delimiter_ = other.delimiter_;
    created_ = other.created_;
    buffer_ = std::move(other.buffer_);
    row_ = std::move(other.row_);
    other.buffer_.clear();
  }
  return *this;
}

CsvFileWriter::~CsvFileWriter() { close(); }

// May be called repeatedly and on a moved-from writer, as the descriptor is then -1. Rows that
// cannot be written here are lost.
void CsvFileWriter::close() noexcept {
  if (fd_ < 0) return;
  if (const int failure = drain(); failure != 0) {
    SPDLOG_ERROR("Unable to write buffered rows to CSV file {} while closing it: {}", path_,
                 metrics::system_error_text(failure));
  }
  ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

// Asks the descriptor, not the path, so a rename does not matter. Rows still in the buffer are not
// counted.
metrics::Result<std::uint64_t, Error> CsvFileWriter::file_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return metrics::Err(Error::file_open(path_, metrics::system_error(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

void CsvFileWriter::append_field(std::string_view field) {
  // The length is passed explicitly because the array has no terminating zero.
  const char specials[] = {delimiter_, '"', '\r', '\n'};
  if (field.find_first_of(std::string_view(specials, sizeof specials)) == std::string_view::npos) {
    row_ += field;
    return;
  }
  row_ += '"';
  for (char c : field) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') row_ += '"';
    row_ += c;
  }
  row_ += '"';
}

// Assembles the row separately first, so that its length is known before it is decided whether the
// buffer has room. Success means buffered, not yet written to the file.
metrics::Result<void, Error> CsvFileWriter::write_record(std::initializer_list<std::string_view> fields) {
  row_.clear();
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) row_ += delimiter_;
    first = false;
    append_field(field);
  }
  row_ += '\n';
  // Makes room for the new row. An empty buffer is skipped, since a row larger than the limit
  // would not fit after draining either. If draining fails, the new row is not added.
  if (!buffer_.empty() && buffer_.size() + row_.size() > kBufferSize) {
    if (const int failure = drain(); failure != 0) return metrics::Err(Error::write(file_error(path_, failure)));
  }
  buffer_ += row_;
  // Reached when the row fills the buffer exactly or is larger than it. If draining fails here,
  // the row is already in the buffer and its unwritten part stays for the next drain.
  if (buffer_.size() >= kBufferSize) {
    if (const int failure = drain(); failure != 0) return metrics::Err(Error::write(file_error(path_, failure)));
  }
  return {};
}

// Hands the rows to the kernel with write and does not force them to the disk.
metrics::Result<void, Error> CsvFileWriter::flush() {
  if (const int failure = drain(); failure != 0) return metrics::Err(Error::io(file_error(path_, failure)));
  return {};
}

// Returns 0 or an errno value. One write may take only part of the data, so the loop goes on from
// the first byte not taken.
int CsvFileWriter::drain() noexcept {
  std::size_t written = 0;
  int failure = 0;
  while (written < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that takes nothing without an error is reported as EIO; otherwise the loop could
      // spin forever.
      failure = n < 0 ? errno : EIO;
      break;
    }
  }
  // Runs after a failure too: the bytes already in the file leave the buffer, so the next drain
  // continues after them and does not repeat them.
  buffer_.erase(0, written);
  return failure;
}

// ---- CSVBackend ------------------------------------------------------------------------

CSVBackend::CSVBackend(Config config, metrics::ClockPtr clock, std::int64_t interval, std::int64_t next_rotation)
    : config_(std::move(config)),
      rotation_interval_secs_(interval),
      rotation_timestamp_(next_rotation),
      clock_(std::move(clock)) {}

metrics::Result<CSVBackend, Error> CSVBackend::init(Config config) { return init(std::move(config), metrics::system_clock()); }

metrics::Result<CSVBackend, Error> CSVBackend::init(Config config, metrics::ClockPtr clock) {
  std::uint64_t whole_seconds = 0;
  // A missing, zero or negative age leaves the interval at 0, which means no rotation. The sign is
  // checked before the cast to unsigned, which would make a negative age huge.
  if (config.rotation_age && config.rotation_age->count() > 0) {
    // Fractions are cut, so an age below one second also turns rotation off.
    whole_seconds = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(*config.rotation_age).count());
  }
  auto interval = rotation_interval_secs(whole_seconds);
  if (!interval) return metrics::Err(std::move(interval).error());

  std::int64_t next_rotation = kNoRotation;
  if (*interval != 0) {
    const std::int64_t now = wall_seconds(*clock);
    const std::optional<std::int64_t> start = initial_datetime(now, *interval, config.rotation_offset);
    // A boundary that happens to equal the marker value would read as no rotation, so it is
    // handled like an overflow.
    if (!start || __builtin_add_overflow(*start, *interval, &next_rotation) || next_rotation == kNoRotation) {
      warn_rotation_out_of_range();
      next_rotation = kNoRotation;
    }
  }
  if (config.prefix_as_ovra_instance && !config.ovra_instance.empty()) {
    SPDLOG_WARN("Configuration parameter 'ovra_instance' is ignored: Metrics name prefix will be used and instance ID");
  }
  return CSVBackend(std::move(config), std::move(clock), *interval, next_rotation);
}

metrics::Result<void, Error> CSVBackend::send(const AggregatedTimestamp& snapshot) {
  const std::int64_t timestamp = saturated_seconds(snapshot.timestamp);
  const std::string dt = format_row_time(timestamp);
  // The snapshot's own time decides, not the clock, so a late snapshot is still compared by the
  // time it describes. Rotation comes before the rows are written, so a snapshot at the boundary
  // goes to the new file.
  if (rotation_timestamp_ != kNoRotation && timestamp >= rotation_timestamp_) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  for (const AggregatedMetric& metric : snapshot.data) {
    // Stops at the first failure; rows accepted before it stay in the buffers or files.
    if (auto written = write(metric, dt); !written) return written;
  }
  // Without this, success could be reported while rows were still only in memory.
  return flush_all();
}

// Moves each open instance to a file named after the boundary, not after the current time. With
// boundary 100, interval 60 and a snapshot at 250, the boundary becomes 160, and the next snapshot
// at or after 160 rotates again.
metrics::Result<void, Error> CSVBackend::rotate() {
  const std::int64_t boundary = rotation_timestamp_;
  for (auto& [instance, current] : writers_) {
    auto next = writer(instance, boundary);
    // The old writer is still in place and the boundary has not moved, so the next due send tries
    // again. Instances already switched then reopen the same path, find it non-empty and append
    // without a second header.
    if (!next) return metrics::Err(std::move(next).error());
    current = std::move(*next);  // flushes and closes the previous file
  }
  // Once per snapshot, even when it is several periods late: the following snapshots catch up.
  if (__builtin_add_overflow(rotation_timestamp_, rotation_interval_secs_, &rotation_timestamp_) ||
      rotation_timestamp_ == kNoRotation) {
    warn_rotation_out_of_range();
    // An overflowing addition has stored a wrapped value in the boundary, so it must be
    // overwritten. The files now open stay in use.
    rotation_timestamp_ = kNoRotation;
  }
  return {};
}

metrics::Result<void, Error> CSVBackend::write(const AggregatedMetric& metric, std::string_view dt) {
  const std::string_view name = *metric.metric_name;
  return std::visit(
      [&](const auto& value) -> metrics::Result<void, Error> {
        using T = std::decay_t<decltype(value)>;
        // The branch sets the type column: 0 for counters, 1 for gauges and 2 for the remaining
        // kind, which alone fills the name extension column and spreads over several rows.
        if constexpr (std::is_same_v<T, CounterValue>) {
          return write_record(name, dt, 0, "", unsigned_text(value.value).view());
        } else if constexpr (std::is_same_v<T, GaugeValue>) {
          return write_record(name, dt, 1, "", unsigned_text(value.value).view());
        } else {
          const std::pair<std::string_view, NumberText> rows[] = {
              {"mean", double_text(value.mean)},        {"std", double_text(value.std)},
              {"max", unsigned_text(value.max)},        {"min", unsigned_text(value.min)},
              {"sum", unsigned_text(value.sum)},        {"count", unsigned_text(value.count)},
              {"median", unsigned_text(value.median)},
          };
          // Gives seven rows for one metric, followed by one per quantile.
          for (const auto& [ext, text] : rows) {
            if (auto r = write_record(name, dt, 2, ext, text.view()); !r) return r;
          }
          for (const QuantileValue& q : value.quantiles) {
            // The label is "p" and the shortest text of the percentage: 75 gives p75 and 99.9
            // gives p99.9. The digits are a view into this buffer, so it must outlive them.
            NumberText ext = double_text(q.percent());
            std::string_view digits = ext.view();
            // One byte more than the number buffer, so the prefix fits before even the longest
            // text.
            char label[sizeof ext.text + 1];
            label[0] = 'p';
            digits.copy(label + 1, digits.size());
            // copy adds no terminating zero, so the length is given here.
            const std::string_view label_view(label, digits.size() + 1);
            if (auto r = write_record(name, dt, 2, label_view, unsigned_text(q.value).view()); !r) return r;
          }
          return {};
        }
      },
      metric.kind);
}

// The result is a view into the configuration or the metric name, so it must be copied to be kept.
// With the prefix option off, the rows share one instance and therefore one file.
std::string_view CSVBackend::instance_of(std::string_view metric_name) const noexcept {
  if (!config_.prefix_as_ovra_instance) return config_.ovra_instance;
  // The name's own first part: a tagged name's tags are never its instance.
  const std::string_view bare = metrics::TaggedName(metric_name).name();
  // "app.requests" gives "app"; a name without a dot is taken whole, because substr accepts npos
  // as a length.
  return bare.substr(0, bare.find('.'));
}

metrics::Result<void, Error> CSVBackend::write_record(std::string_view name, std::string_view dt, std::uint8_t type_id,
                                                      std::string_view name_ext, std::string_view value) {
  const std::string_view instance = instance_of(name);
  const NumberText type = unsigned_text(type_id);
  if (auto it = writers_.find(instance); it != writers_.end()) {
    return it->second.write_record({instance, dt, type.view(), name, name_ext, value});
  }
  // A first file is named after the clock's time, unlike files opened by rotation.
  auto opened = writer(instance, wall_seconds(*clock_));
  if (!opened) return metrics::Err(std::move(opened).error());
  // The writer joins the map only after taking its first record. On failure it is closed here, and
  // the next record of this instance opens a file anew.
  if (auto r = opened->write_record({instance, dt, type.view(), name, name_ext, value}); !r) return r;
  writers_.emplace(std::string(instance), std::move(*opened));
  return {};
}

metrics::Result<CsvFileWriter, Error> CSVBackend::writer(std::string_view instance_id,
                                                         std::int64_t epoch_seconds) const {
  const std::filesystem::path directory(config_.directory);
  // The file name holds no slash, so the result stays directly inside the directory.
  const std::string path = (directory / file_name(instance_id, epoch_seconds)).string();
  std::error_code ec;
  // Done for each new file, so a directory removed while running is made again. One that already
  // exists is no error.
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return metrics::Err(Error::create_directories(config_.directory, metrics::system_error(ec.value())));
  }
  auto file = CsvFileWriter::open(path, static_cast<char>(config_.delimiter));
  if (!file) return file;
  SPDLOG_INFO("Metrics will be saved to the file {}", path);
  // A file this call created and could not give its header (a full file system) goes again,
  // so that retries do not leave a trail of empty files.
  const auto fail = [&file](Error error) -> metrics::Result<CsvFileWriter, Error> {
    file->discard();
    return metrics::Err(std::move(error));
  };
  auto size = file->file_size();
  if (!size) return fail(std::move(size).error());
  // Looks at the size, not at who created the file: an empty file found there still gets its
  // header, and one with content does not get a second.
  if (*size == 0) {
    auto header = file->write_record(
        {"INSTANCE_ID", "METRIC_DT", "METRIC_TYPE_ID", "METRIC_NAME", "METRIC_NAME_EXT", "METRIC_VALUE"});
    if (!header) return fail(std::move(header).error());
    // Brings a failing header to light while the file can still be discarded, and makes the size
    // non-zero for a later open of the same path.
    if (auto flushed = file->flush(); !flushed) return fail(std::move(flushed).error());
  }
  return file;
}

metrics::Result<void, Error> CSVBackend::flush_all() {
  for (auto& [instance, file] : writers_) {
    // Stops at the first failure; files not reached keep their rows buffered for a later flush or
    // for closing.
    if (auto flushed = file.flush(); !flushed) return flushed;
  }
  return {};
}

}  // namespace velmard::aggregator::backends::csv_writer
