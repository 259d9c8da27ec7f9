/*
 * Turns the aggregator's snapshots into the blocks of series a Prometheus endpoint exposes, and
 * carries the figures behind them from one snapshot to the next. prepare() advances the tick,
 * updates the entry of each reported metric, drops idle entries and returns the block: this
 * snapshot's series, or in cumulative mode those of the whole book. A new entry claims its
 * exposition names in families_ and gives them back on eviction. Across a restart, for_each_held()
 * and kept_series() give the figures out, and revive_held(), then revive_block(), take them in.
 */
#include "prometheus_series.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <metrics/log.h>
#include <metrics/rate_limited_log.h>
#include <metrics/tagged_name.h>

#include <metrics_server/aggregator/aggregator.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

enum Kind : int { kCounter = 0, kGauge = 1, kTimer = 2 };

std::atomic<std::uint64_t> folded_names{0};

constexpr std::string_view kind_word(int kind) noexcept {
  return kind == kCounter ? "counter" : kind == kGauge ? "gauge" : "timer";
}

// Counts and logs a name left out of the exposition; `why` completes "... out: ".
void count_fold(std::string_view name, const std::string& why) {
  // Counted on each call, while the log line is rate limited, so the counter is the full figure.
  folded_names.fetch_add(1, std::memory_order_relaxed);
  static metrics::RateLimitedLog fold_log;
  METRICS_LOG_LIMITED(fold_log, spdlog::level::warn,
                      "Prometheus exposition leaves {:?} out: {} (counted in _velmard.prometheus.folded_names)",
                      std::string(name), why);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The lowest value of the histogram slot whose highest value is `highest`. The aggregator's
// histograms keep 3 significant digits from 1 on: slots of width 1 below 2048, and from
// there on each power of two split into 1024 slots.
static_assert(Aggregator::kSignificantDigits == 3 && Aggregator::kLowestDiscernible == 1);
std::uint64_t slot_lowest(std::uint64_t highest) noexcept {
  // 5003 has magnitude 12, so its slot is 2^(12 - 10) = 4 wide and starts at 5003 - 3 = 5000. Zero
  // gives magnitude -1 and is returned as it is.
  const int magnitude = std::bit_width(highest) - 1;
  if (magnitude < 11) return highest;
  return highest - ((std::uint64_t{1} << (magnitude - 10)) - 1);
}

// The count of each bucket of `bounds` alone. A slot counts toward the first bound its lowest
// value does not exceed, so that a value equal to a bound is counted as at most the bound.
std::vector<std::uint64_t> bucket_counts(const TimingBuckets& slots, const std::vector<std::uint64_t>& bounds) {
  std::vector<std::uint64_t> counts(bounds.size(), 0);
  // The bound only moves forward, so slots and bounds both have to ascend. With bounds 5000 and
  // 10000, the slot up to 5003 starts at 5000 and counts toward the first; its highest value would
  // have put it in the second.
  auto bound = bounds.begin();
  for (const auto& slot : slots.view()) {
    const std::uint64_t lowest = slot_lowest(slot.highest);
    while (bound != bounds.end() && *bound < lowest) ++bound;
    // What lies above the last bound goes into no bucket; the timer's count still includes it.
    if (bound == bounds.end()) break;
    auto& count = counts[static_cast<std::size_t>(bound - bounds.begin())];
    count = saturating_add(count, slot.count);
  }
  return counts;
}

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A valid label name for a tag key: characters outside [a-zA-Z0-9_] and a leading digit
// become "_"; names reserved for Prometheus ("__" and the "le" and "quantile" of histograms
// and summaries) get the "exported_" prefix that Prometheus itself uses for clashes.
std::string label_name(std::string_view key) {
  std::string name;
  name.reserve(key.size());
  for (char c : key) name += is_name_char(c) ? c : '_';
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name[0] = '_';
  // Checked after the replacement, since that can produce a reserved name: the key ".-x" becomes
  // "__x" and then "exported___x".
  if (name.starts_with("__") || name == "le" || name == "quantile") name.insert(0, "exported_");
  return name;
}

// Escapes the three characters that the text format requires escaped in a label value; a bare
// quote would end the value early.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The names a family's samples take, so that no other family's can equal one of them.
std::vector<std::string> reserved_names(const Family& family) {
  const std::string& n = family.name;
  // claim() and holder_of() both go by these lists. A suffix added here has to be added to
  // holder_of()'s list too, or clashes with it go unnoticed.
  switch (family.type) {
    case FamilyType::Gauge: return {n};
    case FamilyType::Counter: return {n, n + "_total", n + "_created"};
    case FamilyType::Summary:
      if (family.quantiles_only) return {n};
      return {n, n + "_sum", n + "_count", n + "_created"};
    case FamilyType::Histogram: return {n, n + "_bucket", n + "_sum", n + "_count", n + "_created"};
  }
  return {n};
}

std::string strip_suffix(std::string name, std::string_view suffix) {
  // "requests_total" becomes "requests", whose samples get the suffix back. A name that is nothing
  // but the suffix stays, as the rest would be empty.
  if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

Bounds to_bounds(const std::vector<Nanos>& durations) {
  auto bounds = std::make_shared<std::vector<std::uint64_t>>();
  // A duration of zero or less becomes 1 ns. The order is taken as given, and bucket_counts()
  // needs it ascending.
  for (const auto& d : durations) bounds->push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 1)));
  return bounds;
}

}  // namespace

