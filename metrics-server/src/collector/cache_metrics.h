#pragma once
// The metrics cache file: in debug mode every name of the registry is kept in
// "preserved_metrics.list" (a known-metrics list file) so that a restarted collector can
// resolve identifiers registered in an earlier run. With debug mode off the file is erased.
//
// The "save-metrics" thread owns the path and a registry handle; it rewrites the file (through
// a temporary file renamed over it) whenever the registry's entry count changes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <metrics/clock.h>
#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/shared_name.h>
#include <metrics/thread.h>

namespace velmard::collector::cache_metrics {

inline constexpr std::string_view kCacheFileName = "preserved_metrics.list";

struct SetupCacheFileError {
  enum class Kind { CreateCacheDirectory, RemoveCacheFile, XdgBase, XdgPlaceFile };
  Kind kind;
  std::filesystem::path path;  // CreateCacheDirectory, RemoveCacheFile
  std::string name;            // XdgPlaceFile: the file name
  metrics::Error source;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), source); }
};

enum class StoreToFileErrorKind { CreateListFile, SerializeList };

struct StoreToFileError {
  StoreToFileErrorKind variant;
  std::filesystem::path path;
  metrics::Error source;

  StoreToFileErrorKind kind() const noexcept { return variant; }
  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), source); }
};

// The user cache base directory: XDG_CACHE_HOME when absolute, else the home directory's
// .cache (HOME, or the password database entry when HOME is unset).
metrics::Result<std::filesystem::path, metrics::Error> xdg_cache_home();

// Debug mode on: creates the cache directory (or base/velmard) and returns the file's path.
metrics::Result<std::filesystem::path, SetupCacheFileError> setup_cache_file_path(
    const std::optional<std::filesystem::path>& cache_directory);

// Debug mode off: removes the cache file. In a configured directory a missing file is an
// error; at the XDG location it is not.
metrics::Result<void, SetupCacheFileError> erase_cache_file_path(
    const std::optional<std::filesystem::path>& cache_directory);

// Writes `names`, sorted by bytes, as a YAML sequence to a temporary file beside `path` and
// renames it over `path`, so the old file stays intact until the new one is complete.
metrics::Result<void, StoreToFileError> store_to_file(const std::filesystem::path& path,
                                                      std::vector<std::string_view> names);

// One saver's state: what was stored last and which kind of failure was reported last.
class CacheSaver {
 public:
  CacheSaver(std::filesystem::path path, std::size_t initial_count)
      : path_(std::move(path)), stored_count_(initial_count) {}

  const std::filesystem::path& path() const noexcept { return path_; }
  // True when the registry's count differs from what was stored last.
  bool needs_save(std::size_t count) const noexcept { return count != stored_count_; }
  // Stores `names` and logs the outcome (an error only for a new kind of failure).
  void save(std::vector<std::string_view> names);

 private:
  std::filesystem::path path_;
  std::size_t stored_count_;
  std::optional<StoreToFileErrorKind> error_reported_;
};

inline std::string_view name_view(const metrics::SharedName& name) noexcept { return *name; }
inline std::string_view name_view(std::string_view name) noexcept { return name; }

// The save thread's loop: every `period`, store the registry's names when its entry count
// changed. Returns when `termination` is set (checked at least every 50 ms); writes nothing
// on the way out. Registry: length() and dump() (a set of names).
template <class Registry>
void save_metrics_task(CacheSaver saver, Registry metrics, std::shared_ptr<std::atomic<bool>> termination,
                       std::chrono::milliseconds period = std::chrono::seconds(1));

// Starts "save-metrics" running save_metrics_task; the process stops if it cannot.
template <class Registry>
metrics::JoinHandle spawn_save_metrics_task(std::filesystem::path path, std::size_t initial_count, Registry metrics,
                                            std::shared_ptr<std::atomic<bool>> termination,
                                            std::chrono::milliseconds period = std::chrono::seconds(1),
                                            metrics::ClockPtr clock = metrics::system_clock());

// Implementation details of the templates above.
void log_save_start(const std::filesystem::path& path);
bool sleep_unless_terminated(const std::atomic<bool>& termination, std::chrono::milliseconds period,
                             metrics::Clock& clock);
[[noreturn]] void fail_to_spawn(const metrics::Error& error);

template <class Registry>
void save_metrics_task(CacheSaver saver, Registry metrics, std::shared_ptr<std::atomic<bool>> termination,
                       std::chrono::milliseconds period, metrics::Clock& clock) {
  log_save_start(saver.path());
  for (;;) {
    if (termination->load(std::memory_order_relaxed)) return;
    if (saver.needs_save(metrics.length())) {
      const auto dump = metrics.dump();
      std::vector<std::string_view> names;
      names.reserve(dump.size());
      for (const auto& name : dump) names.push_back(name_view(name));
      saver.save(std::move(names));
    }
    if (!sleep_unless_terminated(*termination, period, clock)) return;
  }
}

template <class Registry>
metrics::JoinHandle spawn_save_metrics_task(std::filesystem::path path, std::size_t initial_count, Registry metrics,
                                            std::shared_ptr<std::atomic<bool>> termination,
                                            std::chrono::milliseconds period, metrics::ClockPtr clock) {
  auto handle = metrics::spawn_thread(
      "save-metrics", [saver = CacheSaver(std::move(path), initial_count), metrics = std::move(metrics),
                       termination = std::move(termination), period, clock = std::move(clock)]() mutable {
        save_metrics_task(std::move(saver), std::move(metrics), std::move(termination), period, *clock);
      });
  if (!handle) fail_to_spawn(handle.error());
  return std::move(handle).value();
}

}  // namespace velmard::collector::cache_metrics
