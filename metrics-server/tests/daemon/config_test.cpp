/*
 * Checks how YAML text becomes a Config, how a Config is dumped back to text and loaded from disk,
 * and how the duration, Unix address, socket address and date-time texts are read. Most tests push
 * a document through parse_ok, parse_error or only_backend and compare the resulting record, or
 * look for fragments in the error chain. Case tables run under a trace that names the failing row.
 * Round-trip tests feed dump() back into Config::parse and compare the outcomes. The load tests
 * that write files do so in a fresh temporary directory, which they empty before removing it.
 */
#include <metrics_server/daemon/config.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bounded_call.h"

namespace velmard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using aggregator::backends::CsvConfig;
using aggregator::backends::GraphiteConfig;
using aggregator::backends::PrometheusConfig;
using aggregator::backends::VectorDevConfig;
using aggregator::backends::OtlpConfig;
using aggregator::backends::PushConfig;
using aggregator::backends::RemoteWriteConfig;
using aggregator::backends::TextPairs;

// Turns an unexpected refusal into a non-fatal failure that shows the document and its error
// chain. gtest's ASSERT macros need a function returning void, so the caller carries on with a
// default-constructed Config instead of stopping.
Config parse_ok(const std::string& yaml) {
  auto config = Config::parse(yaml);
  EXPECT_TRUE(config) << yaml << "\n-> " << (config ? "" : config.error().chain());
  return config ? *config : Config{};
}

// The mirror of parse_ok. If the document is accepted after all, the failure is recorded and an
// empty string returned, so the callers' searches for non-empty fragments fail as well.
std::string parse_error(const std::string& yaml) {
  auto config = Config::parse(yaml);
  EXPECT_FALSE(config) << yaml;
  return config ? std::string() : config.error().chain();
}

// A document with one backend entry (the text below "backends:").
std::string with_backend(const std::string& entry) {
  return "verbosity: info\naggregation:\n  backends:\n" + entry;
}

// Demands exactly one backend and that it is of kind T. Either mismatch is recorded with
// ADD_FAILURE, and a default T is returned so that the comparison in the caller still has
// something to work on.
template <class T>
T only_backend(const std::string& entry) {
  const auto config = parse_ok(with_backend(entry));
  if (!config.aggregation || config.aggregation->backends.size() != 1) {
    ADD_FAILURE() << "no single backend in " << entry;
    return T{};
  }
  // get_if returns null when the variant holds another alternative, where std::get would throw and
  // lose the message naming the entry.
  const auto* backend = std::get_if<T>(&config.aggregation->backends[0]);
  if (backend == nullptr) {
    ADD_FAILURE() << "backend of another kind: " << entry;
    return T{};
  }
  // Returned by value, since the pointer leads into the local config.
  return *backend;
}