std::uint64_t take_folded_names() noexcept { return folded_names.exchange(0, std::memory_order_relaxed); }

SeriesOptions SeriesOptions::from(const PrometheusConfig& config) {
  SeriesOptions options;
  options.cumulative = config.cumulative;
  options.counter_totals = config.counter_totals || config.cumulative;
  options.timers = config.timers.value_or(config.cumulative ? TimerExposure::Both : TimerExposure::Summary);
  options.bounds = to_bounds(config.buckets);
  // What a rule leaves open is filled from the general options, so those have to be set by now.
  // The order is kept because shape_of() takes the first rule that matches.
  for (const auto& rule : config.timer_rules) {
    options.rules.push_back(
        {rule.pattern, rule.timers.value_or(options.timers), rule.buckets ? to_bounds(*rule.buckets) : options.bounds});
  }
  options.constant_tags = config.constant_tags;
  // With 0, evict() would find even an entry reported in this very tick idle (0 >= 0) and drop it
  // before it could be served.
  options.idle_intervals = std::max<std::uint64_t>(config.idle_intervals, 1);
  return options;
}

// True when the whole name fits the pattern, "*" standing for any run of characters, even none.
// For "a*b" and "axbyb", the "b" at position 2 uses up the pattern with "yb" left, so the star
// takes in more and the match succeeds with the last "b". An empty pattern fits only an empty
// name.
bool matches(std::string_view pattern, std::string_view name) noexcept {
  // Greedy match with backtracking to the last "*".
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p, ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::size_t SeriesBook::NameHash::operator()(std::string_view text) const noexcept {
  std::size_t h = seed;
  boost::hash_range(h, text.begin(), text.end());
  return h;
}

// The tables copy hash_, and members are initialised in the order of their declaration, so hash_
// has to be declared before them. The seed differs from book to book, so nothing may rely on the
// tables' order.
SeriesBook::SeriesBook(SeriesOptions options)
    : options_(std::move(options)),
      hash_{static_cast<std::size_t>(std::random_device{}())},
      counters_(0, hash_),
      gauges_(0, hash_),
      timers_(0, hash_),
      families_(0, hash_) {}

// The first matching rule decides alone, for both the exposure and the bounds. TimerExposure::Both
// passes both comparisons and gives summary and histogram together. The bounds may come back null.
SeriesBook::Shape SeriesBook::shape_of(std::string_view bare) const {
  TimerExposure timers = options_.timers;
  Bounds bounds = options_.bounds;
  for (const auto& rule : options_.rules) {
    if (matches(rule.pattern, bare)) {
      timers = rule.timers;
      bounds = rule.bounds;
      break;
    }
  }
  return {timers != TimerExposure::Histogram, timers != TimerExposure::Summary, std::move(bounds)};
}

// Finds the family that uses `name` for itself or for one of its samples. "rpc_count" belongs to a
// summary "rpc", whose reserved names include it, but not to a gauge "rpc", which reserves just
// its own name.
const Family* SeriesBook::holder_of(std::string_view name) const {
  if (auto it = families_.find(name); it != families_.end()) return it->second.family.get();
  for (std::string_view suffix : {"_total", "_created", "_sum", "_count", "_bucket"}) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    auto it = families_.find(name.substr(0, name.size() - suffix.size()));
    if (it == families_.end()) continue;
    const auto reserved = reserved_names(*it->second.family);
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) return it->second.family.get();
  }
  return nullptr;
}

