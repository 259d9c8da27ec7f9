/*
 * Locates, erases and replaces the file that preserves metric names between collector runs.
 * Setting up and erasing resolve the location by the same rules, so a later run finds or removes
 * what an earlier one wrote. CacheSaver::save passes the names to store_to_file and keeps the
 * stored count and last failure kind, which decide when to retry and how loudly to log. Failures
 * are returned or logged, except that fail_to_spawn ends the process.
 */
#include "cache_metrics.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include <metrics/fatal.h>
#include <metrics/log.h>

namespace velmard::collector::cache_metrics {

namespace fs = std::filesystem;

std::string SetupCacheFileError::message() const {
  switch (kind) {
    case Kind::CreateCacheDirectory:
      return "Unable to create a cache directory " + path.string();
    case Kind::RemoveCacheFile:
      return "Unable to erase the cache file " + path.string();
    case Kind::XdgBase:
      return "Unable to initialize XDG directories";
    case Kind::XdgPlaceFile:
      return "Unable to place a cache " + name + " file at XDG directory";
  }
  return {};
}

std::string StoreToFileError::message() const {
  switch (variant) {
    case StoreToFileErrorKind::CreateListFile:
      return "Unable to create a list of known metrics " + path.string();
    case StoreToFileErrorKind::SerializeList:
      return "Unable to serialize a list of known metrics to file " + path.string();
  }
  return {};
}

namespace {

constexpr const char* kProgramDirectory = "velmard";

// Reads the code's value as an errno, which holds for the filesystem and errc codes used here on
// POSIX.
metrics::Error error_of(const std::error_code& ec) { return metrics::system_error(ec.value()); }

// Creates `dir` and its missing parents (0777 before the mask); existing directories are fine.
std::error_code make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Catches a path that exists but is not a directory. If the check itself fails, that also ends
  // up as not_a_directory.
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

std::optional<std::string> home_directory() {
  // HOME wins whenever it is set, even if empty; the password database is consulted just when it
  // is missing.
  if (const char* home = std::getenv("HOME")) return std::string(home);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The call returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into `buffer`, hence the copy into a string before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

SetupCacheFileError xdg_base_error(metrics::Error source) {
  return SetupCacheFileError{SetupCacheFileError::Kind::XdgBase, {}, {}, std::move(source)};
}

// Continues after short writes: if 4 of 10 bytes go out, the next call starts at offset 4 with 6
// left. An interrupted call is retried; after another write error errno is left for the caller.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string to_yaml(const std::vector<std::string_view>& names) {
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (auto name : names) out << std::string(name);
  out << YAML::EndSeq;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace

metrics::Result<fs::path, metrics::Error> xdg_cache_home() {
  // An empty or relative value is not absolute, so it is treated as if the variable were unset.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg);
  }
  auto home = home_directory();
  if (!home) return metrics::Err(metrics::Error("Couldn't determine the home directory"));
  return fs::path(*home) / ".cache";
}

metrics::Result<fs::path, SetupCacheFileError> setup_cache_file_path(const std::optional<fs::path>& cache_directory) {
  if (cache_directory) {
    if (auto ec = make_directories(*cache_directory)) {
      return metrics::Err(
          SetupCacheFileError{SetupCacheFileError::Kind::CreateCacheDirectory, *cache_directory, {}, error_of(ec)});
    }
    return *cache_directory / kCacheFileName;
  }
  auto base = xdg_cache_home();
  if (!base) return metrics::Err(xdg_base_error(std::move(base).error()));
  // The shared base gets a subdirectory of its own, whereas a configured directory holds the file
  // directly. erase_cache_file_path must build the same path.
  const auto dir = *base / kProgramDirectory;
  if (auto ec = make_directories(dir)) {
    return metrics::Err(SetupCacheFileError{SetupCacheFileError::Kind::XdgPlaceFile, {},
                                            std::string(kCacheFileName), error_of(ec)});
  }
  return dir / kCacheFileName;
}

metrics::Result<void, SetupCacheFileError> erase_cache_file_path(const std::optional<fs::path>& cache_directory) {
  const auto remove = [](const fs::path& path) -> metrics::Result<void, SetupCacheFileError> {
    if (::unlink(path.c_str()) != 0) {
      return metrics::Err(
          SetupCacheFileError{SetupCacheFileError::Kind::RemoveCacheFile, path, {}, metrics::system_error(errno)});
    }
    return {};
  };
  if (cache_directory) return remove(*cache_directory / kCacheFileName);
  auto base = xdg_cache_home();
  if (!base) return metrics::Err(xdg_base_error(std::move(base).error()));
  const auto path = *base / kProgramDirectory / kCacheFileName;
  struct stat st {};
  // Any failure of stat ends here as success, so the XDG case reports an error just when a file
  // was found and could not be unlinked.
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing to erase
  return remove(path);
}

metrics::Result<void, StoreToFileError> store_to_file(const fs::path& path, std::vector<std::string_view> names) {
  // Sorting moves the views, not the text; the strings they refer to must outlive this call.
  std::sort(names.begin(), names.end());
  const auto fail = [&](StoreToFileErrorKind kind, int err) {
    return metrics::Err(StoreToFileError{kind, path, metrics::system_error(err)});
  };
  // A fresh name created exclusively (never an existing file or a planted link), beside the
  // cache file so that the rename below replaces it in one step.
  std::string temporary_name = path.string() + ".XXXXXX";
  // mkostemp overwrites the X characters in place, so the name is valid to read just after the
  // call. The file is created with mode 0600, and the rename carries that mode over to the cache
  // file.
  const int fd = ::mkostemp(temporary_name.data(), O_CLOEXEC);
  if (fd < 0) return fail(StoreToFileErrorKind::CreateListFile, errno);
  const fs::path temporary = temporary_name;
  // Syncing before the rename keeps the final name from pointing at contents that have not reached
  // the disk.
  const bool written = write_all(fd, to_yaml(names)) && ::fsync(fd) == 0;
  // Saved now because close may overwrite errno. close runs on both outcomes, so the descriptor is
  // not leaked.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // If writing succeeded, the failure came from close and errno is still its own.
    const int err = written ? errno : write_errno;
    ::unlink(temporary.c_str());
    return fail(StoreToFileErrorKind::SerializeList, err);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno while removing the leftover temporary file.
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(StoreToFileErrorKind::CreateListFile, err);
  }
  return {};
}

void CacheSaver::save(std::vector<std::string_view> names) {
  // Counted before the vector is moved away.
  const std::size_t count = names.size();
  auto stored = store_to_file(path_, std::move(names));
  if (stored) {
    // Updated on success alone, so after a failure needs_save keeps answering true for that count
    // and the next period tries again.
    stored_count_ = count;
    error_reported_.reset();
    SPDLOG_DEBUG("Saved metrics cache to {}", path_.string());
    return;
  }
  const auto kind = stored.error().kind();
  // A repeat of the same failure kind drops to debug level. Success clears the memory, so a
  // failure after a recovery is logged as an error again.
  if (error_reported_ == kind) {
    SPDLOG_DEBUG("Still unable to store metrics: {}", stored.error().to_error().chain());
  } else {
    SPDLOG_ERROR("Unable to store metrics: {}", stored.error().to_error().chain());
  }
  error_reported_ = kind;
}

void log_save_start(const fs::path& path) { SPDLOG_INFO("Metrics cache will be saved to {}", path.string()); }

bool sleep_unless_terminated(const std::atomic<bool>& termination, std::chrono::milliseconds period,
                             metrics::Clock& clock) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  // Sleeping in slices bounds how long termination goes unnoticed. A period of 120 ms sleeps 50,
  // 50 and 20, and `left` ends at -30. A zero period returns true without looking at the flag; the
  // caller's loop checks it itself.
  for (auto left = period; left.count() > 0; left -= kSlice) {
    clock.sleep_for(std::min(left, kSlice));
    if (termination.load(std::memory_order_relaxed)) return false;
  }
  return true;
}

void fail_to_spawn(const metrics::Error& error) {
  metrics::fatal("Can't spawn a save metrics task: " + error.chain());
}

}  // namespace velmard::collector::cache_metrics
