/*
 * Turns YAML name lists on disk into sorted sets of metric names and holds the built-in names that
 * go beside them. A directory scan filters the entries, reads each remaining file whole into
 * memory, parses the text and merges the result into one set. Failures travel upward as values and
 * gain context at each level: an errno or a parser text becomes an error with a kind and a path,
 * and the outermost scan turns that into a log line. No state is shared between calls; the scan
 * owns one directory stream and each read owns one descriptor.
 */
#include "known_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <metrics/log.h>
#include <metrics/utf8.h>

#include <metrics_server/daemon/yaml_document.h>

namespace velmard::collector::known_metrics {

// The order carries meaning, because a later name wins a shared identifier; sorting the table or
// moving the unsorted tail into place could change which name is kept. The size is written here
// and in the header, so adding a name means changing both. More entries than the size do not
// compile, but fewer do, and would leave empty names at the end.
const std::array<std::string_view, 193> kBuiltinMetricNames = {
    "buf_mgr.lock_acquire",
    "buf.shmem",
    "buf.touch-window",
    "memonly_bufmgr.lock_acquire",
    "onlybuf.shmem",
    "ovra.bgwr.buffers_backend",
    "ovra.bgwr.buffers_checkpoint",
    "ovra.bgwr.checkpoints_req",
    "ovra.bgwr.checkpoint_sync_time",
    "ovra.bgwr.checkpoint_write_time",
    "ovra.bgwr.maxwritten_clean",
    "ovra.bufmgr.BufferAlloc",
    "ovra.bufmgr.cache_miss",
    "ovra.bufmgr.cache_miss_memonly",
    "ovra.bufmgr.cache_miss_psbl",
    "ovra.bufmgr.disk_read",
    "ovra.bufmgr.disk_read_psbl",
    "ovra.bufmgr.flush_dirty",
    "ovra.bufmgr.flush_dirty_psbl",
    "ovra.bufmgr.happy_path",
    "ovra.bufmgr.happy_path_memonly",
    "ovra.bufmgr.happy_path_psbl",
    "ovra.bufmgr.HoldmemExtracting",
    "ovra.bufmgr.retry_counter",
    "ovra.checkpoint_buffers_running",
    "ovra.checkpoint_running",
    "ovra.db_stat.blocks_fetched",
    "ovra.db_stat.blocks_hit",
    "ovra.spent_on_fork",
    "ovra.temp_stat.temp_bytes",
    "ovra.temp_stat.temp_files",
    "ovra.transaction.commit",
    "ovra.wait.Activity.AutoVacuumMain",
    "ovra.wait.Activity.BgWriterHibernate",
    "ovra.wait.Activity.BgWriterMain",
    "ovra.wait.Activity.CheckpointerMain",
    "ovra.wait.Activity.LogicalLauncherMain",
    "ovra.wait.Activity.WalWriterMain",
    "ovra.wait.Client.ClientRead",
    "ovra.wait.IO.BufFileRead",
    "ovra.wait.IO.BufFileWrite",
    "ovra.wait.IO.ControlFileSyncUpdate",
    "ovra.wait.IO.ControlFileWriteUpdate",
    "ovra.wait.IO.CopyFileRead",
    "ovra.wait.IO.CopyFileWrite",
    "ovra.wait.IO.DataFileExtend",
    "ovra.wait.IO.DataFileFlush",
    "ovra.wait.IO.DataFileImmediateSync",
    "ovra.wait.IO.DataFilePrefetch",
    "ovra.wait.IO.DataFileRead",
    "ovra.wait.IO.DataFileSync",
    "ovra.wait.IO.DataFileTruncate",
    "ovra.wait.IO.DataFileWrite",
    "ovra.wait.IO.DSMFillZeroWrite",
    "ovra.wait.IO.RelationMapRead",
    "ovra.wait.IO.SLRURead",
    "ovra.wait.IO.SLRUWrite",
    "ovra.wait.IO.WALInitSync",
    "ovra.wait.IO.WALInitWrite",
    "ovra.wait.IO.WALRead",
    "ovra.wait.IO.WALSync",
    "ovra.wait.IO.WALWrite",
    "ovra.wait.IPC.BufferIO",
    "ovra.wait.IPC.ProcArrayGroupUpdate",
    "ovra.wait.IPC.XactGroupUpdate",
    "ovra.wait.Lock.extend",
    "ovra.wait.Lock.transactionid",
    "ovra.wait.Lock.tuple",
    "ovra.wait.LWLock.BufferContent",
    "ovra.wait.LWLock.BufferMapping",
    "ovra.wait.LWLock.CheckpointerComm",
    "ovra.wait.LWLock.LockFastPath",
    "ovra.wait.LWLock.LockManager",
    "ovra.wait.LWLock.ProcArray",
    "ovra.wait.LWLock.WALBufMapping",
    "ovra.wait.LWLock.WALInsert",
    "ovra.wait.LWLock.WALWrite",
    "ovra.wait.LWLock.XactSLRU",
    "ovra.wait.LWLock.XidGen",
    "ovra.wait.Timeout.VacuumDelay",
    "ovra.wal.failed",
    "sys.disk_space.free",
    "sys.disk_space.total",
    "tevik_cache.allocate",
    "tevik_cache.allocate_new",
    "tevik_cache.b1.0",
    "tevik_cache.b1.1",
    "tevik_cache.b1.10",
    "tevik_cache.b1.11",
    "tevik_cache.b1.12",
    "tevik_cache.b1.13",
    "tevik_cache.b1.14",
    "tevik_cache.b1.15",
    "tevik_cache.b1.2",
    "tevik_cache.b1.3",
    "tevik_cache.b1.4",
    "tevik_cache.b1.5",
    "tevik_cache.b1.6",
    "tevik_cache.b1.7",
    "tevik_cache.b1.8",
    "tevik_cache.b1.9",
    "tevik_cache.b2.0",
    "tevik_cache.b2.1",
    "tevik_cache.b2.10",
    "tevik_cache.b2.11",
    "tevik_cache.b2.12",
    "tevik_cache.b2.13",
    "tevik_cache.b2.14",
    "tevik_cache.b2.15",
    "tevik_cache.b2.2",
    "tevik_cache.b2.3",
    "tevik_cache.b2.4",
    "tevik_cache.b2.5",
    "tevik_cache.b2.6",
    "tevik_cache.b2.7",
    "tevik_cache.b2.8",
    "tevik_cache.b2.9",
    "tevik_cache.l1.0",
    "tevik_cache.l1.1",
    "tevik_cache.l1.10",
    "tevik_cache.l1.11",
    "tevik_cache.l1.12",
    "tevik_cache.l1.13",
    "tevik_cache.l1.14",
    "tevik_cache.l1.15",
    "tevik_cache.l1.2",
    "tevik_cache.l1.3",
    "tevik_cache.l1.4",
    "tevik_cache.l1.5",
    "tevik_cache.l1.6",
    "tevik_cache.l1.7",
    "tevik_cache.l1.8",
    "tevik_cache.l1.9",
    "tevik_cache.l2.0",
    "tevik_cache.l2.1",
    "tevik_cache.l2.10",
    "tevik_cache.l2.11",
    "tevik_cache.l2.12",
    "tevik_cache.l2.13",
    "tevik_cache.l2.14",
    "tevik_cache.l2.15",
    "tevik_cache.l2.2",
    "tevik_cache.l2.3",
    "tevik_cache.l2.4",
    "tevik_cache.l2.5",
    "tevik_cache.l2.6",
    "tevik_cache.l2.7",
    "tevik_cache.l2.8",
    "tevik_cache.l2.9",
    "tevik_cache.p.0",
    "tevik_cache.p.1",
    "tevik_cache.p.10",
    "tevik_cache.p.11",
    "tevik_cache.p.12",
    "tevik_cache.p.13",
    "tevik_cache.p.14",
    "tevik_cache.p.15",
    "tevik_cache.p.2",
    "tevik_cache.p.3",
    "tevik_cache.p.4",
    "tevik_cache.p.5",
    "tevik_cache.p.6",
    "tevik_cache.p.7",
    "tevik_cache.p.8",
    "tevik_cache.p.9",
    "tevik_cache.rollback",
    "tevik_cache.rs.0",
    "tevik_cache.rs.1",
    "tevik_cache.rs.10",
    "tevik_cache.rs.11",
    "tevik_cache.rs.12",
    "tevik_cache.rs.13",
    "tevik_cache.rs.14",
    "tevik_cache.rs.15",
    "tevik_cache.rs.2",
    "tevik_cache.rs.3",
    "tevik_cache.rs.4",
    "tevik_cache.rs.5",
    "tevik_cache.rs.6",
    "tevik_cache.rs.7",
    "tevik_cache.rs.8",
    "tevik_cache.rs.9",
    "tevik_cache.touch",
    "ovra.bufmgr.strategy_pop_cnt",
    "ovra.bufmgr.strategy_reject_cnt",
    "blocks_hit",
    "blocks_fetched",
    "buffers_checkpoint",
    "buffers_backend",
    "checkpoints_timed",
    "checkpoints_req",
    "checkpoint_write_time",
    "checkpoint_sync_time",
};

// Gives only the step that failed and the path; the cause stays in `source`, which to_error()
// attaches.
std::string LoadFromFileError::message() const {
  switch (kind) {
    case Kind::OpenListFile:
      return "Unable to open a list of known metrics " + path.string();
    case Kind::DeserializeList:
      return "Unable to deserialize a list of known metrics " + path.string();
  }
  // Reached only if `kind` holds a value outside the enum. The switch has no default, so the
  // compiler can warn when a new kind is not handled.
  return {};
}

std::string ScanDirectoryError::message() const {
  switch (kind) {
    case Kind::OpenListsDirectory:
      return "Unable to open a directory of known metrics lists " + path.string();
    case Kind::ScanLists:
      return "Unable to scan a directory of known metrics lists " + path.string();
  }
  return {};
}

namespace {

// Why a file could not be read: opening it, or reading it once open.
struct ReadFailure {
  // False when open() itself failed, true when a later read() did; load_from_file picks the error
  // kind by it.
  bool opened;
  int errnum;
};

// The whole file as text.
metrics::Result<std::string, ReadFailure> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program this process may exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return metrics::Err(ReadFailure{false, errno});
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Only a return of 0 means end of file; a short read just goes round again. A regular file of
    // 20000 bytes typically takes three calls: 16384, 3616, then 0. An empty file yields an empty
    // string, not an error.
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the text gathered so far is
      // still right and the read is repeated.
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return metrics::Err(ReadFailure{true, err});
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}


// Lets a unique_ptr own the directory stream, so each return path of the scan closes it. The
// deleter is not called for a null pointer, so a failed opendir() needs no special case.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Tells whether an entry is a regular file with a UTF-8 name ending in ".list". Symbolic links are
// refused even when they point to a regular file. A refused entry is passed over without a log
// line.
bool is_list_file(DIR* dir, const dirent* entry) {
  const std::string_view name = entry->d_name;
  if (!metrics::is_valid_utf8(name) || !name.ends_with(".list")) return false;
  // Some file systems do not fill in d_type and report DT_UNKNOWN; only then is the extra stat
  // call needed.
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_REG;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes this path agree with d_type, which describes the link and not its
  // target. Without it, links would be accepted on some file systems and refused on others. An
  // entry that cannot be examined, for example one removed meanwhile, counts as not a list.
  if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

}  // namespace

// One bad item rejects the whole text, so a caller gets either the complete list or an error,
// never part of it.
metrics::Result<NameSet, std::string> parse_list(std::string_view text) {
  auto document = yaml::load_single_document(text);
  if (!document) return metrics::Err(std::move(document).error());
  // Loading succeeded here but produced no document, which is a separate case from a syntax error
  // above.
  if (!*document) return metrics::Err(std::string("expected exactly one YAML document"));
  const YAML::Node& root = **document;
  if (!root.IsSequence()) return metrics::Err(std::string("expected a sequence of strings"));
  NameSet names;
  for (const auto& item : root) {
    // Scalars are taken by their text, so an unquoted 42 becomes the name "42". Nested sequences,
    // maps and null items are refused.
    if (!item.IsScalar()) {
      return metrics::Err("item at line " + std::to_string(item.Mark().line + 1) + " is not a string");
    }
    // The parser passes malformed UTF-8 through; such a name would be refused further on
    // (in a datagram it ends the decoding of everything after it).
    if (!metrics::is_valid_utf8(item.Scalar())) {
      return metrics::Err(fmt::format("item at line {} is not valid UTF-8", item.Mark().line + 1));
    }
    // A name repeated within the list is kept once, without an error.
    names.insert(item.Scalar());
  }
  return names;
}

metrics::Result<NameSet, LoadFromFileError> load_from_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    // A file that opens but cannot be read (a directory, an I/O error) has no readable list.
    const auto [opened, err] = text.error();
    // Opening a directory read-only succeeds and only read() fails, with EISDIR, so such a path
    // lands here. `errnum` stays 0 in this case; the cause is found in `source` alone.
    if (opened) {
      return metrics::Err(LoadFromFileError{LoadFromFileError::Kind::DeserializeList, path,
                                            metrics::system_error(err)});
    }
    // The raw number is kept beside the error so that a caller can tell a missing file (ENOENT)
    // from, say, a permission problem.
    return metrics::Err(LoadFromFileError{LoadFromFileError::Kind::OpenListFile, path,
                                          metrics::system_error(err), err});
  }
  auto names = parse_list(*text);
  if (!names) {
    return metrics::Err(LoadFromFileError{LoadFromFileError::Kind::DeserializeList, path,
                                          metrics::Error(std::move(names).error())});
  }
  return std::move(names).value();
}