// Gives the family to expose under, or null when another metric has one of its names. Checking
// each reserved name covers both directions: a new summary "rpc" meets an existing gauge
// "rpc_count", and the other way round. Entries of the same kind and bare name, which differ in
// their tags, share one Family and are counted as its holders.
std::shared_ptr<const Family> SeriesBook::claim(Family family, std::string_view bare) {
  for (const auto& name : reserved_names(family)) {
    const Family* holder = holder_of(name);
    if (holder == nullptr) continue;
    const std::string_view owner = metrics::TaggedName(view(holder->origin)).name();
    if (holder->kind == family.kind && owner == bare) continue;
    count_fold(bare, fmt::format("its exposition name {} is taken by the {} {:?}", name, holder->kind, std::string(owner)));
    return nullptr;
  }
  if (auto own = families_.find(family.name); own != families_.end()) {
    ++own->second.holders;
    return own->second.family;
  }
  auto shared = std::make_shared<const Family>(std::move(family));
  // The key is a view into the Family's own name; the Owner stored beside it keeps that string
  // alive.
  families_.emplace(std::string_view(shared->name), Owner{shared, 1});
  return shared;
}

// The last holder's release frees the name for other metrics. Blocks already prepared have their
// own pointer to the Family and stay valid.
void SeriesBook::release(const Family& family) {
  auto it = families_.find(family.name);
  if (it != families_.end() && --it->second.holders == 0) families_.erase(it);
}

std::shared_ptr<const std::string> SeriesBook::labels_of(std::string_view canonical, std::string_view bare) {
  std::vector<std::string> names;
  std::string text;
  metrics::for_each_tag(metrics::TaggedName(canonical), options_.constant_tags, [&](const metrics::Tag& tag) {
    std::string name = label_name(tag.key);
    // Two keys can fall together, as "a.b" and "a-b" both give a_b. The first one visited keeps
    // the label, since a label name may not repeat within one sample.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      count_fold(bare, fmt::format("its tag {:?} gives the label name {}, as another of its tags does",
                                   std::string(tag.key), name));
      return;
    }
    if (!text.empty()) text += ',';
    text += name;
    text += "=\"";
    append_label_value(text, tag.value);
    text += '"';
    names.push_back(std::move(name));
  });
  static const auto none = std::make_shared<const std::string>();
  return text.empty() ? none : std::make_shared<const std::string>(std::move(text));
}

// Runs once for a name, when it enters the book, and settles how it is exposed. A null family
// means that its exposition name was taken: the entry still gathers figures but is not served, and
// no new claim is made while it stays in the book.
SeriesBook::Entry SeriesBook::make_entry(int kind, const metrics::SharedName& name, std::uint64_t now_s) {
  Entry entry;
  const std::string_view canonical = view(name);
  const std::string_view bare = metrics::TaggedName(canonical).name();
  entry.created = now_s;
  const std::string exposed = refactor_metric_name(bare);
  const bool totals = options_.counter_totals;
  const std::string_view word = kind_word(kind);
  const auto take = [&](std::string family_name, FamilyType type, std::string_view detail, bool seconds = false,
                        bool quantiles_only = false) {
    return claim(Family{std::move(family_name), type, seconds, quantiles_only, word, name, detail}, bare);
  };
  if (kind == kCounter && totals) {
    entry.family = take(strip_suffix(exposed, "_total"), FamilyType::Counter, ", total since start");
  } else if (kind == kCounter) {
    entry.family = take(exposed, FamilyType::Gauge, ", amount per interval");
  } else if (kind == kGauge) {
    entry.family = take(exposed, FamilyType::Gauge, "");
  } else {
    entry.shape = shape_of(bare);
    // Later code dereferences the bounds without a check, so an absent list becomes an empty one
    // here.
    if (!entry.shape.bounds) entry.shape.bounds = std::make_shared<const std::vector<std::uint64_t>>();
    const bool seconds = options_.cumulative;
    // Cumulative mode exposes seconds: "rpc" becomes "rpc_seconds", with "rpc_seconds_quantiles"
    // beside it when both forms are wanted, while "rpc_seconds" stays as it is.
    const std::string base = seconds && !exposed.ends_with("_seconds") ? exposed + "_seconds" : exposed;
    const std::string_view unit = seconds ? " in seconds" : " in nanoseconds";
    if (entry.shape.histogram) {
      entry.family = take(base, FamilyType::Histogram, unit, seconds);
      if (entry.family && entry.shape.summary) {
        entry.summary = take(base + "_quantiles", FamilyType::Summary,
                             seconds ? " in seconds, quantiles of the last interval"
                                     : " in nanoseconds, quantiles of the last interval",
                             seconds, true);
        // Both families or neither. The histogram's claim has to be given back before the pointer
        // is cleared, as evict() releases nothing for a null family and the name would stay taken.
        if (!entry.summary) {
          release(*entry.family);
          entry.family = nullptr;
        }
      }
      // Made even when no family was granted, because add_timer() writes to the buckets before
      // anything looks at the family.
      entry.buckets = std::make_shared<std::vector<std::uint64_t>>(entry.shape.bounds->size(), 0);
    } else {
      entry.family = take(base, FamilyType::Summary, unit, seconds);
    }
  }
  if (entry.family) entry.labels = labels_of(canonical, bare);
  return entry;
}

