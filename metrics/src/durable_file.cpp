/*
 * Replaces, reads, renames and removes whole files with plain system calls. A write fills a
 * temporary file, syncs it and renames it over the target; renaming or removing the target itself
 * is followed by a sync of its directory. Failed system calls are reported with errno as the
 * cause, so errno is taken before another call can overwrite it.
 */
#include "durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <metrics/owned_fd.h>

namespace metrics {
namespace {

namespace fs = std::filesystem;

Error failure(std::string what, const fs::path& path, int err) {
  return Error(std::move(what) + " " + path.string(), system_error(err));
}

// One write may take only part of the content, so the loop drops what was taken and goes on: of 10
// bytes with 4 written, 6 remain. Empty content succeeds without a call.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, yet the caller reports errno as the cause.
      if (n == 0) errno = EIO;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

fs::path directory_of(const fs::path& path) {
  // A bare name such as "state" has an empty parent, which cannot be opened; it stands for the
  // current directory.
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Makes a rename or removal in `directory` durable. Some file systems refuse to sync a
// directory; the entry is then as durable as they make it anyway.
void sync_directory(const fs::path& directory) {
  const OwnedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

}  // namespace

Result<void, Error> write_file_durably(const fs::path& path, std::string_view content) {
  std::string temporary = path.string() + ".XXXXXX";
  // mkostemp replaces the six X's in place, so `temporary` then holds the real name. Lying beside
  // `path`, the file can be renamed over it without crossing file systems.
  OwnedFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) return Err(failure("Unable to create a file beside", path, errno));
  // The content is synced before the rename; otherwise a crash could leave the new name with
  // incomplete content.
  const bool written = write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
  // A failed close counts as a failed write. On the other branch errno is saved before unlink can
  // change it.
  const int err = written ? fd.close() : errno;
  if (!written || err != 0) {
    ::unlink(temporary.c_str());
    return Err(failure("Unable to write", fs::path(temporary), err));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int rename_err = errno;
    ::unlink(temporary.c_str());
    return Err(failure("Unable to put in place", path, rename_err));
  }
  sync_directory(directory_of(path));
  return {};
}

Result<std::optional<std::string>, Error> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so the check for a regular
  // file below can refuse it.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(failure("Unable to open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(failure("Unable to read the status of", path, errno));
  if (!S_ISREG(st.st_mode)) return Err(Error(path.string() + " is not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return Err(Error(path.string() + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
                     std::to_string(max_bytes) + " read"));
  }
  // Read to the end, whatever fstat said, but never past the bound.
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(failure("Unable to read", path, errno));
    if (n == 0) break;
    // Checked before appending: with a bound of 100 and 90 bytes held, a chunk of 10 fits and one
    // of 11 is an error.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Err(Error(path.string() + " grew beyond the " + std::to_string(max_bytes) + " bytes read"));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

Result<fs::path, Error> set_file_aside(const fs::path& path, std::string_view suffix) {
  fs::path aside = path;
  aside += ".";
  aside += std::string(suffix);
  if (::rename(path.c_str(), aside.c_str()) != 0) return Err(failure("Unable to rename", path, errno));
  sync_directory(directory_of(path));
  return aside;
}

// Must not run while a write of the same path is under way: its temporary file matches too, and
// the rename would then fail.
std::size_t remove_unfinished_writes(const fs::path& path) {
  // mkostemp's names: the path, a dot and six letters or digits.
  const std::string stem = path.filename().string() + ".";
  const auto temporary = [&](const std::string& name) {
    // For "state" the stem is "state.", so "state.aB3xY9" matches with 6 + 6 characters, while
    // "state.corrupt" is one too long and stays.
    if (name.size() != stem.size() + 6 || !name.starts_with(stem)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
  };
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(directory_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && temporary(it->path().filename().string()) && ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

Result<void, Error> remove_file_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // Nothing was removed, so the directory needs no sync.
    if (errno == ENOENT) return {};
    return Err(failure("Unable to remove", path, errno));
  }
  sync_directory(directory_of(path));
  return {};
}

}  // namespace metrics
