#pragma once
// SeriesBook: the Prometheus backend's memory of the series it exposes. It turns each
// snapshot into a PreparedBlock: names into families and labels (the metric's tags and the
// backend's constant labels), counters into running totals when asked, timers into
// histograms by their rule's bounds, and, in the cumulative mode, the whole running state
// (every series still held) instead of the snapshot's figures.
//
// Names the exposition rule folds into one (`1min.load` and `5min.load` both give
// `_min_load`), a counter and a gauge of one name, or a name whose samples would collide with
// another family's: the first keeps the family while it is held, the others are left out
// and counted once per name (folded_names()). An entry that no snapshot mentions for
// `idle_intervals` snapshots goes, its family with its last entry, so that memory follows the
// aggregator's own idle eviction.
//
// Owned by the backend thread; not thread-safe. The blocks it returns are immutable and may
// be shared with any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/prometheus_exposition.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::backends::prometheus {

// Names left out of the exposition because they fold into a name already taken, counted in
// every Prometheus backend of the process; the tick reports and resets the count.
std::uint64_t take_folded_names() noexcept;

// The figures of the prepared blocks, from the backend's configuration.
struct SeriesOptions {
  bool cumulative = false;
  bool counter_totals = false;
  TimerExposure timers = TimerExposure::Summary;
  Bounds bounds;  // the default rule's
  struct Rule {
    std::string pattern;
    TimerExposure timers = TimerExposure::Summary;
    Bounds bounds;
  };
  std::vector<Rule> rules;
  ConfiguredTags constant_tags;
  std::uint64_t idle_intervals = 10;

  static SeriesOptions from(const PrometheusConfig& config);
  // A text that differs whenever the options expose a kept series differently (its family,
  // labels, buckets or the meaning of its figures); idle_intervals does not count.
  std::string signature() const;
};

// A series of the book's running state, or of a prepared block, as the keep file records it
// (prometheus_keep.h): its metric and figures, without what a book derives from the name
// (family, labels, bucket bounds), so that the next process's book exposes it as its own.
enum class KeptKind : std::uint8_t {
  Counter,
  Gauge,
  Timer,
  TimerQuantiles,  // blocks only: the summary of a timer exposed both ways, beside its histogram
};
inline constexpr std::uint8_t kKeptKinds = 4;
struct KeptSeries {
  KeptKind kind = KeptKind::Counter;
  std::string name;       // canonical, with its tags
  std::uint64_t age = 0;  // held state: snapshots since the last that mentioned it (blocks: 0)
  bool fresh = true;      // timers: max, median and quantiles are those of the last interval
  std::uint64_t value = 0;  // counters (an amount, or the running total), gauges
  std::uint64_t count = 0, sum = 0, max = 0, median = 0;
  std::vector<QuantileValue> quantiles;
  // Histograms: the bounds (nanoseconds, ascending) and the count of each bucket alone.
  std::vector<std::uint64_t> bounds, buckets;
  std::uint64_t created = 0;  // seconds since the epoch
  friend bool operator==(const KeptSeries&, const KeptSeries&) = default;
};
struct KeptBlock {
  std::optional<std::uint64_t> timestamp_s;
  std::vector<KeptSeries> series;
  friend bool operator==(const KeptBlock&, const KeptBlock&) = default;
};
// The kept form of a series of a draining block (whose `name` is set).
KeptSeries kept_series(const PreparedSeries& series);

// Whether `name` matches `pattern`, where "*" matches any run of characters.
bool matches(std::string_view pattern, std::string_view name) noexcept;

class SeriesBook {
 public:
  explicit SeriesBook(SeriesOptions options);
  SeriesBook(const SeriesBook&) = delete;
  SeriesBook& operator=(const SeriesBook&) = delete;

  // Folds `snapshot` in; `now_s` (seconds since the epoch) dates the series it creates.
  // Draining: the snapshot's own series, stamped with its timestamp. Cumulative: every
  // series held, without a timestamp.
  std::shared_ptr<const PreparedBlock> prepare(const AggregatedTimestamp& snapshot, std::uint64_t now_s);