// Sets last_tick for a new entry alone; one already in the book keeps its age, unlike in
// entry_for(), which marks it as reported now. A null name is filed under the empty name.
SeriesBook::Entry& SeriesBook::find_or_make(Table& table, int kind, const metrics::SharedName& name,
                                            std::uint64_t now_s) {
  auto it = table.find(view(name));
  if (it == table.end()) {
    static const metrics::SharedName unnamed = metrics::make_shared_name("");
    const metrics::SharedName& key = name ? name : unnamed;
    it = table.emplace(key, make_entry(kind, key, now_s)).first;
    it->second.last_tick = tick_;
  }
  return it->second;
}

SeriesBook::Entry& SeriesBook::entry_for(Table& table, int kind, const metrics::SharedName& name, std::uint64_t now_s) {
  Entry& entry = find_or_make(table, kind, name, now_s);
  entry.last_tick = tick_;
  return entry;
}

std::shared_ptr<const PreparedBlock> SeriesBook::prepare(const AggregatedTimestamp& snapshot, std::uint64_t now_s) {
  // Has to come first: entries touched below get the new number, and evict() and serve_held()
  // compare against it to tell what this snapshot reported.
  ++tick_;
  auto block = std::make_shared<PreparedBlock>();
  if (!options_.cumulative) {
    block->timestamp_s = snapshot.timestamp;
    block->series.reserve(snapshot.data.size());
  }
  for (const auto& metric : snapshot.data) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, CounterValue>) {
            add_counter(*block, entry_for(counters_, kCounter, metric.metric_name, now_s), metric.metric_name,
                        value.value);
          } else if constexpr (std::is_same_v<T, GaugeValue>) {
            add_gauge(*block, entry_for(gauges_, kGauge, metric.metric_name, now_s), metric.metric_name, value.value);
          } else {
            add_timer(*block, entry_for(timers_, kTimer, metric.metric_name, now_s), metric.metric_name, value);
          }
        },
        metric.kind);
  }
  evict();  // before serving: what went idle now is not served any more
  if (options_.cumulative) serve_held(*block);
  return block;
}

void SeriesBook::add_counter(PreparedBlock& block, Entry& entry, const metrics::SharedName& name,
                             std::uint64_t amount) {
  // Comes before the family check, so that a counter that is not exposed keeps its total as well.
  entry.total = options_.counter_totals ? saturating_add(entry.total, amount) : amount;
  if (!entry.family || options_.cumulative) return;
  PreparedSeries series{entry.family, entry.labels};
  series.value = entry.total;
  if (options_.counter_totals) series.created = entry.created;
  series.name = name;
  block.series.push_back(std::move(series));
}

void SeriesBook::add_gauge(PreparedBlock& block, Entry& entry, const metrics::SharedName& name, std::uint64_t value) {
  entry.total = value;
  if (!entry.family || options_.cumulative) return;  // serve_held gives the cumulative block its gauges
  PreparedSeries series{entry.family, entry.labels};
  series.value = value;
  series.name = name;
  block.series.push_back(std::move(series));
}

