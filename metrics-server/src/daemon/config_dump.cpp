// Config::dump: the loaded configuration as indented YAML, every key with its effective value.
//
// The text is logged at start-up, so it reads back through Config::parse to the same record;
// the one exception is a password inside a URL, which is masked.

#include <fmt/format.h>

#include "config.h"

namespace velmard {
namespace {

// A YAML double-quoted scalar.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string optional_text(const std::optional<std::string>& text) { return text ? quoted(*text) : "~"; }

const char* boolean(bool value) { return value ? "true" : "false"; }

// A flow sequence of quoted texts: ["a", "b"].
std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + quoted(items[i]);
  return out + "]";
}

// "scheme://user:secret@host/..." becomes "scheme://user:***@host/...".
std::string mask_url_password(std::string url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.rfind('@', authority_end);
  if (at == std::string::npos || at < authority) return url;
  const auto colon = url.find(':', authority);
  if (colon == std::string::npos || colon > at) return url;
  return url.replace(colon + 1, at - colon - 1, "***");
}

// A flow mapping of the tags, {} when there are none.
std::string tags(const ConfiguredTags& list) {
  std::string out = "{";
  for (const auto& tag : list) {
    if (out.size() > 1) out += ", ";
    out += quoted(tag.key) + ": " + quoted(tag.value);
  }
  return out + "}";
}

class Writer {
 public:
  void line(int indent, std::string_view key, std::string_view value) {
    text_ += fmt::format("{:{}}{}: {}\n", "", indent, key, value);
  }
  void section(int indent, std::string_view key) { text_ += fmt::format("{:{}}{}:\n", "", indent, key); }
  // The first key of a list item, after its "- ".
  void item(int indent, std::string_view key, std::string_view value) {
    text_ += fmt::format("{:{}}- {}: {}\n", "", indent, key, value);
  }
  std::string take() {
    if (!text_.empty() && text_.back() == '\n') text_.pop_back();
    return std::move(text_);
  }