  // Hands every entry held to `each` as the keep file records it: those that hold their
  // family first, so that a book reviving them in that order gives each family to the same
  // metric as this one did.
  void for_each_held(const std::function<void(const KeptSeries&)>& each) const;
  // Takes back the entries an earlier process kept, before the first prepare: only when this
  // book keeps running totals, and only entries not yet idle. A histogram whose bounds are not
  // this book's is left out (its series starts again from 0). Returns how many it took back.
  std::size_t revive_held(const std::vector<KeptSeries>& held, std::uint64_t now_s);
  // A kept block as this book exposes its series now: with the families and labels the book
  // gives their names (a name it leaves out, or a histogram of other bounds, is left out).
  std::shared_ptr<const PreparedBlock> revive_block(const KeptBlock& block, std::uint64_t now_s);
  // Cumulative: what a scrape serves now, as prepare would serve it.
  std::shared_ptr<const PreparedBlock> held_block();

  std::size_t entries() const noexcept { return counters_.size() + gauges_.size() + timers_.size(); }
  std::size_t families() const noexcept { return families_.size(); }
  const SeriesOptions& options() const noexcept { return options_; }

 private:
  struct Shape {
    bool summary = true;
    bool histogram = false;
    Bounds bounds;
  };
  struct Entry {
    std::shared_ptr<const Family> family;   // null: left out (folded)
    std::shared_ptr<const Family> summary;  // timers exposed both ways: the quantiles' family
    std::shared_ptr<const std::string> labels;
    Shape shape;
    std::uint64_t last_tick = 0;
    std::uint64_t created = 0;
    std::uint64_t total = 0;  // counters: running total; gauges: last value
    std::uint64_t count = 0, sum = 0;
    std::shared_ptr<std::vector<std::uint64_t>> buckets;  // per bound: running, or of the last interval
    // Timers: the last interval's figures.
    std::uint64_t max = 0, median = 0;
    std::vector<QuantileValue> quantiles;
  };
  // Tables keyed by the snapshot's own shared names (no copy of the text), searched by view.
  struct NameHash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view text) const noexcept;
    std::size_t operator()(const metrics::SharedName& name) const noexcept { return (*this)(view(name)); }
  };
  struct NameEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a) == view(b);
    }
  };
  static std::string_view view(std::string_view text) noexcept { return text; }
  static std::string_view view(const metrics::SharedName& name) noexcept {
    return name ? std::string_view(*name) : std::string_view();
  }
  using Table = boost::unordered_flat_map<metrics::SharedName, Entry, NameHash, NameEqual>;
  // A family and how many entries hold it, keyed by a view of the family's own name.
  struct Owner {
    std::shared_ptr<const Family> family;
    std::size_t holders = 0;
  };
  using Families = boost::unordered_flat_map<std::string_view, Owner, NameHash, NameEqual>;

  Entry& entry_for(Table& table, int kind, const metrics::SharedName& name, std::uint64_t now_s);
  // The entry of `name`, made (last seen now) when there is none; an existing one is left as it is.
  Entry& find_or_make(Table& table, int kind, const metrics::SharedName& name, std::uint64_t now_s);
  Table& table_of(KeptKind kind) noexcept;
  Entry make_entry(int kind, const metrics::SharedName& name, std::uint64_t now_s);
  // The family whose samples take `name`, if any.
  const Family* holder_of(std::string_view name) const;
  // Holds `family` for a metric named `bare` (an existing family of that name and kind, or
  // this one); null when one of its names belongs to another metric's family.
  std::shared_ptr<const Family> claim(Family family, std::string_view bare);
  void release(const Family& family);
  std::shared_ptr<const std::string> labels_of(std::string_view canonical, std::string_view bare);
  Shape shape_of(std::string_view bare) const;

  void add_counter(PreparedBlock& block, Entry& entry, const metrics::SharedName& name, std::uint64_t amount);
  void add_gauge(PreparedBlock& block, Entry& entry, const metrics::SharedName& name, std::uint64_t value);
  void add_timer(PreparedBlock& block, Entry& entry, const metrics::SharedName& name, const TimingValue& timing);
  // The timer's series (a histogram, a summary or both); the quantiles only when `fresh`.
  // `name` is recorded in the series of draining blocks only.
  void add_timer_series(PreparedBlock& block, const Entry& entry, const metrics::SharedName& name, bool fresh) const;
  // Sets a revived entry's figures; false when they do not fit its shape.
  bool revive_entry(Entry& entry, const KeptSeries& kept) const;
  void serve_held(PreparedBlock& block);
  void evict();

  SeriesOptions options_;
  std::uint64_t tick_ = 0;
  NameHash hash_;
  Table counters_, gauges_, timers_;
  Families families_;
};

}  // namespace velmard::aggregator::backends::prometheus