void SeriesBook::add_timer(PreparedBlock& block, Entry& entry, const metrics::SharedName& name,
                           const TimingValue& timing) {
  const bool totals = options_.counter_totals;
  if (entry.shape.histogram) {
    auto counts = bucket_counts(timing.buckets, *entry.shape.bounds);
    if (totals) {
      for (std::size_t i = 0; i < counts.size(); ++i) (*entry.buckets)[i] = saturating_add((*entry.buckets)[i], counts[i]);
    } else {
      *entry.buckets = std::move(counts);
    }
  }
  entry.count = totals ? saturating_add(entry.count, timing.count) : timing.count;
  entry.sum = totals ? saturating_add(entry.sum, timing.sum) : timing.sum;
  // These describe the latest interval even when totals are kept, since a median or quantile
  // cannot be added up over intervals.
  entry.max = timing.max;
  entry.median = timing.median;
  entry.quantiles = timing.quantiles;
  if (!options_.cumulative) add_timer_series(block, entry, name, true);
}

void SeriesBook::add_timer_series(PreparedBlock& block, const Entry& entry, const metrics::SharedName& name,
                                  bool fresh) const {
  if (!entry.family) return;
  PreparedSeries series{entry.family, entry.labels};
  if (!options_.cumulative) series.name = name;
  series.count = entry.count;
  series.sum = entry.sum;
  series.fresh = fresh;
  if (fresh) {
    series.max = entry.max;
    series.median = entry.median;
    series.quantiles = entry.quantiles;
  }
  if (options_.counter_totals) series.created = entry.created;
  // The quantiles' copy is taken before the histogram's figures go in and the quantiles are
  // cleared from `series`. A timer not reported in this tick has no new quantiles, so only its
  // running figures are served.
  if (entry.summary) {
    PreparedSeries quantiles = series;
    quantiles.family = entry.summary;
    if (fresh) block.series.push_back(std::move(quantiles));
  }
  if (entry.shape.histogram) {
    series.bounds = entry.shape.bounds;
    // A copy, because the entry's buckets change with later snapshots while this block may still
    // be waiting to be read.
    series.bucket_counts = std::make_shared<const std::vector<std::uint64_t>>(*entry.buckets);
    series.quantiles.clear();
  }
  block.series.push_back(std::move(series));
}

void SeriesBook::serve_held(PreparedBlock& block) {
  block.series.reserve(entries() + timers_.size());
  // Counters are served whether or not this tick reported them: their totals stand until eviction.
  for (const auto& [name, entry] : counters_) {
    if (!entry.family) continue;
    PreparedSeries series{entry.family, entry.labels};
    series.value = entry.total;
    series.created = entry.created;
    block.series.push_back(std::move(series));
  }
  for (const auto& [name, entry] : gauges_) {
    if (!entry.family || entry.last_tick != tick_) continue;  // a gauge the aggregator no longer reports
    PreparedSeries series{entry.family, entry.labels};
    series.value = entry.total;
    block.series.push_back(std::move(series));
  }
  for (const auto& [name, entry] : timers_) add_timer_series(block, entry, name, entry.last_tick == tick_);
}

void SeriesBook::evict() {
  // With idle_intervals 3, an entry last reported at tick 10 stays at tick 12 (12 - 10 = 2) and
  // goes at tick 13.
  const auto idle = [&](const Entry& entry) { return tick_ - entry.last_tick >= options_.idle_intervals; };
  const auto sweep = [&](Table& table) {
    boost::unordered::erase_if(table, [&](const auto& pair) {
      if (!idle(pair.second)) return false;
      // Released while the entry still holds the Family, as release() looks it up by its name.
      if (pair.second.family) release(*pair.second.family);
      if (pair.second.summary) release(*pair.second.summary);
      return true;
    });
  };
  sweep(counters_);
  sweep(gauges_);
  sweep(timers_);
}

// ----- keeping across a restart -----

namespace {

int kind_of(KeptKind kind) noexcept {
  switch (kind) {
    case KeptKind::Counter: return kCounter;
    case KeptKind::Gauge: return kGauge;
    case KeptKind::Timer:
    case KeptKind::TimerQuantiles: return kTimer;
  }
  return kTimer;
}

std::string bounds_text(const Bounds& bounds) { return bounds ? fmt::format("{}", fmt::join(*bounds, ",")) : ""; }

}  // namespace