 private:
  std::string text_;
};

void dump_collection(Writer& w, const collector::Config& c) {
  w.section(0, "collection");
  w.line(2, "aggregator_address", optional_text(c.aggregator_address));
  w.line(2, "bind_addr", quoted(c.bind_addr.text));
  w.line(2, "queue_path", quoted(c.queue_path));
  w.line(2, "queue_capacity", std::to_string(c.queue_capacity));
  w.line(2, "batch_size", std::to_string(c.batch_size));
  w.line(2, "threads", std::to_string(c.threads));
  w.line(2, "udp_payload", std::to_string(c.udp_payload));
  w.line(2, "send_interval", format_duration(c.send_interval));
  w.line(2, "overwrite", boolean(c.overwrite));
  w.line(2, "workers", std::to_string(c.workers));
  w.line(2, "memory_buffer", std::to_string(c.memory_buffer));
  w.line(2, "prefix", quoted(c.prefix));
  w.line(2, "known_metrics_directory", quoted(c.known_metrics_directory));
  w.line(2, "cache_directory", optional_text(c.cache_directory));
  w.line(2, "debug_mode", boolean(c.debug_mode));
  w.line(2, "max_name_length", std::to_string(c.max_name_length));
  w.line(2, "max_registered_names", std::to_string(c.max_registered_names));
  w.line(2, "tags", tags(c.tags));
  w.line(2, "allowed_users", text_list(c.allowed_users));
  w.line(2, "allowed_groups", c.allowed_groups ? text_list(*c.allowed_groups) : std::string("~"));
  w.line(2, "max_queues_per_user", std::to_string(c.max_queues_per_user));
  w.line(2, "queue_mode", fmt::format("\"{:04o}\"", c.queue_mode));
}

void dump_backend(Writer& w, const aggregator::backends::GraphiteConfig& c) {
  w.item(4, "graphite", "~");
  w.line(6, "address", quoted(c.address));
  w.line(6, "prefix", optional_text(c.prefix));
  w.line(6, "connection_timeout", format_duration(c.connection_timeout));
  w.line(6, "send_timeout", format_duration(c.send_timeout));
  w.line(6, "constant_tags", tags(c.constant_tags));
  w.line(6, "backlog_bytes", std::to_string(c.backlog_bytes));
}

void dump_backend(Writer& w, const aggregator::backends::CsvConfig& c) {
  w.item(4, "csv", "~");
  w.line(6, "directory", quoted(c.directory));
  w.line(6, "delimiter", std::to_string(c.delimiter));
  w.line(6, "ovra_instance", quoted(c.ovra_instance));
  w.line(6, "prefix_as_ovra_instance", boolean(c.prefix_as_ovra_instance));
  w.line(6, "rotation_age", c.rotation_age ? format_duration(*c.rotation_age) : "~");
  w.line(6, "rotation_offset", c.rotation_offset ? quoted(format_date_time(*c.rotation_offset)) : "~");
}

std::string_view timer_exposure_name(aggregator::backends::TimerExposure exposure) {
  switch (exposure) {
    case aggregator::backends::TimerExposure::Summary: return "summary";
    case aggregator::backends::TimerExposure::Histogram: return "histogram";
    case aggregator::backends::TimerExposure::Both: return "both";
  }
  return "summary";
}

std::string duration_list(const std::vector<Nanos>& durations) {
  std::string text = "[";
  for (const auto& d : durations) text += (text.size() > 1 ? ", " : "") + format_duration(d);
  return text + "]";
}

void dump_backend(Writer& w, const aggregator::backends::PrometheusConfig& c) {
  w.item(4, "prometheus", "~");
  w.line(6, "listening_address", quoted(c.listening_address));
  w.line(6, "read_timeout", format_duration(c.read_timeout));
  w.line(6, "idle_timeout", format_duration(c.idle_timeout));
  w.line(6, "max_connections", std::to_string(c.max_connections));
  w.line(6, "counter_totals", boolean(c.counter_totals));
  w.line(6, "constant_tags", tags(c.constant_tags));
  w.line(6, "cumulative", boolean(c.cumulative));
  w.line(6, "stop_linger", format_duration(c.stop_linger));
  w.line(6, "metrics_path", quoted(c.metrics_path));
  w.line(6, "timers", c.timers ? std::string(timer_exposure_name(*c.timers)) : "~");
  w.line(6, "buckets", duration_list(c.buckets));
  if (c.timer_rules.empty()) {
    w.line(6, "timer_rules", "[]");
  } else {
    w.section(6, "timer_rules");
  }
  for (const auto& rule : c.timer_rules) {
    w.item(8, "pattern", quoted(rule.pattern));
    w.line(10, "timers", rule.timers ? std::string(timer_exposure_name(*rule.timers)) : "~");
    w.line(10, "buckets", rule.buckets ? duration_list(*rule.buckets) : "~");
  }
}

void dump_backend(Writer& w, const aggregator::backends::VectorDevConfig& c) {
  w.item(4, quoted(aggregator::backends::kVectorMarker), "~");
  w.line(6, "url", quoted(mask_url_password(c.url)));
  w.line(6, "constant_tags", tags(c.constant_tags));
  w.line(6, "absolute_counters", boolean(c.absolute_counters));
  w.line(6, "backlog_bytes", std::to_string(c.backlog_bytes));
  w.line(6, "max_request_bytes", std::to_string(c.max_request_bytes));
}

// Header values may hold credentials: only their names are shown.
void dump_pairs(Writer& w, std::string_view key, const aggregator::backends::TextPairs& pairs, bool values) {
  if (pairs.empty()) {
    w.line(6, key, "{}");
    return;
  }
  w.section(6, key);
  for (const auto& [name, value] : pairs) w.line(8, quoted(name), values ? quoted(value) : "<hidden>");
}

void dump_push(Writer& w, const aggregator::backends::PushConfig& c) {
  w.line(6, "url", quoted(mask_url_password(c.url)));
  w.line(6, "max_series_per_request", std::to_string(c.max_series_per_request));
  w.line(6, "request_timeout", format_duration(c.request_timeout));
  w.line(6, "retry_min_backoff", format_duration(c.retry_min_backoff));
  w.line(6, "retry_max_backoff", format_duration(c.retry_max_backoff));
  w.line(6, "backlog_bytes", std::to_string(c.backlog_bytes));
  w.line(6, "tls_ca_file", optional_text(c.tls_ca_file));
  w.line(6, "tls_insecure_skip_verify", boolean(c.tls_insecure_skip_verify));
  w.line(6, "bearer_token_file", optional_text(c.bearer_token_file));
  w.line(6, "basic_auth_username", optional_text(c.basic_auth_username));
  w.line(6, "basic_auth_password_file", optional_text(c.basic_auth_password_file));
  dump_pairs(w, "headers", c.headers, false);
  w.line(6, "max_histogram_buckets", std::to_string(c.max_histogram_buckets));
  w.line(6, "constant_tags", tags(c.constant_tags));
}

void dump_backend(Writer& w, const aggregator::backends::RemoteWriteConfig& c) {
  w.item(4, aggregator::backends::kRemoteWriteMarker, "~");
  dump_push(w, c.push);
  dump_pairs(w, "external_labels", c.external_labels, true);
  w.line(6, "native_histograms", boolean(c.native_histograms));
  w.line(6, "classic_histograms", boolean(c.classic_histograms));
}

void dump_backend(Writer& w, const aggregator::backends::OtlpConfig& c) {
  w.item(4, aggregator::backends::kOtlpMarker, "~");
  dump_push(w, c.push);
  dump_pairs(w, "resource_attributes", c.resource_attributes, true);
  w.line(6, "temporality", c.delta_temporality ? "delta" : "cumulative");
  w.line(6, "timers", c.timers_as_summary ? "summary" : "exponential_histogram");
  w.line(6, "compression", c.gzip ? "gzip" : "none");
}

void dump_aggregation(Writer& w, const aggregator::Config& c) {
  w.section(0, "aggregation");
  w.line(2, "listen_address", optional_text(c.listen_address));
  w.line(2, "send_interval", format_duration(c.send_interval));
  w.line(2, "percentiles_list", fmt::format("[{}]", fmt::join(c.percentiles_list, ", ")));
  w.line(2, "verbosity", level_name(c.verbosity));
  if (c.backends.empty()) {
    w.line(2, "backends", "[]");
  } else {
    w.section(2, "backends");
    for (const auto& backend : c.backends) std::visit([&](const auto& b) { dump_backend(w, b); }, backend);
  }
  w.line(2, "backend_queue_bytes", std::to_string(c.backend_queue_bytes));
  w.line(2, "gauge_lifetime", format_duration(c.gauge_lifetime));
  w.line(2, "max_name_length", std::to_string(c.max_name_length));
  w.line(2, "max_names_per_kind", std::to_string(c.max_names_per_kind));
  w.line(2, "max_timer_names", std::to_string(c.max_timer_names));
  w.line(2, "max_timer_value", format_duration(c.max_timer_value));
  w.line(2, "idle_intervals", std::to_string(c.idle_intervals));
  w.line(2, "max_set_members", std::to_string(c.max_set_members));
  w.line(2, "statsd_listen_address", optional_text(c.statsd_listen_address));
  w.line(2, "cache_directory", optional_text(c.cache_directory));
  w.line(2, "receive_threads", std::to_string(c.receive_threads));
  w.line(2, "max_tags_per_metric", std::to_string(c.max_tags_per_metric));
  w.line(2, "max_tag_key_length", std::to_string(c.max_tag_key_length));
  w.line(2, "max_tag_value_length", std::to_string(c.max_tag_value_length));
  w.line(2, "receive_buffer", std::to_string(c.receive_buffer));
}

}  // namespace

std::string Config::dump() const {
  Writer w;
  w.line(0, "verbosity", level_name(verbosity));
  if (collection) {
    dump_collection(w, *collection);
  } else {
    w.line(0, "collection", "~");
  }
  if (aggregation) {
    dump_aggregation(w, *aggregation);
  } else {
    w.line(0, "aggregation", "~");
  }
  return w.take();
}

}  // namespace velmard
