#pragma once
// Known metric names: the names built into the program and the list files of the
// known-metrics directory, both added to the registry before any client connects.
//
// A list file is a YAML sequence of strings (the metrics cache file uses the same format).
// Plain functions called once at start-up from the collector task's thread.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <metrics/error.h>
#include <metrics/result.h>

namespace velmard::collector::known_metrics {

// A set of metric names as read from list files; ordered so that filling the registry is
// deterministic when two names share an identifier.
using NameSet = std::set<std::string, std::less<>>;

// The names every collector knows from the start, in the order they enter the registry.
// Some of the longer names share an identifier with a later one (the later name wins).
extern const std::array<std::string_view, 193> kBuiltinMetricNames;

struct LoadFromFileError {
  enum class Kind { OpenListFile, DeserializeList };
  Kind kind;
  std::filesystem::path path;
  metrics::Error source;  // the system error or the YAML error
  // The system error number of an OpenListFile failure (0 otherwise).
  int errnum = 0;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), source); }
};

struct ScanDirectoryError {
  enum class Kind { OpenListsDirectory, ScanLists };
  Kind kind;
  std::filesystem::path path;  // the directory
  metrics::Error source;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), source); }
};

// The names of a list file's text; the error says why it is not a single YAML sequence of
// strings.
metrics::Result<NameSet, std::string> parse_list(std::string_view text);

// Reads one list file into a set; a document that is not a sequence of strings is an error.
metrics::Result<NameSet, LoadFromFileError> load_from_file(const std::filesystem::path& path);

// Every name of every "*.list" regular file directly in `directory`; bad files are logged
// and skipped, an error while listing discards everything.
metrics::Result<NameSet, ScanDirectoryError> scan_directory_impl(const std::filesystem::path& directory);

// scan_directory_impl that logs its error as a warning and yields an empty set instead.
NameSet scan_directory(const std::filesystem::path& directory);


}  // namespace velmard::collector::known_metrics