// Spells out the options that shape a series, so that two processes can compare them as text.
// Patterns and tags are quoted, which keeps a space or colon in them from running into the next
// field. Exposures go in as their enum numbers, so renumbering TimerExposure would change what a
// stored text means. idle_intervals is not part of it.
std::string SeriesOptions::signature() const {
  std::string text = fmt::format("cumulative={} totals={} timers={} bounds={}", cumulative, counter_totals,
                                 static_cast<int>(timers), bounds_text(bounds));
  for (const auto& rule : rules) {
    fmt::format_to(std::back_inserter(text), " rule={:?}:{}:{}", rule.pattern, static_cast<int>(rule.timers),
                   bounds_text(rule.bounds));
  }
  for (const auto& tag : constant_tags) fmt::format_to(std::back_inserter(text), " tag={:?}={:?}", tag.key, tag.value);
  return text;
}

KeptSeries kept_series(const PreparedSeries& series) {
  KeptSeries kept;
  const Family* family = series.family.get();
  const std::string_view kind = family != nullptr ? family->kind : std::string_view();
  if (kind == kind_word(kCounter)) {
    kept.kind = KeptKind::Counter;
  } else if (kind == kind_word(kGauge)) {
    kept.kind = KeptKind::Gauge;
  } else {
    kept.kind = family != nullptr && family->quantiles_only ? KeptKind::TimerQuantiles : KeptKind::Timer;
  }
  // Blocks prepared in cumulative mode carry no names, so their series come out with an empty one.
  if (series.name) kept.name = *series.name;
  kept.fresh = series.fresh;
  kept.value = series.value;
  kept.count = series.count;
  kept.sum = series.sum;
  kept.max = series.max;
  kept.median = series.median;
  kept.quantiles = series.quantiles;
  if (series.bounds && series.bucket_counts) {
    kept.bounds = *series.bounds;
    kept.buckets = *series.bucket_counts;
  }
  kept.created = series.created;
  return kept;
}

SeriesBook::Table& SeriesBook::table_of(KeptKind kind) noexcept {
  switch (kind) {
    case KeptKind::Counter: return counters_;
    case KeptKind::Gauge: return gauges_;
    case KeptKind::Timer:
    case KeptKind::TimerQuantiles: return timers_;
  }
  return timers_;
}

// One KeptSeries is filled anew for each call, so a callback has to copy what it wants to keep.
void SeriesBook::for_each_held(const std::function<void(const KeptSeries&)>& each) const {
  KeptSeries kept;
  const auto visit = [&](const Table& table, KeptKind kind, bool with_family) {
    for (const auto& [name, entry] : table) {
      if (static_cast<bool>(entry.family) != with_family) continue;
      kept.kind = kind;
      kept.name.assign(view(name));
      kept.age = tick_ - entry.last_tick;
      kept.fresh = entry.last_tick == tick_;
      kept.value = entry.total;
      kept.count = entry.count;
      kept.sum = entry.sum;
      kept.max = entry.max;
      kept.median = entry.median;
      kept.quantiles = entry.quantiles;
      kept.bounds.clear();
      kept.buckets.clear();
      if (entry.shape.histogram && entry.shape.bounds && entry.buckets) {
        kept.bounds = *entry.shape.bounds;
        kept.buckets = *entry.buckets;
      }
      kept.created = entry.created;
      each(kept);
    }
  };
  // Exposed entries come first, across all three tables. revive_held() claims names in the order
  // it is given, so after a restart a name goes back to the metric that had it and not to one that
  // had been left out.
  for (const bool with_family : {true, false}) {
    visit(counters_, KeptKind::Counter, with_family);
    visit(gauges_, KeptKind::Gauge, with_family);
    visit(timers_, KeptKind::Timer, with_family);
  }
}