TEST(ConfigTest, EmptySectionsTakeEveryDefault) {
  // The two sections are present but as bare as they may be. The empty backends list has to be
  // written out: an aggregation section without that key is refused, as RefusedDocuments checks.
  const auto config = parse_ok("verbosity: info\ncollection: {}\naggregation:\n  backends: []\n");
  EXPECT_EQ(config.verbosity, LevelFilter::Info);
  // Fatal on purpose, because the next line dereferences the optional.
  ASSERT_TRUE(config.collection);
  const auto& c = *config.collection;
  EXPECT_EQ(c.aggregator_address, std::nullopt);
  // A UnixAddress holds the text as written, whether it is abstract, and the name to bind. For an
  // abstract address the name loses its leading "@"; for a path the first and last values are
  // equal.
  EXPECT_EQ(c.bind_addr, (UnixAddress{"@metrics-collector", true, "metrics-collector"}));
  EXPECT_EQ(c.queue_path, "/metrics-collector-queues");
  EXPECT_EQ(c.queue_capacity, 100000u);
  EXPECT_EQ(c.batch_size, 100u);
  EXPECT_EQ(c.threads, 4u);
  EXPECT_EQ(c.udp_payload, 1432u);
  EXPECT_EQ(c.send_interval, 1s);
  EXPECT_FALSE(c.overwrite);
  EXPECT_EQ(c.workers, 1u);
  EXPECT_EQ(c.memory_buffer, 10485760u);
  EXPECT_EQ(c.prefix, "");
  EXPECT_EQ(c.known_metrics_directory, "/etc/velmard/known_metrics/");
  EXPECT_EQ(c.cache_directory, std::nullopt);
  EXPECT_FALSE(c.debug_mode);
  ASSERT_TRUE(config.aggregation);
  const auto& a = *config.aggregation;
  EXPECT_EQ(a.listen_address, std::nullopt);
  EXPECT_EQ(a.send_interval, 5s);
  EXPECT_EQ(a.percentiles_list, (std::vector<std::uint16_t>{50, 90, 95, 99, 999}));
  EXPECT_EQ(a.verbosity, LevelFilter::Warn);
  EXPECT_TRUE(a.backends.empty());
  EXPECT_EQ(a.gauge_lifetime, 300s);
  // Both sections have a max_name_length of their own, so each default is checked separately.
  EXPECT_EQ(c.max_name_length, 1024u);
  EXPECT_EQ(a.max_name_length, 1024u);
  EXPECT_EQ(a.max_names_per_kind, 1000000u);
  EXPECT_EQ(a.max_timer_names, 10000u);
  EXPECT_EQ(a.max_timer_value, 168h);
  EXPECT_EQ(a.idle_intervals, 10u);
  EXPECT_EQ(a.statsd_listen_address, std::nullopt);
  // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into 1.
  // A machine reporting 16 gets 4, and one reporting 2 gets 2.
  EXPECT_EQ(a.receive_threads, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

TEST(ConfigTest, EveryKeyIsRead) {
  // The values differ from the defaults checked in the test above, so a key that is accepted but
  // never stored shows up as a mismatch. Some also sit on the edge of what is allowed: udp_payload
  // 0, and the percentiles 0 and 1000. A batch_size of 10 stays below the queue_capacity of 1000,
  // as the parser requires.
  const auto config = parse_ok(R"(
verbosity: TRACE
collection:
  aggregator_address: localhost:8125
  bind_addr: /run/velmard.sock
  queue_path: /q
  queue_capacity: 1000
  batch_size: 10
  threads: 2
  udp_payload: 0
  send_interval: 1500ms
  overwrite: true
  workers: 3
  memory_buffer: 4096
  prefix: db1.
  known_metrics_directory: /k
  cache_directory: /c
  debug_mode: True
  max_name_length: 100
aggregation:
  listen_address: 127.0.0.1:8125
  send_interval: 1m 30s
  percentiles_list: [50, 99, 999, 1000, 0]
  verbosity: Error
  gauge_lifetime: 1h30m
  statsd_listen_address: "[::1]:8126"
  receive_threads: 7
  receive_buffer: 65536
  backends: []
  max_name_length: 200
  max_names_per_kind: 5
  max_timer_names: 4
  max_timer_value: 10s
  idle_intervals: 3
  max_set_members: 500
)");
  // The values are positional and follow the field order of collector::Config, which here matches
  // the key order in the text. A field inserted in the middle of that struct shifts the values
  // after it, so this list must change with it.
  const collector::Config expected_collection{
      "localhost:8125", {"/run/velmard.sock", false, "/run/velmard.sock"}, "/q", 1000, 10, 2, 0, 1500ms, true, 3,
      4096, "db1.", "/k", "/c", true, 100};
  EXPECT_EQ(config.verbosity, LevelFilter::Trace);
  EXPECT_EQ(config.collection, expected_collection);
  // Also positional, but not in the order of the text: the empty backends list comes before the
  // gauge lifetime, and the statsd address and thread count come last. "1m 30s" has become 90s and
  // "1h30m" has become 90min.
  aggregator::Config expected_aggregation{"127.0.0.1:8125", 90s, {50, 99, 999, 1000, 0},
                                          LevelFilter::Error, {}, 90min, 200, 5, 4, 10s, 3, 500, "[::1]:8126", 7};
  // Assigned by name because these fields are not part of the positional list above.
  expected_aggregation.receive_buffer = 65536;
  expected_aggregation.cache_directory = "/c";  // the collection's, as the section names none
  EXPECT_EQ(config.aggregation, expected_aggregation);
}

// A document that must parse, paired with the checks to run on its result. If parsing fails, check
// still runs, on the default Config that parse_ok returns.
struct Good {
  const char* name;
  std::string yaml;
  std::function<void(const Config&)> check;
};

// Covers leniencies a stricter reader would lose: level names in any case, sections given as null,
// unknown keys at several depths, text fields written as numbers, and integers in hexadecimal or
// octal.
TEST(ConfigTest, AcceptedDocuments) {
  const std::vector<Good> cases = {
      {"verbosity only", "verbosity: info\n",
       [](const Config& c) { EXPECT_FALSE(c.collection || c.aggregation); }},
      {"levels ignore case", "verbosity: Debug\n", [](const Config& c) { EXPECT_EQ(c.verbosity, LevelFilter::Debug); }},
      {"level off", "verbosity: OFF\n", [](const Config& c) { EXPECT_EQ(c.verbosity, LevelFilter::Off); }},
      {"each section's own cache directory",
       "verbosity: info\ncollection:\n  cache_directory: /c\naggregation:\n  cache_directory: /a\n  backends: []\n",
       [](const Config& c) {
         // With a directory in both sections, each keeps its own. The aggregation takes over the
         // collection's only when it names none, as EveryKeyIsRead shows.
         EXPECT_EQ(c.collection->cache_directory, "/c");
         EXPECT_EQ(c.aggregation->cache_directory, "/a");
       }},
      {"null sections are absent", "verbosity: warn\ncollection:\naggregation: ~\n",
       [](const Config& c) { EXPECT_FALSE(c.collection || c.aggregation); }},
      {"unknown keys are ignored at every level",
       "verbosity: info\nextra: [1, {a: b}]\ncollection:\n  thread: 9\n  extra: x\n",
       [](const Config& c) { EXPECT_EQ(c.collection->threads, 4u); }},
      {"numbers are text where text is expected",
       "verbosity: info\ncollection:\n  prefix: 12\n  queue_path: 0x1f\n  known_metrics_directory: 1.5\n",
       [](const Config& c) {
         // Text fields of the collection keep the scalar as it was written, so 0x1f stays "0x1f"
         // and does not become 31. Backend entries are stricter: there a bare 42 is refused where
         // text is expected.
         EXPECT_EQ(c.collection->prefix, "12");
         EXPECT_EQ(c.collection->queue_path, "0x1f");
         EXPECT_EQ(c.collection->known_metrics_directory, "1.5");
       }},
      {"abstract bind address", "verbosity: info\ncollection:\n  bind_addr: \"@x\"\n",
       [](const Config& c) { EXPECT_EQ(c.collection->bind_addr, (UnixAddress{"@x", true, "x"})); }},
      {"null optional text is absent", "verbosity: info\ncollection:\n  aggregator_address:\n  cache_directory: ~\n",
       [](const Config& c) { EXPECT_FALSE(c.collection->aggregator_address || c.collection->cache_directory); }},
      {"integers of other bases", "verbosity: info\ncollection:\n  threads: 0x10\n  workers: 0o7\n  udp_payload: +9\n",
       [](const Config& c) {
         // 0x10 is 16, 0o7 is octal 7, and a leading plus sign is allowed.
         EXPECT_EQ(c.collection->threads, 16u);
         EXPECT_EQ(c.collection->workers, 7u);
         EXPECT_EQ(c.collection->udp_payload, 9u);
       }},
      {"IPv6 listen address in canonical form", "verbosity: info\naggregation:\n  listen_address: '[0:0::1]:80'\n  backends: []\n",
       [](const Config& c) { EXPECT_EQ(c.aggregation->listen_address, "[::1]:80"); }},
      {"comments and a document marker", "# velmard\n---\nverbosity: info # the level\n",
       [](const Config& c) { EXPECT_EQ(c.verbosity, LevelFilter::Info); }},
  };
  for (const auto& test : cases) {
    // The checks are plain lambdas that know nothing of the row they belong to, so the trace is
    // what puts the case name into a failure message.
    SCOPED_TRACE(test.name);
    test.check(parse_ok(test.yaml));
  }
}

// A document that must be refused. All the fragments have to occur in the error chain, but their
// order and the text around them are left open.
struct Bad {
  const char* name;
  std::string yaml;
  std::vector<std::string> expected;  // substrings of the error text
};

// Besides the refusal itself, the fragments pin the path of the offending key and, in some rows,
// its line and column, which is what a user needs to find the mistake.
TEST(ConfigTest, RefusedDocuments) {
  const std::string section = "verbosity: info\ncollection:\n";
  // Several rows sit just past a limit. 4294967296 is one more than 32 bits hold and
  // 18446744073709551616 one more than 64 bits hold. A percentile of 65536 fails the 16-bit range,
  // while 1001 passes that and is stopped by the separate bound of 1000. A queue_capacity of 100
  // clashes with the default batch_size of 100, because the batch must be strictly smaller.
  const std::vector<Bad> cases = {
      {"empty file", "", {"empty"}},
      {"comments only", "# nothing\n", {"empty"}},
      {"two documents", "verbosity: info\n---\nverbosity: warn\n", {"single YAML document", "line 3"}},
      {"three documents", "verbosity: info\n---\nverbosity: warn\n---\n{}\n", {"single YAML document", "line 3"}},
      {"top level not a mapping", "- verbosity\n", {"expected a mapping", "line 1 column 1"}},
      {"missing verbosity", "collection: {}\n", {"missing field verbosity"}},
      {"unknown level", "verbosity: verbose\n", {"verbosity: unknown level \"verbose\"", "line 1 column 12"}},
      {"number as level", "verbosity: 5\n", {"unknown level \"5\""}},
      {"duplicate top-level key", "verbosity: info\nverbosity: warn\n", {"duplicate field verbosity", "line 2 column 1"}},
      {"duplicate section key", section + "  threads: 1\n  threads: 2\n", {"collection.threads: duplicate field threads", "line 4"}},
      {"YAML syntax error", "verbosity: info\ncollection: [1,\n", {"line 3 column 1"}},
      {"bad indentation", "verbosity: info\n collection: x\n", {"line 2"}},
      {"section not a mapping", "verbosity: info\ncollection: 5\n", {"collection: invalid type: expected a mapping"}},
      {"zero threads", section + "  threads: 0\n", {"collection.threads: invalid value 0, expected a positive integer", "line 3 column 12"}},
      {"zero queue capacity", section + "  queue_capacity: 0\n", {"queue_capacity: invalid value 0"}},
      {"zero batch size", section + "  batch_size: 0\n", {"batch_size: invalid value 0"}},
      {"zero workers", section + "  workers: 0\n", {"workers: invalid value 0"}},
      {"zero memory buffer", section + "  memory_buffer: 0\n", {"memory_buffer: invalid value 0"}},
      {"zero name length", section + "  max_name_length: 0\n", {"collection.max_name_length: invalid value 0"}},
      {"zero names per kind", "verbosity: info\naggregation:\n  backends: []\n  max_names_per_kind: 0\n",
       {"aggregation.max_names_per_kind: invalid value 0"}},
      {"idle intervals beyond 32 bits", "verbosity: info\naggregation:\n  backends: []\n  idle_intervals: 4294967296\n",
       {"aggregation.idle_intervals: invalid value 4294967296, expected an integer from 1 to 4294967295"}},
      {"timer bound without unit", "verbosity: info\naggregation:\n  backends: []\n  max_timer_value: 1000\n",
       {"max_timer_value: expected a duration"}},
      {"negative integer", section + "  udp_payload: -1\n", {"invalid value -1, expected an integer of 0 or more"}},
      {"integer too large", section + "  udp_payload: 18446744073709551616\n", {"invalid value 18446744073709551616"}},
      {"quoted integer", section + "  threads: \"4\"\n", {"threads: invalid type"}},
      {"text for integer", section + "  threads: four\n", {"threads: invalid type: \"four\""}},
      {"fraction for integer", section + "  threads: 1.5\n", {"threads: invalid value 1.5"}},
      {"bad boolean", section + "  overwrite: yes\n", {"overwrite: invalid type: expected a boolean"}},
      {"batch not below capacity", section + "  queue_capacity: 100\n",
       {"batch_size (100) must be smaller than queue_capacity (100)"}},
      {"empty bind address", section + "  bind_addr: ''\n", {"bind_addr: unix address cannot be empty"}},
      {"duration without unit", section + "  send_interval: 5\n", {"send_interval: expected a duration", "\"5\""}},
      {"missing backends", "verbosity: info\naggregation: {}\n", {"aggregation: missing field backends"}},
      {"backends not a list", "verbosity: info\naggregation:\n  backends: 5\n", {"backends: invalid type"}},
      {"percentile above 65535", "verbosity: info\naggregation:\n  percentiles_list: [50, 65536]\n  backends: []\n",
       {"percentiles_list[1]: invalid value 65536", "line 3"}},
      {"percentile above 1000", "verbosity: info\naggregation:\n  percentiles_list: [50, 1001]\n  backends: []\n",
       {"percentiles_list[1]: invalid percentile 1001, expected at most 1000"}},
      {"host name as listen address", "verbosity: info\naggregation:\n  listen_address: localhost:80\n  backends: []\n",
       {"listen_address: invalid socket address \"localhost:80\""}},
      {"host name as statsd address", "verbosity: info\naggregation:\n  statsd_listen_address: h:8125\n  backends: []\n",
       {"statsd_listen_address: invalid socket address \"h:8125\""}},
      {"zero receive threads", "verbosity: info\naggregation:\n  receive_threads: 0\n  backends: []\n",
       {"receive_threads: invalid value 0, expected an integer from 1 to 64"}},
      {"too many receive threads", "verbosity: info\naggregation:\n  receive_threads: 65\n  backends: []\n",
       {"receive_threads: invalid value 65"}},
      {"aggregation verbosity validated", "verbosity: info\naggregation:\n  verbosity: loud\n  backends: []\n",
       {"aggregation.verbosity: unknown level \"loud\""}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The chain is fetched once and then searched for each fragment, so one run reports every
    // fragment that is absent.
    const auto error = parse_error(test.yaml);
    for (const auto& part : test.expected) EXPECT_THAT(error, HasSubstr(part));
  }
}

// Texts on which the YAML parser once looped or grew without bound. Each is parsed in a child
// with a memory limit and a deadline, so a regression fails here instead of exhausting the host.
TEST(ConfigTest, TextsThatStallTheParserAreRefused) {
  const std::vector<Bad> cases = {
      {"comma and line feed", ",\n", {"cannot be read past line 1 column 1"}},
      {"comma", ",", {"cannot be read past line 1 column 1"}},
      {"comma after a document", "verbosity: info\n---\n,\n", {"single YAML document", "line 3"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The outcome travels back as text, because a gtest failure recorded inside the child process
    // would not reach this one. "accepted" contains none of the expected fragments, so a document
    // that parses fails the checks below.
    const auto error = velmard_test::run_bounded([&] {
      const auto config = Config::parse(test.yaml);
      return config ? std::string("accepted") : config.error().chain();
    });
    // No value means that the child gave no result within its bounds. The check is fatal because
    // the loop below dereferences the result.
    ASSERT_TRUE(error) << "the parser did not finish";
    for (const auto& part : test.expected) EXPECT_THAT(*error, HasSubstr(part));
  }
}

// A backend entry is recognised by a marker key such as graphite or csv, and its settings may
// stand beside that marker at the same depth. In that form the marker's own value does not matter:
// null, 1 and {} are all accepted here.
TEST(ConfigTest, BackendKinds) {
  const auto graphite = only_backend<GraphiteConfig>("    - graphite:\n      address: host:2003\n      prefix: db\n"
                                                     "      connection_timeout: 2s\n      send_timeout: 100ms\n");
  // The fields are address, prefix, connection timeout and send timeout.
  EXPECT_EQ(graphite, (GraphiteConfig{"host:2003", "db", 2s, 100ms}));
  // With only the address given, the prefix is empty and the timeouts fall back to 30 s and 5 s.
  EXPECT_EQ(only_backend<GraphiteConfig>("    - graphite: 1\n      address: h:1\n"), (GraphiteConfig{"h:1", {}, 30s, 5s}));

  const auto csv = only_backend<CsvConfig>(
      "    - csv:\n      directory: /d\n      ovra_instance: \"42\"\n      delimiter: 59\n"
      "      prefix_as_ovra_instance: true\n      rotation_age: 1d\n      rotation_offset: 2024-01-01T02:00:00+02:00\n");
  // The delimiter is given as a byte value, 59 being ";" in ASCII. The offset is stored in seconds
  // since the Unix epoch: 02:00 at +02:00 is midnight UTC on 2024-01-01, which is 1704067200. A
  // rotation age of 1d is 24h.
  EXPECT_EQ(csv, (CsvConfig{"/d", 59, "42", true, 24h, 1704067200}));
  // The default delimiter is 44, the ASCII comma.
  EXPECT_EQ(only_backend<CsvConfig>("    - csv:\n      directory: /d\n      ovra_instance: i\n"),
            (CsvConfig{"/d", 44, "i", false, {}, {}}));

  EXPECT_EQ(only_backend<PrometheusConfig>("    - prometheus:\n      listening_address: 127.0.0.1:9100\n"),
            (PrometheusConfig{"127.0.0.1:9100", 10s, 60s, 64}));
  EXPECT_EQ(only_backend<PrometheusConfig>("    - prometheus:\n      listening_address: a:1\n      read_timeout: 2s\n"
                                           "      idle_timeout: 3s\n      max_connections: 4\n"),
            (PrometheusConfig{"a:1", 2s, 3s, 4}));
  EXPECT_EQ(only_backend<VectorDevConfig>("    - vector.dev: {}\n      url: http://127.0.0.1:9000/\n"),
            VectorDevConfig{"http://127.0.0.1:9000/"});
  // Flow style, a quoted marker and a null value lead to the same kind as the block form above.
  EXPECT_EQ(only_backend<VectorDevConfig>("    - {\"vector.dev\": ~, url: http://v/}\n"), VectorDevConfig{"http://v/"});
  // 1024 is the smallest bound accepted; the error test below shows 1023 being refused.
  EXPECT_EQ(only_backend<VectorDevConfig>("    - vector.dev:\n      url: http://v/\n      max_request_bytes: 1024\n")
                .max_request_bytes,
            1024u);
  // The !!str tag makes the unquoted 42 a string. Without it the same entry is refused, since a
  // number does not pass for text in a backend.
  EXPECT_EQ(only_backend<CsvConfig>("    - csv:\n      directory: /d\n      ovra_instance: !!str 42\n").ovra_instance, "42");
  // The kind's keys may also be nested under the marker, in either YAML style.
  EXPECT_EQ(only_backend<PrometheusConfig>("    - prometheus: {listening_address: 127.0.0.1:9100, idle_timeout: 3s}\n"),
            (PrometheusConfig{"127.0.0.1:9100", 10s, 3s, 64}));
  EXPECT_EQ(only_backend<GraphiteConfig>("    - graphite:\n        address: h:1\n        prefix: db\n"),
            (GraphiteConfig{"h:1", "db", 30s, 5s}));
}

// Precedence follows the fixed order of the kinds, not the order of the keys in the text. The
// first entry writes csv before graphite and still becomes a Graphite backend. Values under keys
// of another kind are not even validated: "send_timeout: bad" does no harm in a Prometheus entry.
TEST(ConfigTest, BackendOrderDecidesBetweenMarkers) {
  // Both markers: the earlier kind wins when its keys are complete...
  EXPECT_EQ(only_backend<GraphiteConfig>("    - csv:\n      graphite:\n      address: a:1\n      directory: /d\n"
                                         "      ovra_instance: i\n").address,
            "a:1");
  // ...and the next kind is tried when they are not.
  EXPECT_EQ(only_backend<CsvConfig>("    - graphite:\n      csv:\n      directory: /d\n      ovra_instance: i\n").directory,
            "/d");
  // Keys of other kinds are ignored.
  EXPECT_EQ(only_backend<PrometheusConfig>("    - prometheus:\n      listening_address: a:1\n      url: x\n"
                                           "      send_timeout: bad\n").listening_address,
            "a:1");
}

TEST(ConfigTest, BackendEntryErrorsNameTheEntryTheKeyAndTheProblem) {
  struct Case {
    const char* name;
    std::string entry;
    std::string error;  // after "aggregation.backends[0]"
  };
  // Two rows depend on the order of checks. An entry marked both graphite and csv, complete for
  // neither, reports the error of graphite, the earlier kind. A send_timeout of 5 is refused as
  // not being a string before it is read as a duration, so its message differs from the one for
  // the collection's send_interval.
  const std::vector<Case> cases = {
      {"no marker", "    - address: a:1\n",
       ": no backend kind, expected a mapping with one of the keys graphite, csv, prometheus, vector.dev, prometheus_remote_write, otlp"},
      {"csv without ovra_instance", "    - csv:\n      directory: /d\n", ".csv: missing field ovra_instance"},
      {"graphite without address", "    - graphite:\n", ".graphite: missing field address"},
      {"bad duration in graphite", "    - graphite:\n      address: a:1\n      send_timeout: 5\n",
       ".graphite.send_timeout: invalid type: \"5\" is not a string"},
      {"number where text is expected", "    - csv:\n      directory: /d\n      ovra_instance: 42\n",
       ".csv.ovra_instance: invalid type: \"42\" is not a string"},
      {"boolean where text is expected", "    - prometheus:\n      listening_address: true\n",
       ".prometheus.listening_address: invalid type: \"true\" is not a string"},
      {"null required text", "    - vector.dev:\n      url:\n", ".vector.dev.url: invalid type: null, expected a string"},
      {"duplicate key in an entry", "    - graphite:\n      address: a:1\n      address: a:2\n",
       ".graphite.address: duplicate field address"},
      {"delimiter above 255", "    - csv:\n      directory: /d\n      ovra_instance: i\n      delimiter: 256\n",
       ".csv.delimiter: invalid value 256, expected an integer from 0 to 255"},
      {"quoted boolean", "    - csv:\n      directory: /d\n      ovra_instance: i\n      prefix_as_ovra_instance: 'true'\n",
       ".csv.prefix_as_ovra_instance: invalid type: expected a boolean (true or false)"},
      {"bad rotation offset", "    - csv:\n      directory: /d\n      ovra_instance: i\n      rotation_offset: tomorrow\n",
       ".csv.rotation_offset: "},
      {"entry not a mapping", "    - graphite\n", ": invalid type: expected a mapping with one of the keys"},
      {"vector request bound below 1 KiB", "    - vector.dev:\n      url: http://v/\n      max_request_bytes: 1023\n",
       ".vector.dev.max_request_bytes: invalid value 1023, expected an integer from 1024 to 1073741824"},
      {"vector marker misspelt", "    - vector:\n      url: http://v/\n", ": no backend kind"},
      {"two markers, neither complete", "    - graphite:\n      csv:\n      directory: /d\n",
       ".graphite: missing field address"},
      {"nested entry missing a key", "    - csv: {directory: /d}\n", ".csv: missing field ovra_instance"},
      {"nested entry with a bad value", "    - prometheus: {listening_address: a:1, max_connections: 0}\n",
       ".prometheus.max_connections: invalid value 0, expected a positive integer"},
      {"unknown timer exposure", "    - prometheus:\n      listening_address: a:1\n      timers: histograms\n",
       ".prometheus.timers: unknown value \"histograms\", expected one of summary, histogram, both"},
      {"buckets out of order", "    - prometheus:\n      listening_address: a:1\n      buckets: [1s, 1ms]\n",
       ".prometheus.buckets[1]: invalid value, expected durations above 0 in ascending order"},
      {"no buckets", "    - prometheus:\n      listening_address: a:1\n      buckets: []\n",
       ".prometheus.buckets: invalid type: expected a non-empty sequence of durations"},
      {"rule without pattern", "    - prometheus:\n      listening_address: a:1\n      timer_rules: [{timers: both}]\n",
       ".prometheus.timer_rules[0]: missing field pattern"},
      {"relative metrics path", "    - prometheus:\n      listening_address: a:1\n      metrics_path: metrics\n",
       ".prometheus.metrics_path: invalid value, expected a path starting with /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = parse_error(with_backend(c.entry));
    // Joining the prefix and the expected text into one fragment makes sure that nothing stands
    // between the entry's index and the kind, key and problem that follow.
    EXPECT_THAT(error, HasSubstr("aggregation.backends[0]" + c.error));
    // Only the presence of a position is required, so the cases do not depend on how many lines
    // with_backend puts in front of the entry.
    EXPECT_THAT(error, HasSubstr(" at line "));
  }
}

TEST(ConfigTest, UnknownKeysAreWarnedWithTheirPlaceAndTheClosestKnownKey) {
  const auto config = parse_ok(R"(verbosity: info
verbsity: debug
collection:
  queue_capacty: 10
aggregation:
  backends:
    - csv:
      directroy: /wrong
      directory: /d
      ovra_instance: i
    - prometheus:
      listening_address: 127.0.0.1:1
      counter_total: true
)");
  // The matcher wants exactly these four warnings in any order, so an additional warning about a
  // correctly spelt key fails the test too.
  EXPECT_THAT(config.warnings, testing::UnorderedElementsAre(
      "Unknown configuration key verbsity ignored (the closest known key is verbosity) at line 2 column 1",
      "Unknown configuration key collection.queue_capacty ignored (the closest known key is queue_capacity) at line 4 column 3",
      "Unknown configuration key aggregation.backends[0].csv.directroy ignored (the closest known key is directory) at line 8 column 7",
      "Unknown configuration key aggregation.backends[1].prometheus.counter_total ignored (the closest known key is counter_totals) at line 13 column 7"));
  // Ignored means ignored: the known keys keep their values and defaults.
  EXPECT_EQ(config.verbosity, LevelFilter::Info);
  // The misspelt key carried 10. Had it been applied, the document would have been refused,
  // because the default batch_size of 100 must stay below the capacity.
  EXPECT_EQ(config.collection->queue_capacity, 100000u);
  EXPECT_FALSE(std::get<PrometheusConfig>(config.aggregation->backends[1]).counter_totals);
}

// Covers tags from both places that accept them, the collection's tags and the constant_tags of a
// backend, along with the limits the aggregation sets for them.
TEST(ConfigTest, TagsAreCheckedAndKeptSortedByKey) {
  const auto config = parse_ok(R"(
verbosity: info
collection:
  tags:
    region: eu
    shard: 1
    canary: true
aggregation:
  max_tags_per_metric: 4
  max_tag_key_length: 10
  max_tag_value_length: 20
  backends:
    - graphite:
      address: g:2003
      constant_tags: {job: velmard, instance: "db1:9100"}
    - prometheus:
      listening_address: 127.0.0.1:9100
      constant_tags: {job: db}
    - vector.dev:
      url: http://v/
      constant_tags:
)");
  // The text lists region, shard, canary, while the record holds them ordered by key. The bare
  // scalars 1 and true are kept as text, not as a number and a boolean.
  const ConfiguredTags collector_tags{{"canary", "true"}, {"region", "eu"}, {"shard", "1"}};
  EXPECT_EQ(config.collection->tags, collector_tags);
  // tag_limits() gathers three separate keys, in the order of tags per metric, key length and
  // value length.
  EXPECT_EQ(config.aggregation->tag_limits(), (metrics::TagLimits{4, 10, 20}));
  const auto& backends = config.aggregation->backends;
  EXPECT_EQ(std::get<GraphiteConfig>(backends[0]).constant_tags,
            (ConfiguredTags{{"instance", "db1:9100"}, {"job", "velmard"}}));
  EXPECT_EQ(std::get<PrometheusConfig>(backends[1]).constant_tags, (ConfiguredTags{{"job", "db"}}));
  // A null constant_tags counts as no tags at all, whereas a null value for a single tag is
  // refused, as the table below shows.
  EXPECT_TRUE(std::get<VectorDevConfig>(backends[2]).constant_tags.empty());
  EXPECT_EQ(parse_ok("verbosity: info\ncollection: {}\n").collection->tags, ConfiguredTags{});
  // Without the three keys the limits equal a default-constructed TagLimits.
  EXPECT_EQ(parse_ok("verbosity: info\naggregation:\n  backends: []\n").aggregation->tag_limits(), metrics::TagLimits{});

  const std::string collection = "verbosity: info\ncollection:\n  tags:\n";
  // A tag is refused when its value is empty, null or nested, when it contains white space or ";",
  // or when its key is "name" or contains "=". The messages show the tag as key=value, which is
  // why an empty value appears as "a=". The backend row makes sure that constant_tags pass through
  // the same kind of check.
  const std::vector<Bad> refused = {
      {"a list", "verbosity: info\ncollection:\n  tags: [a, b]\n", {"collection.tags: invalid type: expected a mapping"}},
      {"a nested value", collection + "    a: {b: c}\n", {"collection.tags.a: invalid type: expected a tag value"}},
      {"an empty value", collection + "    a: ''\n", {"collection.tags.a: invalid tag a="}},
      {"a null value", collection + "    a:\n", {"collection.tags.a: invalid type"}},
      {"white space", collection + "    a: two words\n", {"invalid tag a=two words"}},
      {"Graphite's separator", collection + "    a: x;y\n", {"invalid tag a=x;y"}},
      {"the series name's key", collection + "    name: x\n", {"invalid tag name=x"}},
      {"a repeated key", collection + "    a: 1\n    a: 2\n", {"duplicate field a"}},
      {"in a backend", with_backend("    - graphite:\n      address: g:1\n      constant_tags: {\"k=\": v}\n"),
       {"aggregation.backends[0].graphite.constant_tags.k=: invalid tag"}},
      {"a zero key length", "verbosity: info\naggregation:\n  max_tag_key_length: 0\n  backends: []\n",
       {"max_tag_key_length: invalid value 0"}},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.name);
    const auto error = parse_error(test.yaml);
    for (const auto& part : test.expected) EXPECT_THAT(error, HasSubstr(part));
  }
}

TEST(ConfigTest, DumpReadsBackToTheSameRecord) {
  // The values are chosen to be hard to write back: quotes and backslashes in a prefix and in tag
  // keys, a leading "@", which YAML does not allow in a plain scalar, an interval with six units,
  // and nested rule lists. The ovra_instance "7" has to be dumped with quotes, since a bare 7
  // would be refused on the way back.
  const auto config = parse_ok(R"(
verbosity: debug
collection:
  aggregator_address: "1234"
  bind_addr: "@abstract"
  prefix: "a \"quoted\" \\ prefix"
  send_interval: 1h 1m 1s 1ms 1us 1ns
  tags: {host: db1, "q\"k": x}
aggregation:
  listen_address: "[::ffff:127.0.0.1]:1"
  statsd_listen_address: 127.0.0.1:8125
  receive_threads: 2
  max_tags_per_metric: 3
  backends:
    - graphite:
      address: g:2003
      constant_tags: {job: velmard, "a\"b": 1}
    - csv:
      directory: /d
      ovra_instance: "7"
      rotation_offset: 2024-02-29 12:00:00
      rotation_age: 2w
    - prometheus:
      listening_address: 0.0.0.0:9100
    - prometheus:
      listening_address: 0.0.0.0:9101
      cumulative: true
      metrics_path: /m
      timers: histogram
      buckets: [1ms, 1500us, 2s]
      timer_rules:
        - pattern: "db.*"
          timers: both
        - pattern: x
          buckets: [1s]
    - vector.dev:
      url: http://v/
)");
  const auto dumped = config.dump();
  EXPECT_THAT(dumped, HasSubstr("\n  queue_capacity: 100000\n"));  // defaults are shown
  // The offset was written without a zone. It is read as UTC, and the dump spells that out with a
  // "T" and a final "Z".
  EXPECT_THAT(dumped, HasSubstr("rotation_offset: \"2024-02-29T12:00:00Z\""));
  EXPECT_THAT(dumped, HasSubstr("send_interval: 1h 1m 1s 1ms 1us 1ns"));
  // The dump leaves out a final line feed, so whoever prints it has to add one.
  EXPECT_NE(dumped.back(), '\n');
  auto reread = Config::parse(dumped);
  ASSERT_TRUE(reread) << dumped << "\n" << reread.error().chain();
  // Comparing whole records catches a field that the dump forgets, provided that its value here
  // differs from its default. New settings therefore belong in the document above with a
  // non-default value.
  EXPECT_EQ(*reread, config) << dumped;
  // Absent sections are written as null, which the parser reads as absent again. The level comes
  // out in lower case.
  EXPECT_EQ(Config::parse("verbosity: off\n")->dump(), "verbosity: off\ncollection: ~\naggregation: ~");
}

TEST(ConfigTest, PushBackendsReadEveryKeyAndRefuseWhatCannotWork) {
  // Gives the shared push settings values of their own, so that two mixed-up keys cannot cancel
  // out. The settings common to both push backends end up in the push member, and those particular
  // to remote write beside it.
  const auto rw = only_backend<RemoteWriteConfig>(
      "    - prometheus_remote_write:\n      url: https://p:9090/api/v1/write\n"
      "      max_series_per_request: 500\n      request_timeout: 2s\n      retry_min_backoff: 100ms\n"
      "      retry_max_backoff: 5s\n      backlog_bytes: 4096\n      tls_ca_file: /ca.pem\n"
      "      bearer_token_file: /token\n      headers: {X-Scope-OrgID: tenant1}\n"
      "      max_histogram_buckets: 40\n      external_labels: {cluster: eu, replica: 1}\n"
      "      classic_histograms: true\n");
  EXPECT_EQ(rw.push.url, "https://p:9090/api/v1/write");
  EXPECT_EQ(rw.push.max_series_per_request, 500u);
  EXPECT_EQ(rw.push.request_timeout, 2s);
  EXPECT_EQ(rw.push.retry_min_backoff, 100ms);
  EXPECT_EQ(rw.push.retry_max_backoff, 5s);
  EXPECT_EQ(rw.push.backlog_bytes, 4096u);
  EXPECT_EQ(rw.push.tls_ca_file, "/ca.pem");
  EXPECT_EQ(rw.push.bearer_token_file, "/token");
  EXPECT_EQ(rw.push.headers, (TextPairs{{"X-Scope-OrgID", "tenant1"}}));
  EXPECT_EQ(rw.push.max_histogram_buckets, 40u);
  // The unquoted 1 becomes the text "1", as it does for tags.
  EXPECT_EQ(rw.external_labels, (TextPairs{{"cluster", "eu"}, {"replica", "1"}}));
  // native_histograms is not in the entry, so it is on by default, and asking for classic
  // histograms does not switch it off.
  EXPECT_TRUE(rw.native_histograms && rw.classic_histograms);

  const auto otlp = only_backend<OtlpConfig>(
      "    - otlp:\n      url: http://c:4318/v1/metrics\n      temporality: delta\n      timers: summary\n"
      "      compression: gzip\n      resource_attributes: {service.name: db}\n"
      "      basic_auth_username: u\n      basic_auth_password_file: /pw\n");
  // Three settings written as words are stored as flags: temporality delta, timers summary and
  // compression gzip each set one. Other words for temporality and compression are refused further
  // down, with the choices named.
  EXPECT_TRUE(otlp.delta_temporality && otlp.timers_as_summary && otlp.gzip);
  EXPECT_EQ(otlp.resource_attributes, (TextPairs{{"service.name", "db"}}));
  EXPECT_EQ(otlp.push.basic_auth_password_file, "/pw");
  const auto defaults = only_backend<OtlpConfig>("    - otlp:\n      url: http://c/v1/metrics\n");
  // Comparing with a PushConfig in which only url is set covers the remaining shared defaults in
  // one step.
  EXPECT_EQ(defaults.push, PushConfig{.url = "http://c/v1/metrics"});
  EXPECT_FALSE(defaults.delta_temporality || defaults.timers_as_summary || defaults.gzip);
  // Both keep their series for the aggregation's idle_intervals.
  const auto idle = parse_ok(with_backend("    - otlp:\n      url: u\n    - prometheus_remote_write:\n      url: u\n") +
                             "  idle_intervals: 4\n");
  // The backends have no such key in their entries; the value is handed down from the section. It
  // also comes after the list in the text, so the result must not depend on the order of the keys.
  EXPECT_EQ(std::get<OtlpConfig>(idle.aggregation->backends[0]).push.idle_intervals, 4u);
  EXPECT_EQ(std::get<RemoteWriteConfig>(idle.aggregation->backends[1]).push.idle_intervals, 4u);

  // Most rows concern settings that are valid one by one but not together: a bearer token with
  // basic authentication, a user name without a password file, or a minimum backoff of 10s above a
  // maximum of 1s. In the last row native histograms are turned off while classic ones are off by
  // default, which leaves no form in which to send timers.
  const std::pair<std::string, std::string> refused[] = {
      {"    - otlp:\n", "missing field url"},
      {"    - otlp:\n      url: u\n      temporality: weekly\n", "expected cumulative or delta"},
      {"    - otlp:\n      url: u\n      compression: zstd\n", "expected none or gzip"},
      {"    - otlp:\n      url: u\n      bearer_token_file: /t\n      basic_auth_username: u\n"
       "      basic_auth_password_file: /p\n", "exclude each other"},
      {"    - otlp:\n      url: u\n      basic_auth_username: u\n", "go together"},
      {"    - otlp:\n      url: u\n      retry_min_backoff: 10s\n      retry_max_backoff: 1s\n", "at most retry_max_backoff"},
      {"    - otlp:\n      url: u\n      headers: [a]\n", "expected a mapping"},
      {"    - prometheus_remote_write:\n      url: u\n      native_histograms: false\n", "timers would not be sent"},
  };
  for (const auto& [entry, error] : refused) EXPECT_THAT(parse_error(with_backend(entry)), HasSubstr(error)) << entry;
}

TEST(ConfigTest, PushBackendsDumpReadsBackAndHidesHeaderValues) {
  // These entries have no headers on purpose. The dump replaces header values, so a configuration
  // with headers could not read back to an equal record.
  const std::string entries =
      "    - prometheus_remote_write:\n      url: http://p/api/v1/write\n      external_labels: {a: b}\n"
      "      constant_tags: {job: velmard}\n"
      "    - otlp:\n      url: http://c/v1/metrics\n      resource_attributes: {service.name: x}\n"
      "      temporality: delta\n";
  const auto config = parse_ok(with_backend(entries));
  const auto dumped = config.dump();
  auto reread = Config::parse(dumped);
  ASSERT_TRUE(reread) << dumped << "\n" << reread.error().chain();
  EXPECT_EQ(*reread, config) << dumped;
  const auto with_secret = parse_ok(with_backend("    - otlp:\n      url: u\n      headers: {Authorization: Bearer s3cret}\n")).dump();
  // The header's name stays visible, so a reader can still tell that it is configured.
  EXPECT_THAT(with_secret, HasSubstr("\"Authorization\": <hidden>"));
  EXPECT_THAT(with_secret, ::testing::Not(HasSubstr("s3cret")));
}

TEST(ConfigTest, DumpMasksAPasswordInAUrl) {
  // The second "@", in the query, checks where masking ends. Only the text between "user:" and the
  // "@" before the host may be replaced; running on to the last "@" would swallow the host, port
  // and path.
  const auto dumped = parse_ok(with_backend("    - vector.dev:\n      url: https://user:s3cret@v:9000/p?q=@\n")).dump();
  EXPECT_THAT(dumped, HasSubstr("url: \"https://user:***@v:9000/p?q=@\""));
  EXPECT_THAT(dumped, ::testing::Not(HasSubstr("s3cret")));
}

TEST(DurationTest, Syntax) {
  // Units are case-sensitive: "m" is a minute and "M" a month. A month counts as 2630016 s, which
  // is 30.44 days, and a year as 31557600 s, which is 365.25 days. Parts add up even when a unit
  // repeats, so "1s1s" is 2s. The last row is the largest value that 64-bit nanoseconds can hold.
  const std::vector<std::pair<std::string, Nanos>> good = {
      {"5s", 5s}, {"1m 30s", 90s}, {"500ms", 500ms}, {"2h", 2h}, {"1h30m", 90min}, {"1 h 30 m", 90min},
      {"0s", 0s}, {"3nanos", 3ns}, {"3nsec", 3ns}, {"3ns", 3ns}, {"4usec", 4us}, {"4us", 4us},
      {"5millis", 5ms}, {"5msec", 5ms}, {"6seconds", 6s}, {"6second", 6s}, {"6secs", 6s}, {"6sec", 6s},
      {"7minutes", 7min}, {"7minute", 7min}, {"7mins", 7min}, {"7min", 7min}, {"8hours", 8h}, {"8hour", 8h},
      {"8hrs", 8h}, {"8hr", 8h}, {"1days", 86400s}, {"1day", 86400s}, {"1d", 86400s}, {"1weeks", 604800s},
      {"1week", 604800s}, {"1w", 604800s}, {"1months", 2630016s}, {"1month", 2630016s}, {"1M", 2630016s},
      {"1years", 31557600s}, {"1year", 31557600s}, {"1y", 31557600s}, {" 1s ", 1s}, {"1s1s", 2s},
      {"9223372036854775807ns", Nanos(INT64_MAX)}};
  for (const auto& [text, expected] : good) {
    const auto parsed = parse_duration(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, expected) << text;
  }
  // The last three overflow in different ways: one nanosecond past INT64_MAX, a small number whose
  // unit makes it too large (300000 years is about 9.5e21 ns), and digits that do not fit in 64
  // bits even before the unit is applied.
  const std::vector<std::string> bad = {"", "  ", "5", "s", "1.5s", "-1s", "+1s", "5 parsecs", "1s,2s",
                                        "1S", "9223372036854775808ns", "300000y", "99999999999999999999s"};
  for (const auto& text : bad) {
    const auto parsed = parse_duration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_THAT(parsed.error().message(), HasSubstr("expected a duration"));
    // The message quotes the input untouched, so blanks remain visible.
    EXPECT_THAT(parsed.error().message(), HasSubstr("\"" + text + "\""));
  }
}

TEST(DurationTest, FormatReadsBack) {
  // Zero needs a unit in its text, because an empty string is not a valid duration. INT64_MAX
  // breaks down into many parts, and their sum must come back without overflowing.
  for (const Nanos d : {Nanos(0), Nanos(1), Nanos(1s), Nanos(90s), Nanos(1500ms), Nanos(26h + 1us), Nanos(INT64_MAX)}) {
    const auto text = format_duration(d);
    EXPECT_EQ(parse_duration(text).value(), d) << text;
  }
  // The loop above only proves that the text reads back, so this line fixes its form: largest unit
  // first, with a space between parts.
  EXPECT_EQ(format_duration(90min), "1h 30m");
}

TEST(UnixAddressTest, Syntax) {
  EXPECT_EQ(parse_unix_address("@x").value(), (UnixAddress{"@x", true, "x"}));
  EXPECT_EQ(parse_unix_address("/run/sock").value(), (UnixAddress{"/run/sock", false, "/run/sock"}));
  // A lone "@" is accepted as an abstract address with an empty name, although an empty text is
  // refused.
  EXPECT_EQ(parse_unix_address("@").value(), (UnixAddress{"@", true, ""}));
  // On Linux the address field holds 108 bytes. The "@" and 107 letters fill it exactly, and one
  // more letter is refused below.
  EXPECT_TRUE(parse_unix_address(std::string("@").append(107, 'a')));
  EXPECT_TRUE(parse_unix_address(std::string("/").append(107, 'a')));  // fills the field, no NUL

  // The fourth row passes an explicit length, as the string would otherwise end at the NUL and
  // become the valid path "/a". The last row is 4096 bytes long and is reported as an invalid
  // path, not as a name that is too long, so that check has to come first.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "unix address cannot be empty"},
      {std::string("@").append(108, 'a'), "ENAMETOOLONG: File name too long"},
      {std::string("/").append(108, 'a'), "ENAMETOOLONG: File name too long"},
      {std::string("/a\0b", 4), "invalid path"},
      {std::string("/").append(4095, 'a'), "invalid path"},
  };
  for (const auto& [text, message] : bad) {
    const auto parsed = parse_unix_address(text);
    // Prints the size because the texts are very long or contain a NUL.
    ASSERT_FALSE(parsed) << text.size();
    EXPECT_THAT(parsed.error().message(), HasSubstr(message)) << text.size();
  }
}

TEST(SocketAddressTest, CanonicalText) {
  // IPv6 addresses come out in lower case with the run of zeros shortened, so two spellings of one
  // address compare equal once parsed.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"127.0.0.1:8125", "127.0.0.1:8125"}, {"0.0.0.0:0", "0.0.0.0:0"}, {"[::1]:80", "[::1]:80"},
      {"[2001:DB8:0:0:0:0:0:1]:65535", "[2001:db8::1]:65535"}, {"[::]:1", "[::]:1"}};
  for (const auto& [text, canonical] : good) {
    const auto parsed = parse_socket_address(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, canonical);
  }
  // The port is mandatory, unsigned and at most 65535. IPv6 needs its brackets and IPv4 must not
  // have them. An octet with a leading zero is refused, and so is a blank at either end.
  for (const std::string text : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                                 "127.0.0.1:+1", "::1:80", "[::1]", "[::1:80", "1.2.3:4", "01.2.3.4:5",
                                 " 1.2.3.4:5", "1.2.3.4:5 ", "[1.2.3.4]:5", ""}) {
    const auto parsed = parse_socket_address(text);
    EXPECT_FALSE(parsed) << text;
    // The check before it is non-fatal, so that the rest of the list still runs. The error may be
    // read only if there is one, hence the condition.
    if (!parsed) {
      EXPECT_THAT(parsed.error().message(), HasSubstr("invalid socket address"));
    }
  }
}

TEST(DateTimeTest, Syntax) {
  // The separator may be "T", "t" or a space, and the offset may omit its colon. Without a zone
  // the time is UTC. 19:00 at -0500 on 31 December is midnight UTC on 1 January. Fractions are
  // dropped, so .999 does not round up to the next second.
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"2024-01-01T00:00:00Z", 1704067200},      {"2024-01-01t00:00:00z", 1704067200},
      {"2024-01-01 00:00:00", 1704067200},       {"2024-01-01T02:00:00+02:00", 1704067200},
      {"2023-12-31T19:00:00-0500", 1704067200},  {"2024-01-01T00:00:00.999Z", 1704067200},
      {"1970-01-01T00:00:00Z", 0},               {"2024-02-29T23:59:59Z", 1709251199},
      {"1969-12-31T23:59:59Z", -1}};
  for (const auto& [text, epoch] : good) {
    const auto parsed = parse_date_time(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, epoch) << text;
    // Holds for -1 as well, so formatting has to cope with times before 1970.
    EXPECT_EQ(parse_date_time(format_date_time(epoch)).value(), epoch);
  }
  // Ranges are checked against the calendar: 29 February is refused in 2023 but accepted above for
  // 2024. Hour 24, an offset of 24:00, a one-digit month, trailing text and a point without digits
  // are refused too.
  for (const std::string text : {"", "2024-01-01", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                                 "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:00+24:00",
                                 "2024-01-01T00:00:00Zx", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00."}) {
    const auto parsed = parse_date_time(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_THAT(parsed.error().message(), HasSubstr("invalid date and time"));
    }
  }
}

TEST(ConfigLoadTest, FileErrorsCarryThePath) {
  // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/velmard-config-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string good = dir + "/good.yaml";
  const std::string bad = dir + "/bad.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(good) << "verbosity: info\n";
  std::ofstream(bad) << "verbosity: [\n";

  EXPECT_EQ(Config::load(good).value().verbosity, LevelFilter::Info);

  const auto missing = Config::load(dir + "/missing.yaml");
  ASSERT_FALSE(missing);
  // The whole chain is compared: the outer message names the path, and the system's error follows
  // as its cause.
  EXPECT_EQ(missing.error().chain(),
            "Can't open configuration file " + dir + "/missing.yaml\nCaused by:\n  -> ENOENT: No such file or directory");

  // On Linux a directory can be opened for reading, and only the read itself fails with EISDIR.
  // The user sees the same "Can't open" heading either way.
  const auto directory = Config::load(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().chain(),
            "Can't open configuration file " + dir + "\nCaused by:\n  -> EISDIR: Is a directory");

  const auto unparsable = Config::load(bad);
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().chain(), HasSubstr("Can't parse configuration file " + bad + "\nCaused by:\n  -> "));
  EXPECT_THAT(unparsable.error().chain(), HasSubstr("line 2 column 1"));

  // rmdir removes only an empty directory, so the files have to go first.
  std::remove(good.c_str());
  std::remove(bad.c_str());
  ::rmdir(dir.c_str());
}

