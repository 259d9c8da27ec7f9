#pragma once
// Files that hand state from one process of the daemon to the next: written whole or not at
// all, read within a size bound and without following links, and set aside (renamed, not
// deleted) when unreadable, so that a person can look at them while the next write starts
// afresh.
//
// Plain functions; any thread. Each call owns the descriptors it opens and closes them
// before it returns. The caller owns the directory and decides who else may write to it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <metrics/error.h>
#include <metrics/result.h>

namespace metrics {

// Writes `content` to `path`: to a fresh temporary file beside it (created exclusively, mode
// 0600, never an existing file or a planted link), synced, renamed over `path`, and the
// directory synced, so that after a crash of the machine a reader finds the old file or the
// new one, never part of one. On failure nothing is left behind but the old file.
Result<void, Error> write_file_durably(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`, or none when there is no such file. A link, anything but a
// regular file, or a file larger than `max_bytes` is an error, and nothing of it is read.
Result<std::optional<std::string>, Error> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

// Renames `path` to `path` + "." + `suffix`, replacing what an earlier call set aside under
// that name (so at most one such file stays per suffix), and returns the new name.
Result<std::filesystem::path, Error> set_file_aside(const std::filesystem::path& path, std::string_view suffix);

// Removes `path` and syncs its directory, so that the removal survives a crash; a missing
// file is not an error.
Result<void, Error> remove_file_durably(const std::filesystem::path& path);

// Removes the temporary files that writes of `path` left when the process ended before
// their rename (what was set aside stays); returns how many it removed.
std::size_t remove_unfinished_writes(const std::filesystem::path& path);

}  // namespace metrics
