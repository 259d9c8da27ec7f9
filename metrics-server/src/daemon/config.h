#pragma once
// The configuration records loaded once at start-up from the YAML file (config.cpp).
//
// Config::load builds them; the sections are then handed to their roles by value and never
// reread. Plain values: copy them freely between threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <ipc_spsc/defaults.h>
#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/tagged_name.h>

namespace velmard {

// Log levels, ordered; names compare without regard to case ("off", "error", ..., "trace").
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };
std::string_view level_name(LevelFilter level) noexcept;

using Nanos = std::chrono::nanoseconds;

// Tags set in the file (the collector's `tags`, a backend's `constant_tags`): a mapping of
// key to value, each checked as a metric's tags are, kept sorted by key.
using ConfiguredTags = std::vector<metrics::OwnedTag>;

// A Unix socket address as written in `bind_addr`: "@name" (abstract) or a path.
struct UnixAddress {
  std::string text;   // as configured
  bool abstract = false;
  std::string name;   // abstract name (without '@') or file system path
  friend bool operator==(const UnixAddress&, const UnixAddress&) = default;
};

namespace collector {
struct Config {
  std::optional<std::string> aggregator_address;
  UnixAddress bind_addr{std::string(ipc_spsc::defaults::kSocketAddress), true,
                        std::string(ipc_spsc::defaults::kSocketAddress.substr(1))};
  std::string queue_path = std::string(ipc_spsc::defaults::kQueuesPath);
  std::uint64_t queue_capacity = ipc_spsc::defaults::kQueueLength;
  std::uint64_t batch_size = ipc_spsc::defaults::kBatchSize;
  std::uint64_t threads = ipc_spsc::defaults::kThreads;
  std::uint64_t udp_payload = 1432;
  Nanos send_interval = std::chrono::seconds(1);
  bool overwrite = false;
  std::uint64_t workers = 1;
  std::uint64_t memory_buffer = ipc_spsc::defaults::kMemoryBuffer;
  std::string prefix;
  std::string known_metrics_directory = "/etc/velmard/known_metrics/";
  std::optional<std::string> cache_directory;
  bool debug_mode = false;
  // `Meta` registrations whose name (with the prefix) is longer are refused.
  std::uint64_t max_name_length = 1024;
  // Given to every metric the collector sends; a metric's own tag of the same key wins.
  ConfiguredTags tags = {};
  // Names the registry keeps (known names, replaced ones and clients' registrations); a
  // registration beyond it is refused and counted in "_velmard.collector.refused_names".
  std::uint64_t max_registered_names = 100000;
  // Who may connect besides root and the daemon's own user: user names or uids, and groups
  // (names or gids) whose members may; no `allowed_groups`: the daemon's own group.
  std::vector<std::string> allowed_users = {};
  std::optional<std::vector<std::string>> allowed_groups = {};
  std::uint64_t max_queues_per_user = ipc_spsc::defaults::kMaxQueuesPerUser;
  // Permission bits of a queue the daemon cannot hand to its client's user (octal in YAML).
  std::uint32_t queue_mode = ipc_spsc::defaults::kQueueMode;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace collector

namespace aggregator {
namespace backends {
// The default bound of a push backend's backlog and of every backend's queue.
inline constexpr std::uint64_t kDefaultBacklogBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kDefaultQueueBytes = std::uint64_t{64} << 20;
// The largest request body a Vector backend posts, and the range a configuration may set.
inline constexpr std::uint64_t kDefaultMaxRequestBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kMinMaxRequestBytes = 1024;
inline constexpr std::uint64_t kMaxMaxRequestBytes = std::uint64_t{1} << 30;
struct GraphiteConfig {
  std::string address;
  std::optional<std::string> prefix;
  Nanos connection_timeout = std::chrono::seconds(30);
  Nanos send_timeout = std::chrono::seconds(5);
  // Tags added to every metric this backend sends; a metric's own tag of the same key wins.
  ConfiguredTags constant_tags = {};
  // What the backend keeps, in bytes, while carbon is down, to send once it is back; 0: none.
  std::uint64_t backlog_bytes = kDefaultBacklogBytes;
  friend bool operator==(const GraphiteConfig&, const GraphiteConfig&) = default;
};
struct CsvConfig {
  std::string directory;
  std::uint8_t delimiter = 44;
  std::string ovra_instance;
  bool prefix_as_ovra_instance = false;
  std::optional<Nanos> rotation_age;
  // `rotation_offset` as UTC seconds since the epoch (the YAML text is a date and time).
  std::optional<std::int64_t> rotation_offset;
  friend bool operator==(const CsvConfig&, const CsvConfig&) = default;
};
enum class TimerExposure { Summary, Histogram, Both };
// A database's latencies: 100 us to 1 min.
std::vector<Nanos> default_timer_buckets();
struct TimerRule {
  std::string pattern;  // "*" matches any run of characters, everything else itself
  std::optional<TimerExposure> timers{};
  std::optional<std::vector<Nanos>> buckets{};
  friend bool operator==(const TimerRule&, const TimerRule&) = default;
};
struct PrometheusConfig {
  std::string listening_address;
  // A request must arrive whole (and its answer leave) within read_timeout; a kept-alive
  // connection may wait idle for its next request for idle_timeout. Beyond max_connections
  // the oldest idle connection is closed to make room.
  Nanos read_timeout = std::chrono::seconds(10);
  Nanos idle_timeout = std::chrono::seconds(60);
  std::uint64_t max_connections = 64;
  // Off: each counter sample is the amount of its interval, typed counter. On: the running
  // total since start, named with the "_total" suffix, which only grows, as rate() expects.
  bool counter_totals = false;
  ConfiguredTags constant_tags = {};  // as GraphiteConfig's
  // Off: scrapes take the snapshots they serve (each handed out once, with its timestamp). On:
  // scrapes only read the running state (counter totals, last gauge values, cumulative timer
  // histograms, durations in seconds), so that any number of scrapers see the same values.
  bool cumulative = false;
  // The path served; every other path gets 404.
  std::string metrics_path = "/metrics";
  // How timers are exposed, for timers no rule of timer_rules matches; absent: summaries when
  // draining, both when cumulative.
  std::optional<TimerExposure> timers{};
  // Upper bounds of the histograms' buckets, ascending (the +Inf bucket is always added).
  std::vector<Nanos> buckets = default_timer_buckets();
  // The first rule whose pattern matches a timer's name (without tags) decides for it.
  std::vector<TimerRule> timer_rules{};
  // At an orderly stop, how long the endpoint stays open for a scrape of what it still holds.
  Nanos stop_linger = std::chrono::seconds(2);
  // Not a key of the entry: the aggregation section's idle_intervals, which bounds how long
  // the cumulative state keeps a series that no snapshot mentions.
  std::uint64_t idle_intervals = 10;
  // Not keys of the entry: the aggregation section's send_interval and cache_directory (its
  // own, else the collection section's), where the endpoint keeps what it holds across a
  // restart (prometheus_keep.h); none: $XDG_CACHE_HOME/velmard.
  Nanos send_interval = std::chrono::seconds(5);
  std::optional<std::string> cache_directory{};
  friend bool operator==(const PrometheusConfig&, const PrometheusConfig&) = default;
};
struct VectorDevConfig {
  std::string url;
  ConfiguredTags constant_tags = {};  // as GraphiteConfig's
  // Counters carry the amount of their interval, "incremental" in Vector's terms; on, they are
  // marked "absolute" as earlier versions did.
  bool absolute_counters = false;
  // What the backend keeps, in bytes, while the endpoint is down, to send once it is back.
  std::uint64_t backlog_bytes = kDefaultBacklogBytes;
  // A snapshot goes out in requests whose bodies hold at most this many bytes (a single
  // document that is larger goes alone), rendered one at a time.
  std::uint64_t max_request_bytes = kDefaultMaxRequestBytes;
  friend bool operator==(const VectorDevConfig&, const VectorDevConfig&) = default;
};
// The Vector backend's marker key, display name and thread name.
inline constexpr const char* kVectorMarker = "vector.dev";

// Name and value pairs of a YAML mapping (labels, attributes, headers), in the file's order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// What the push backends (remote write, OTLP) share: where and how requests go.
struct PushConfig {
  std::string url;                                  // the whole URL, path included
  std::uint64_t max_series_per_request = 2000;      // batching
  Nanos request_timeout = std::chrono::seconds(10); // connect, TLS, write and answer together
  Nanos retry_min_backoff = std::chrono::milliseconds(500);
  Nanos retry_max_backoff = std::chrono::seconds(30);
  std::uint64_t backlog_bytes = kDefaultBacklogBytes;  // unsent requests, oldest dropped first
  std::optional<std::string> tls_ca_file = {};
  bool tls_insecure_skip_verify = false;
  // Secrets are read from files, never from the configuration itself, and never logged.
  std::optional<std::string> bearer_token_file = {};
  std::optional<std::string> basic_auth_username = {};
  std::optional<std::string> basic_auth_password_file = {};
  TextPairs headers = {};
  std::uint64_t max_histogram_buckets = 160;  // per timer and request; the scale is lowered to fit
  ConfiguredTags constant_tags = {};          // as GraphiteConfig's
  // Not a key of the entry: the aggregation section's idle_intervals, after which a held
  // cumulative series that saw no update is no longer sent.
  std::uint64_t idle_intervals = 10;
  friend bool operator==(const PushConfig&, const PushConfig&) = default;
};
struct RemoteWriteConfig {
  PushConfig push;
  TextPairs external_labels = {};     // added to every series that has no label of the same name
  bool native_histograms = true;
  bool classic_histograms = false;  // <name>_bucket{le=...}, <name>_sum and <name>_count as well
  friend bool operator==(const RemoteWriteConfig&, const RemoteWriteConfig&) = default;
};
struct OtlpConfig {
  PushConfig push;
  TextPairs resource_attributes = {};  // service.name and host.name have defaults
  bool delta_temporality = false; // `temporality: delta`; cumulative by default
  bool timers_as_summary = false; // `timers: summary`; exponential histograms by default
  bool gzip = false;              // `compression: gzip`
  friend bool operator==(const OtlpConfig&, const OtlpConfig&) = default;
};
inline constexpr const char* kRemoteWriteMarker = "prometheus_remote_write";
inline constexpr const char* kOtlpMarker = "otlp";
}  // namespace backends

using BackendConfig = std::variant<backends::GraphiteConfig, backends::CsvConfig,
                                   backends::PrometheusConfig, backends::VectorDevConfig,
                                   backends::RemoteWriteConfig, backends::OtlpConfig>;

// Receive threads per UDP input when the file names none: one per core, at most 4.
std::uint32_t default_receive_threads() noexcept;

struct Config {
  // IPv4 "a.b.c.d:port" or IPv6 "[addr]:port", stored in canonical text form.
  std::optional<std::string> listen_address;
  Nanos send_interval = std::chrono::seconds(5);
  std::vector<std::uint16_t> percentiles_list{50, 90, 95, 99, 999};
  LevelFilter verbosity = LevelFilter::Warn;
  std::vector<BackendConfig> backends;
  Nanos gauge_lifetime = std::chrono::seconds(300);
  // Bounds on what senders can make the aggregator hold (see aggregator/bounds.h).
  std::uint64_t max_name_length = 1024;
  std::uint64_t max_names_per_kind = 1000000;
  // Timers cost far more than the other kinds (a histogram each), so they hold fewer names.
  std::uint64_t max_timer_names = 10000;
  // A week: vacuums, backups and long transactions are timed too.
  Nanos max_timer_value = std::chrono::hours(24 * 7);
  std::uint64_t idle_intervals = 10;
  // Distinct members a statsd set takes per interval; further ones are dropped and counted.
  std::uint64_t max_set_members = 10000;
  // UDP address of the statsd text input, in the syntax of listen_address; absent: none.
  std::optional<std::string> statsd_listen_address;
  // Receive threads (and sockets) per UDP input.
  std::uint32_t receive_threads = default_receive_threads();
  // Bounds on a metric's tags: a metric with more distinct keys, or a longer key or value,
  // is dropped and counted.
  std::uint64_t max_tags_per_metric = metrics::TagLimits{}.max_tags;
  std::uint64_t max_tag_key_length = metrics::TagLimits{}.max_key_length;
  std::uint64_t max_tag_value_length = metrics::TagLimits{}.max_value_length;
  metrics::TagLimits tag_limits() const noexcept {
    return {static_cast<std::size_t>(max_tags_per_metric), static_cast<std::size_t>(max_tag_key_length),
            static_cast<std::size_t>(max_tag_value_length)};
  }
  // Bytes each UDP input socket asks the system to buffer; beyond net.core.rmem_max only
  // with CAP_NET_ADMIN.
  std::uint64_t receive_buffer = 8 * 1024 * 1024;
  // Each backend's queue of snapshots not yet taken holds at most this many bytes (and 1024
  // snapshots); beyond it the oldest go.
  std::uint64_t backend_queue_bytes = backends::kDefaultQueueBytes;
  // Where an orderly stop leaves the interval in progress for the next start; absent: the
  // collection section's cache_directory, else $XDG_CACHE_HOME/velmard.
  std::optional<std::string> cache_directory = std::nullopt;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace aggregator

// The largest configuration file read; a larger one is refused before parsing.
inline constexpr std::size_t kMaxConfigSize = std::size_t{1} << 20;

struct Config {
  LevelFilter verbosity = LevelFilter::Info;
  std::optional<collector::Config> collection;
  std::optional<aggregator::Config> aggregation;
  // What the loader noticed and ignored (unknown keys, each with its place in the file and
  // the closest known key), for the log once it is installed.
  std::vector<std::string> warnings;