bool SeriesBook::revive_entry(Entry& entry, const KeptSeries& kept) const {
  // Counts per bucket mean nothing under other bounds, so a mismatch refuses the whole entry. It
  // is found before any figure is set, which leaves the entry as it was.
  if (kept.kind == KeptKind::Timer && entry.shape.histogram) {
    if (!entry.shape.bounds || *entry.shape.bounds != kept.bounds || kept.buckets.size() != kept.bounds.size()) {
      return false;
    }
    *entry.buckets = kept.buckets;
  }
  entry.total = kept.value;
  entry.count = kept.count;
  entry.sum = kept.sum;
  entry.max = kept.max;
  entry.median = kept.median;
  entry.quantiles = kept.quantiles;
  if (kept.created != 0) entry.created = kept.created;
  return true;
}

// Belongs before the first prepare(): raising tick_ makes entries already in the book older.
// Returns how many entries took their figures back; without totals there is nothing to continue.
std::size_t SeriesBook::revive_held(const std::vector<KeptSeries>& held, std::uint64_t now_s) {
  if (!options_.counter_totals) return 0;
  // Room below the current tick for every age that is not idle yet.
  tick_ = std::max(tick_, options_.idle_intervals);
  std::size_t per_table[3] = {0, 0, 0};
  for (const auto& kept : held) ++per_table[kind_of(kept.kind)];
  counters_.reserve(counters_.size() + per_table[kCounter]);
  gauges_.reserve(gauges_.size() + per_table[kGauge]);
  timers_.reserve(timers_.size() + per_table[kTimer]);
  std::size_t revived = 0;
  for (const auto& kept : held) {
    if (kept.kind == KeptKind::TimerQuantiles || kept.age >= options_.idle_intervals) continue;
    Table& table = table_of(kept.kind);
    // revive_block() makes entries too, so it has to run after this: a name already in the book is
    // passed over here, and its held total would be lost.
    if (table.contains(std::string_view(kept.name))) continue;
    Entry& entry = find_or_make(table, kind_of(kept.kind), metrics::make_shared_name(kept.name), now_s);
    // With idle_intervals 5 the tick is at least 5, so an age of 4 gives last_tick 1 where tick 0
    // would wrap below zero. Unless the next prepare() reports the series, at tick 6 it is 5 old
    // and goes.
    entry.last_tick = tick_ - kept.age;
    if (revive_entry(entry, kept)) ++revived;
  }
  return revived;
}

// Builds a block again under the families and labels this book gives the names now. The figures
// come from the file and are not added to the entries. Series that are not exposed any more, or
// whose bucket bounds differ, are left out.
std::shared_ptr<const PreparedBlock> SeriesBook::revive_block(const KeptBlock& kept, std::uint64_t now_s) {
  auto block = std::make_shared<PreparedBlock>();
  block->timestamp_s = kept.timestamp_s;
  block->series.reserve(kept.series.size());
  for (const auto& one : kept.series) {
    Table& table = table_of(one.kind);
    auto it = table.find(std::string_view(one.name));
    if (it == table.end()) {
      // find_or_make() and not entry_for(), so that an old block does not make a revived entry
      // look freshly reported. The second lookup fetches the iterator, whose key becomes the
      // series' name.
      find_or_make(table, kind_of(one.kind), metrics::make_shared_name(one.name), now_s);
      it = table.find(std::string_view(one.name));
    }
    const Entry& entry = it->second;
    const auto& family = one.kind == KeptKind::TimerQuantiles ? entry.summary : entry.family;
    if (!family) continue;
    PreparedSeries series{family, entry.labels};
    series.value = one.value;
    series.count = one.count;
    series.sum = one.sum;
    series.max = one.max;
    series.median = one.median;
    series.quantiles = one.quantiles;
    series.fresh = one.fresh;
    series.created = one.created;
    series.name = it->first;
    if (one.kind == KeptKind::Timer && entry.shape.histogram) {
      if (*entry.shape.bounds != one.bounds || one.buckets.size() != one.bounds.size()) continue;
      series.bounds = entry.shape.bounds;
      series.bucket_counts = std::make_shared<const std::vector<std::uint64_t>>(one.buckets);
      series.quantiles.clear();
    }
    block->series.push_back(std::move(series));
  }
  return block;
}

// Serves the book as it stands, without advancing the tick or evicting: after revive_held(),
// gauges appear if their age was 0, and counters at any age that was taken in.
std::shared_ptr<const PreparedBlock> SeriesBook::held_block() {
  auto block = std::make_shared<PreparedBlock>();
  serve_held(*block);
  return block;
}

}  // namespace velmard::aggregator::backends::prometheus