metrics::Result<NameSet, ScanDirectoryError> scan_directory_impl(const std::filesystem::path& directory) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) {
    return metrics::Err(ScanDirectoryError{ScanDirectoryError::Kind::OpenListsDirectory, directory,
                                           metrics::system_error(errno)});
  }
  NameSet all;
  for (;;) {
    // readdir() returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what separates the two; otherwise a value left by the
    // previous file's loading could pass for a listing error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return metrics::Err(ScanDirectoryError{ScanDirectoryError::Kind::ScanLists, directory,
                                               metrics::system_error(errno)});
      }
      break;
    }
    // A view into the entry, which the next readdir() may overwrite; it must not outlive this
    // round of the loop.
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_list_file(dir.get(), entry)) continue;
    const auto path = directory / name;
    auto names = load_from_file(path);
    if (!names) {
      // The loop goes on, so one broken list does not cost the names of the others.
      SPDLOG_WARN("{}", names.error().to_error().chain());
      continue;
    }
    const auto before = all.size();
    // merge() moves over only the names not yet in `all` and leaves the rest behind, so the growth
    // in size is the number of new names. With 10 names in `all` and a file of 5 that shares 2 of
    // them, the size becomes 13 and 3 is logged.
    all.merge(*names);
    SPDLOG_INFO("Loaded {} new metrics names from {}", all.size() - before, path.string());
  }
  return all;
}

NameSet scan_directory(const std::filesystem::path& directory) {
  auto names = scan_directory_impl(directory);
  if (!names) {
    SPDLOG_WARN("{}", names.error().to_error().chain());
    // The caller cannot tell this from a directory without lists; only the warning shows the
    // difference.
    return {};
  }
  return std::move(names).value();
}

}  // namespace velmard::collector::known_metrics