TEST(ConfigLoadTest, InstalledConfigurationLoadsWithoutWarnings) {
  // Wrapping the macro in std::string lets the two parts be joined with +, which two string
  // literals do not support.
  const auto config = Config::load(std::string(VELMARD_SOURCE_DIR) + "/packaging/config.yaml");
  ASSERT_TRUE(config) << config.error().chain();
  ASSERT_TRUE(config->collection && config->aggregation);
  EXPECT_FALSE(config->collection->aggregator_address.has_value()) << "both roles in one process, no UDP";
  EXPECT_EQ(config->aggregation->backends.size(), 2u);
  // Unknown keys do not fail a load, they only leave a warning. This line is therefore what
  // catches a packaged file still using a key that was renamed.
  EXPECT_THAT(config->warnings, testing::IsEmpty());
}

TEST(ConfigLoadTest, FilesAboveTheSizeLimitAreRefused) {
  char dir_template[] = "/tmp/velmard-config-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // A valid configuration padded with a comment to exactly the limit, and one byte more.
  const std::string head = "verbosity: info\n#";
  const std::string at_limit = dir + "/at_limit.yaml";
  const std::string above = dir + "/above.yaml";
  // The head is 17 bytes and the line feed one more, so 1048558 filler characters bring the file
  // to exactly 1048576 bytes. The next file has one filler character more.
  std::ofstream(at_limit) << head << std::string(kMaxConfigSize - head.size() - 1, 'x') << '\n';
  std::ofstream(above) << head << std::string(kMaxConfigSize - head.size(), 'x') << '\n';

  EXPECT_TRUE(Config::load(at_limit)) << "a file of exactly the limit is read";
  // /dev/zero never ends, so the loader has to stop after a bounded number of bytes; reading to
  // the end of the file first would not return.
  for (const auto& path : {above, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const auto refused = Config::load(path);
    ASSERT_FALSE(refused);
    // The limit appears as literal text in the expected message, so a change to kMaxConfigSize has
    // to be repeated here.
    EXPECT_EQ(refused.error().chain(), "Can't parse configuration file " + path +
                                           "\nCaused by:\n  -> the file is larger than 1048576 bytes (1 MiB), the "
                                           "most a configuration file may hold");
  }
  std::remove(at_limit.c_str());
  std::remove(above.c_str());
  ::rmdir(dir.c_str());
}

TEST(ConfigLoadTest, PackagedExampleLoads) {
  const auto config = Config::load(std::string(VELMARD_SOURCE_DIR) + "/packaging/config.example.yaml");
  ASSERT_TRUE(config) << config.error().chain();
  ASSERT_TRUE(config->collection && config->aggregation);
  EXPECT_EQ(config->aggregation->backends.size(), 4u);
  EXPECT_THAT(config->warnings, testing::IsEmpty());
  // Compares texts, not records, because a dump that hides a header value or masks a password does
  // not read back to an equal record. What must hold is that dumping, parsing and dumping again
  // changes nothing.
  EXPECT_EQ(config->dump(), Config::parse(config->dump()).value().dump());
}

}  // namespace
}  // namespace velmard
