#include "quorix/support/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorix/support/uuid.h"

namespace quorix::support {

namespace fs = std::filesystem;

namespace {

class FileErrors : public std::error_category {
public:
    const char* name() const noexcept override { return "quorix.files"; }
    std::string message(int) const override { return "not a regular file"; }
};

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::error_code error)
{
    throw fs::filesystem_error(what, path, error);
}

void write_all(int fd, std::string_view content, const fs::path& path)
{
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Closes file descriptors on a thread of its own. write_file_atomic holds the file it is about to
// replace across the rename (or has kept it open since it was last read or written) and hands it
// here: the last close of a replaced file frees it, which costs the writer time it need not spend,
// and where ext4 runs without a journal and with "discard", freeing waits for the device to
// acknowledge the discard (a tenth of a millisecond or more per file). The rename has already
// put the new file in place, so nobody needs to wait for the old one to go.
class DeferredCloser {
public:
    // More replaced files than this waiting for their close, and a writer closes its own at once:
    // the descriptors held stay few, however fast files are replaced.
    static constexpr std::size_t MAX_PENDING = 64;
    // Waking the thread costs the writer a system call, as much as a close on a memory file
    // system: the thread is woken for a batch of this many, or after LINGER for fewer.
    static constexpr std::size_t WAKE_BATCH = 16;
    static constexpr std::chrono::milliseconds LINGER{20};

    // Never destroyed: a save made while the program ends (from another object's destructor) still
    // finds it, and whatever is still held is closed when the process goes.
    static DeferredCloser& instance()
    {
        static DeferredCloser* const closer = new DeferredCloser;
        return *closer;
    }

    void close(int fd)
    {
        {
            std::lock_guard guard(_lock);
            if (_pending.size() + _closing < MAX_PENDING && _started()) {
                _pending.push_back(fd);
                // An idle thread sleeps until the first file comes, then lingers for the batch.
                if (_pending.size() == 1 || _pending.size() == WAKE_BATCH) _wake.notify_one();
                return;
            }
        }
        ::close(fd);
    }

    // How many replaced files are held now, waiting or being closed.
    std::size_t held()
    {
        std::lock_guard guard(_lock);
        return _pending.size() + _closing;
    }

    void drain()
    {
        std::unique_lock guard(_lock);
        ++_draining;
        _wake.notify_one();
        _idle.wait(guard, [this] { return _pending.empty() && _closing == 0; });
        --_draining;
    }

    DeferredCloser(const DeferredCloser&) = delete;
    DeferredCloser& operator=(const DeferredCloser&) = delete;

private:
    DeferredCloser() = default;

    // Under the lock: whether the thread runs, starting it on first use. A thread that cannot be
    // started leaves the closes to the writers; the file is already replaced, so that is no error.
    bool _started()
    {
        if (_thread.joinable()) return true;
        try {
            _thread = std::thread([this] { _run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void _run()
    {
        std::vector<int> batch;
        std::unique_lock guard(_lock);
        for (;;) {
            _wake.wait(guard, [this] { return !_pending.empty(); });
            _wake.wait_for(guard, LINGER, [this] { return _pending.size() >= WAKE_BATCH || _draining > 0; });
            batch.swap(_pending);
            _closing = batch.size();
            guard.unlock();
            for (const int fd : batch) ::close(fd);
            batch.clear();
            guard.lock();
            _closing = 0;
            if (_pending.empty()) _idle.notify_all();
        }
    }

    std::mutex _lock;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::vector<int> _pending;
    std::size_t _closing = 0;  // taken by the thread and not yet closed
    int _draining = 0;         // callers of drain() waiting
    std::thread _thread;
};

// What the helpers may do with files in a directory, by the file system it lies on.
struct FileSystemTraits {
    // Whether freeing a file can take long enough to be worth a hand-over to the closer: not on a
    // file system held in memory, where it costs less than the hand-over.
    bool frees_slowly = true;
    // Whether a file may be kept open between reads and read through what stat says of its name:
    // only on local file systems, where an open file shows every change at once. A network file
    // system shows another machine's change at the next open, and an overlay may have copied the
    // file up to another one since it was opened.
    bool keeps_files = false;
};

// Asked once per directory and thread; a directory that cannot be asked gets the cautious answer
// (a hand-over is never wrong, and nothing is held).
FileSystemTraits traits_of(const fs::path& dir)
{
    thread_local std::unordered_map<std::string, FileSystemTraits> known;
    const auto found = known.find(dir.native());
    if (found != known.end()) return found->second;
    FileSystemTraits traits;
    struct statfs info {};
    if (::statfs(dir.empty() ? "." : dir.c_str(), &info) == 0) {
        const auto type = static_cast<unsigned long>(info.f_type);
        const bool in_memory = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
        traits.frees_slowly = !in_memory;
        traits.keeps_files =
            in_memory || type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
    }
    if (known.size() >= 64) known.clear();
    known.emplace(dir.native(), traits);
    return traits;
}

// A regular file kept open after it was read or written, so the next read of its name needs no
// open: a stat of the name that finds this very file (same device, inode, owner and mode), then a
// read of it from the start. Anything else at the name (another file, none, a directory) and the
// name is opened afresh. Closed when the last user lets go, on the closer's thread: by then the
// file has mostly been replaced, and that close frees it.
struct HeldFile {
    HeldFile(int descriptor, const struct stat& info)
        : fd(descriptor), dev(info.st_dev), ino(info.st_ino), mode(info.st_mode), uid(info.st_uid), gid(info.st_gid)
    {
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    // A change of owner or mode is looked at by a fresh open, which checks the access right again.
    bool is(const struct stat& info) const
    {
        return info.st_dev == dev && info.st_ino == ino && info.st_mode == mode && info.st_uid == uid &&
               info.st_gid == gid;
    }

    const int fd;
    const dev_t dev;
    const ino_t ino;
    const mode_t mode;
    const uid_t uid;
    const gid_t gid;
};

// The files kept open, by path, at most CAPACITY of them (the least recently used goes first).
class HeldFiles {
public:
    static constexpr std::size_t CAPACITY = 64;

    static HeldFiles& instance()
    {
        static HeldFiles* const files = new HeldFiles;  // never destroyed, as the closer
        return *files;
    }

    std::shared_ptr<HeldFile> find(const std::string& path)
    {
        std::lock_guard guard(_lock);
        const auto it = _files.find(path);
        if (it == _files.end()) return nullptr;
        it->second.last_used = ++_uses;
        return it->second.file;
    }

    void keep(const std::string& path, std::shared_ptr<HeldFile> file)
    {
        std::shared_ptr<HeldFile> dropped[2];  // let go outside the lock
        std::lock_guard guard(_lock);
        Entry& entry = _files[path];
        dropped[0] = std::exchange(entry.file, std::move(file));
        entry.last_used = ++_uses;
        if (_files.size() > CAPACITY) {
            const auto oldest = std::min_element(_files.begin(), _files.end(), [](const auto& a, const auto& b) {
                return a.second.last_used < b.second.last_used;
            });
            dropped[1] = std::move(oldest->second.file);
            _files.erase(oldest);
        }
    }

    // Drops the file kept for `path`, when it is still `file` (nullptr: whatever is kept).
    void forget(const std::string& path, const HeldFile* file = nullptr)
    {
        std::shared_ptr<HeldFile> dropped;
        std::lock_guard guard(_lock);
        const auto it = _files.find(path);
        if (it == _files.end() || (file && it->second.file.get() != file)) return;
        dropped = std::move(it->second.file);
        _files.erase(it);
    }

    // Lets every kept file go; false when none was kept.
    bool clear()
    {
        std::unordered_map<std::string, Entry> dropped;
        {
            std::lock_guard guard(_lock);
            dropped.swap(_files);
        }
        return !dropped.empty();
    }

private:
    struct Entry {
        std::shared_ptr<HeldFile> file;
        std::uint64_t last_used = 0;
    };
    std::mutex _lock;
    std::unordered_map<std::string, Entry> _files;
    std::uint64_t _uses = 0;
};

HeldFile::~HeldFile()
{
    DeferredCloser::instance().close(fd);
}

// ::open, once more after the files kept open and those waiting for the closer have been let go
// when the process is out of descriptors: the files the helpers hold must not make their own
// opens fail.
int open_file(const char* path, int flags, mode_t mode = 0)
{
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const int error = errno;
    const bool kept = HeldFiles::instance().clear();
    if (!kept && DeferredCloser::instance().held() == 0) {
        errno = error;
        return fd;
    }
    DeferredCloser::instance().drain();
    return ::open(path, flags, mode);
}

// Reads the open file `fd` whole into `content` (empty) from its start. A regular file is asked
// for one byte more than its size: an answer with less has reached the end, so no second read is
// needed to find it. A file that grew meanwhile, or one that is not regular, is read on until a
// read answers nothing. Returns 0, the read's errno, or EFBIG once more than `max_size` bytes came
// (content is then cleared).
int read_whole(int fd, const struct stat& info, std::string& content,
               std::size_t max_size = std::numeric_limits<std::size_t>::max())
{
    const bool regular = S_ISREG(info.st_mode);
    if (regular && static_cast<std::uintmax_t>(info.st_size) > max_size) return EFBIG;
    std::size_t want = regular && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 65536;
    std::size_t size = 0;
    for (;;) {
        if (max_size - size < want) want = max_size - size + 1;  // a byte past the bound tells it
        content.resize(size + want);
        // A regular file is read by position: a kept one may be read by several threads at once.
        const ssize_t got = regular ? ::pread(fd, content.data() + size, want, static_cast<off_t>(size))
                                    : ::read(fd, content.data() + size, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            content.clear();
            return error;
        }
        size += static_cast<std::size_t>(got);
        if (size > max_size) {
            content.clear();
            return EFBIG;
        }
        if (got == 0 || (regular && static_cast<std::size_t>(got) < want)) break;
        want = 65536;
    }
    content.resize(size);
    return 0;
}

// The read of a file kept open, when the name still leads to it; nothing when the name must be
// opened afresh.
std::optional<ReadOutcome> read_kept(const fs::path& path, std::string& content)
{
    const auto held = HeldFiles::instance().find(path.native());
    if (!held) return std::nullopt;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;  // the open says what it is
        HeldFiles::instance().forget(path.native(), held.get());
        return ReadOutcome::missing;
    }
    if (!held->is(info)) {
        HeldFiles::instance().forget(path.native(), held.get());
        return std::nullopt;
    }
    if (read_whole(held->fd, info, content) != 0) return std::nullopt;
    return ReadOutcome::read;
}

}  // namespace

std::error_code not_a_regular_file()
{
    static const FileErrors category;
    return {1, category};
}

void wait_for_deferred_closes()
{
    HeldFiles::instance().clear();
    DeferredCloser::instance().drain();
}

namespace {

// Whether `path` names a directory (or a link to one).
bool names_directory(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes `dir` with PRIVATE_DIRECTORY_MODE, its missing parents first.
void make_dir_chain(const fs::path& dir)
{
    if (::mkdir(dir.c_str(), PRIVATE_DIRECTORY_MODE) == 0) return;
    int error = errno;
    if (error == ENOENT) {
        const fs::path parent = dir.parent_path();
        if (!parent.empty() && parent != dir) {
            make_dir_chain(parent);
            if (::mkdir(dir.c_str(), PRIVATE_DIRECTORY_MODE) == 0) return;
            error = errno;
        }
    }
    // Made meanwhile by another writer, or there already (a mkdir in a directory the process may
    // not write to fails with EACCES even for a name that exists).
    if (names_directory(dir)) return;
    fail("mkdir", dir, error == EEXIST ? ENOTDIR : error);
}

}  // namespace

void make_dirs(const fs::path& dir)
{
    // "a/b/" names "a/b": its parent is "a", not "a/b".
    const fs::path target = dir.has_filename() || !dir.has_parent_path() ? dir : dir.parent_path();
    if (target.empty() || names_directory(target)) return;
    make_dir_chain(target);
}

std::optional<std::string> read_file(const fs::path& path)
{
    std::string content;
    if (read_file_into(path, content) != ReadOutcome::read) return std::nullopt;
    return content;
}

ReadOutcome read_file_into(const fs::path& path, std::string& content)
{
    content.clear();
    const FileSystemTraits traits = traits_of(path.parent_path());
    if (traits.keeps_files) {
        if (const auto outcome = read_kept(path, content)) return *outcome;
    }
    // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come; stored
    // files are regular files, and anything else at their path is unreadable at once.
    const int fd = open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::missing;
        // Something is there that cannot be opened, or the path cannot be looked at at all.
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? ReadOutcome::unreadable : ReadOutcome::missing;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return ReadOutcome::unreadable;
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        return ReadOutcome::directory;
    }
    if (!S_ISREG(info.st_mode) || read_whole(fd, info, content) != 0) {
        ::close(fd);
        return ReadOutcome::unreadable;
    }
    if (traits.keeps_files)
        HeldFiles::instance().keep(path.native(), std::make_shared<HeldFile>(fd, info));
    else
        ::close(fd);
    return ReadOutcome::read;
}

std::string read_regular_file(const fs::path& path, std::size_t max_size)
{
    const int fd = open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fail("open", path, errno);
    struct stat info {};
    int error = 0;
    std::string content;
    if (::fstat(fd, &info) != 0) error = errno;
    else if (S_ISDIR(info.st_mode)) error = EISDIR;
    else if (S_ISREG(info.st_mode)) error = read_whole(fd, info, content, max_size);
    ::close(fd);
    if (error != 0) fail("read", path, error);
    if (!S_ISREG(info.st_mode)) fail("read", path, not_a_regular_file());
    return content;
}

constexpr std::size_t TEMPORARY_TAG_LENGTH = 8;  // hex digits between the file name and ".tmp"

void write_file_atomic(const fs::path& path, std::string_view content)
{
    const fs::path dir = path.parent_path();
    const FileSystemTraits traits = traits_of(dir);
    const fs::path temporary = dir / ("." + path.filename().string() + "." +
                                      new_uuid4().substr(0, TEMPORARY_TAG_LENGTH) + ".tmp");
    // Opened for reading too where the new file is kept open for the next read of the name.
    const int fd = open_file(temporary.c_str(), (traits.keeps_files ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC,
                             PRIVATE_FILE_MODE);
    if (fd < 0) fail("open", temporary, errno);
    try {
        write_all(fd, content, temporary);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // A file this process may read (the umask may have left it without the right) is kept open.
    struct stat info {};
    const bool keep = traits.keeps_files && ::fstat(fd, &info) == 0 && (info.st_mode & S_IRUSR) != 0;
    if (!keep && ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("close", temporary, error);
    }
    // The file being replaced (whatever sits at the name: a symbolic link is replaced, not
    // followed) is held open across the rename, so its last close, which frees it, happens on the
    // closer's thread rather than in the rename. A file kept open since it was last read or
    // written is the one at the name, but for an edit from outside: it is held already.
    const bool held_already = keep && HeldFiles::instance().find(path.native()) != nullptr;
    const int replaced =
        traits.frees_slowly && !held_already ? ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        if (keep) ::close(fd);
        if (replaced >= 0) ::close(replaced);
        ::unlink(temporary.c_str());
        fail("rename", path, error);
    }
    // The new file is kept for the next read, and the one kept before is let go.
    if (keep) HeldFiles::instance().keep(path.native(), std::make_shared<HeldFile>(fd, info));
    if (replaced >= 0) DeferredCloser::instance().close(replaced);
}

namespace {

// ".<name>.<8 hex digits>.tmp", the form write_file_atomic gives its temporary files.
bool is_temporary_name(const std::string& name)
{
    static constexpr std::string_view suffix = ".tmp";
    const std::size_t tail = 1 + TEMPORARY_TAG_LENGTH + suffix.size();  // ".<hex>.tmp"
    if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(suffix)) return false;
    const std::size_t dot = name.size() - tail;
    if (name[dot] != '.') return false;
    for (std::size_t i = dot + 1; i < dot + 1 + TEMPORARY_TAG_LENGTH; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, std::chrono::seconds min_age)
{
    std::size_t removed = 0;
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || !is_temporary_name(it->path().filename().string())) continue;
        const auto written = fs::last_write_time(it->path(), entry_error);
        if (entry_error || now - written < min_age) continue;
        if (fs::remove(it->path(), entry_error)) ++removed;
    }
    return removed;
}

namespace {

// Takes the exclusive lock of the open file `fd`, trying for `wait` at most: any process that can
// open the file can hold its lock for as long as it likes (or be stopped while it holds it), and
// the appender may be the thread that keeps a window or a time-out going. False when the lock is
// still held by another at the end; true when it was taken, or when the file system refuses locks
// (the line is appended all the same).
bool lock_within(int fd, std::chrono::milliseconds wait)
{
    // Short naps first, so programs that append to the same file by turns lose little time;
    // longer ones later, so a lock held for long costs few system calls.
    static constexpr std::chrono::milliseconds FIRST_NAP{1};
    static constexpr std::chrono::milliseconds LONGEST_NAP{16};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds nap = FIRST_NAP;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
        nap = std::min(nap * 2, LONGEST_NAP);
    }
}

// The appenders of this process take turns here before they try the file's lock, so they never
// lose lines to one another: a poll for the lock could miss it again and again while threads of
// the process take it in quick succession. Each turn is short, the wait for a lock held elsewhere
// included. The files whose lock was held elsewhere at the last try are noted, so a run of
// appends to them costs one wait, not one each, until an append gets the lock again.
struct AppendTurns {
    static AppendTurns& instance()
    {
        static AppendTurns* const turns = new AppendTurns;  // never destroyed, as the closer
        return *turns;
    }

    std::mutex lock;
    std::unordered_set<std::string> locked_out;  // under `lock`
};

}  // namespace

void append_line(const fs::path& path, std::string_view line, std::chrono::milliseconds lock_wait)
{
    AppendTurns& turns = AppendTurns::instance();
    std::unique_lock turn(turns.lock);
    // A device is not even opened (an open for writing can be enough to set one going); what is
    // put in its place between the look and the open is refused once open. Without O_NONBLOCK,
    // opening a named pipe may wait for a reader; with it, the open returns at once.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        fail("open", path, S_ISDIR(info.st_mode) ? std::make_error_code(std::errc::is_a_directory) : not_a_regular_file());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                          PRIVATE_FILE_MODE);
    if (fd < 0) fail("open", path, errno);
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        fail("stat", path, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fail("open", path, not_a_regular_file());
    }
    // Appenders of the file take turns (in this process or another), so each finds it ending
    // where the one before left it and can undo its own part without touching another's line.
    const bool locked_out = turns.locked_out.contains(path.native());
    if (!lock_within(fd, locked_out ? std::chrono::milliseconds(0) : lock_wait)) {
        ::close(fd);
        if (!locked_out) {
            if (turns.locked_out.size() >= 64) turns.locked_out.clear();
            turns.locked_out.insert(path.native());
        }
        fail("lock", path, EWOULDBLOCK);
    }
    if (locked_out) turns.locked_out.erase(path.native());
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        fail("stat", path, error);
    }
    const off_t length = info.st_size;
    // A line cut short earlier (a writer that died in the middle of it, or an undo that failed)
    // is ended first, so this one stays whole and readable.
    char last = '\n';
    std::string text;
    if (length > 0 && ::pread(fd, &last, 1, length - 1) == 1 && last != '\n') text.push_back('\n');
    text += line;
    text.push_back('\n');
    try {
        write_all(fd, text, path);  // one write call: concurrent appenders do not interleave lines
    } catch (...) {
        // A full disk may have taken part of the line: it goes again, and the file ends in a
        // whole line as before.
        while (::ftruncate(fd, length) != 0 && errno == EINTR) {
        }
        ::close(fd);
        throw;
    }
    ::close(fd);
}

std::vector<fs::path> list_files(const fs::path& dir, const std::string& pattern)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const std::string name = it->path().filename().string();
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool remove_file(const fs::path& path)
{
    std::error_code error;
    const bool removed = fs::remove(path, error) && !error;
    HeldFiles::instance().forget(path.native());
    return removed;
}

}  // namespace quorix::support
