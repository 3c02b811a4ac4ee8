#pragma once
// Whole-file helpers. Failures are reported by std::filesystem::filesystem_error so callers decide
// whether to log. On a local file system, a file just read or written whole is kept open (a few
// dozen at most, the least recently used let go first), so the next read of its name is a stat
// and a read instead of an open, a read and a close; that read still sees whatever happened to the
// name or the file since, as a fresh open would (but for a change of access rights that leaves
// the file's owner and mode as they were).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorix::support {

// What the helpers store holds the user's requests and answers: the directories and files they
// create are the owner's alone, whatever the umask lets through (a stricter umask still applies).
// Directories and files that exist already keep their modes, but a file rewritten whole by
// write_file_atomic is a new file, with the new file's mode.
inline constexpr unsigned PRIVATE_DIRECTORY_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// What the helpers report (as a filesystem_error's code) for a path that leads to something other
// than a regular file or a directory: a named pipe, a socket, a device. Every file the program
// stores or reads back is a regular file, and anything else in its place could keep a reader or a
// writer waiting without end, hand out bytes without end (/dev/zero) or swallow what is written.
std::error_code not_a_regular_file();

// Creates the directory with its parents (PRIVATE_DIRECTORY_MODE); an existing one is fine.
void make_dirs(const std::filesystem::path& dir);

// The whole content of a file, or std::nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// What read_file_into found at a path.
enum class ReadOutcome { read, missing, directory, unreadable };

// Reads a whole file into `content` (its old text dropped, its capacity reused) with one open (or,
// for a file kept open, one stat) and, for a file that does not change meanwhile, one read.
// `missing` when nothing is at the path (or it cannot be looked at), `directory` for a directory,
// `unreadable` when a file is there but cannot be read, or is no regular file (a named pipe or a
// device, which could keep the reader waiting); `content` is then empty.
ReadOutcome read_file_into(const std::filesystem::path& path, std::string& content);

// The whole content of the regular file at `path`, if it holds at most `max_size` bytes: a file
// edited by hand, which the program reads whole into memory and passes on. Opened without waiting
// (a named pipe would wait for a writer). Throws filesystem_error with the system's error,
// not_a_regular_file(), EISDIR for a directory, or EFBIG for a larger file (one that grows past
// the bound while it is read included).
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_size);

// Rewrites a file whole through a temporary file in the same directory and a rename, so a reader
// sees the old or the new content and never half of it. The rename over the old file is also what
// makes ext4 write the new data out before the old data goes, so a power loss leaves one of the two
// rather than an empty file. The temporary name starts with '.' and ends in ".tmp", so listings by
// extension never pick it up. A directory at `path` is never replaced. The replaced file is freed
// shortly after, on a thread of its own (its blocks may take the device a while to release).
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Lets go of the files kept open for their next read, and returns once they and every file
// replaced by write_file_atomic so far are closed.
void wait_for_deferred_closes();

// The age from which a temporary file of write_file_atomic is taken for a leftover of a crash
// rather than a save under way (of another process on the same directory, say).
inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{60};

// Deletes the temporary files of write_file_atomic in `dir` (".<name>.<8 hex digits>.tmp") that
// were last written more than `min_age` ago: a crash between the write and the rename leaves them.
// Younger ones may belong to a save still under way and stay. Returns how many went; file errors
// are ignored. The stores call it on their data directory when they start.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                     std::chrono::seconds min_age = STALE_TEMPORARY_AGE);

// How long append_line tries for the lock of its file by default. Another process (another user
// even: a descriptor open for reading is enough) may hold that lock without end.
inline constexpr std::chrono::milliseconds APPEND_LOCK_WAIT{200};

// Appends `line` and a newline to the file, creating it (PRIVATE_FILE_MODE) when missing. Only a
// regular file is appended to, opened without waiting: anything else at the path (a named pipe
// that would block the writer once full, /dev/zero that swallows every line) gives the line up
// with not_a_regular_file(), as a failed write does. The file stays a list of whole lines: appenders take turns through the file's lock, a write that
// fails takes back what part of the line it wrote, and a file that ends in an unfinished line (a
// writer died in it) gets a newline before this line. A lock still held by another after `lock_wait` (0: one try)
// gives the line up, as a failed write does: filesystem_error with EWOULDBLOCK. After that,
// appends to the file try the lock once, without a wait, until one gets it again: a run of
// appends while the lock stays held costs one wait in all.
void append_line(const std::filesystem::path& path, std::string_view line,
                 std::chrono::milliseconds lock_wait = APPEND_LOCK_WAIT);

// Regular files of `dir` whose names match a shell-style pattern ("*.json"), sorted by name;
// an empty list when the directory is missing.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& dir, const std::string& pattern);

// Deletes a file; false when it was missing or could not be deleted.
bool remove_file(const std::filesystem::path& path);

}  // namespace quorix::support