  // Opens, reads and parses `path`. Errors read "Can't open configuration file <path>" or
  // "Can't parse configuration file <path>", with the system or parser error as cause (a
  // file above kMaxConfigSize is a parse error).
  static metrics::Result<Config, metrics::Error> load(const std::string& path);
  // The same rules for a document already in memory (the error is the parser's message).
  static metrics::Result<Config, metrics::Error> parse(const std::string& yaml);
  // A readable, indented, multi-line dump of every section and key with its effective value.
  std::string dump() const;
  friend bool operator==(const Config&, const Config&) = default;
};

// Duration syntax of the file ("1h30m", "500ms", "1m 30s").
metrics::Result<Nanos, metrics::Error> parse_duration(std::string_view text);
// Unix socket address syntax of `bind_addr`.
metrics::Result<UnixAddress, metrics::Error> parse_unix_address(std::string_view text);

// The smaller syntaxes of the file, shared by the loader and its tests.
// A level name, compared without regard to case.
std::optional<LevelFilter> parse_level(std::string_view text) noexcept;
// An IP socket address ("1.2.3.4:80", "[::1]:80"; no host names) in canonical text form.
metrics::Result<std::string, metrics::Error> parse_socket_address(std::string_view text);
// An RFC 3339 date and time ("2024-01-01T00:00:00Z", "...+02:00"; a space may stand for the
// "T" and a missing zone means UTC) as seconds since the epoch.
metrics::Result<std::int64_t, metrics::Error> parse_date_time(std::string_view text);
// The inverse renderings used by Config::dump: "1h30m", "2024-01-01T00:00:00Z".
std::string format_duration(Nanos duration);
std::string format_date_time(std::int64_t epoch_seconds);

}  // namespace velmard
