#include "quorix/support/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorix/support/uuid.h"

namespace quorix::support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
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
// replace across the rename and hands it here: the last close of a replaced file frees its blocks,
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

// Whether freeing a file in `dir` can take long enough to be worth a hand-over to the closer: not on
// a file system held in memory, where it costs less than the hand-over. Asked once per directory
// and thread; a directory that cannot be asked counts as slow (a hand-over is never wrong).
bool frees_slowly(const fs::path& dir)
{
    thread_local std::unordered_map<std::string, bool> known;
    const auto found = known.find(dir.native());
    if (found != known.end()) return found->second;
    struct statfs info {};
    const bool slow = ::statfs(dir.empty() ? "." : dir.c_str(), &info) != 0 ||
                      (info.f_type != TMPFS_MAGIC && info.f_type != RAMFS_MAGIC);
    if (known.size() >= 64) known.clear();
    known.emplace(dir.native(), slow);
    return slow;
}

// ::open, once more after the closer has let its files go when the process is out of descriptors
// and the closer holds some: the files it holds must not make the store's own opens fail.
int open_file(const char* path, int flags, mode_t mode = 0)
{
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const int error = errno;
    if (DeferredCloser::instance().held() == 0) {
        errno = error;
        return fd;
    }
    DeferredCloser::instance().drain();
    return ::open(path, flags, mode);
}

}  // namespace

void wait_for_deferred_closes()
{
    DeferredCloser::instance().drain();
}

void make_dirs(const fs::path& dir)
{
    fs::create_directories(dir);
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
    const int fd = open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    // One byte more than the file's size is asked for: a regular file that answers with less has
    // been read to its end, so no second read is needed to find the end. A file that grew
    // meanwhile, or one that is not regular, is read on until a read answers nothing.
    const bool regular = S_ISREG(info.st_mode);
    std::size_t want = regular && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 65536;
    std::size_t size = 0;
    for (;;) {
        content.resize(size + want);
        const ssize_t got = ::read(fd, content.data() + size, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            content.clear();
            return ReadOutcome::unreadable;
        }
        size += static_cast<std::size_t>(got);
        if (got == 0 || (regular && static_cast<std::size_t>(got) < want)) break;
        want = 65536;
    }
    ::close(fd);
    content.resize(size);
    return ReadOutcome::read;
}

constexpr std::size_t TEMPORARY_TAG_LENGTH = 8;  // hex digits between the file name and ".tmp"

void write_file_atomic(const fs::path& path, std::string_view content)
{
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." +
                                                     new_uuid4().substr(0, TEMPORARY_TAG_LENGTH) + ".tmp");
    const int fd = open_file(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("open", temporary, errno);
    try {
        write_all(fd, content, temporary);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("close", temporary, error);
    }
    // The file being replaced (whatever sits at the name: a symbolic link is replaced, not
    // followed) is held open across the rename, so its last close, which frees it, happens on the
    // closer's thread rather than in the rename.
    const int replaced =
        frees_slowly(path.parent_path()) ? ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        if (replaced >= 0) ::close(replaced);
        ::unlink(temporary.c_str());
        fail("rename", path, error);
    }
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

void append_line(const fs::path& path, std::string_view line)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fail("open", path, errno);
    std::string text(line);
    text.push_back('\n');
    try {
        write_all(fd, text, path);  // one write call: concurrent appenders do not interleave lines
    } catch (...) {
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
    return fs::remove(path, error) && !error;
}

}  // namespace quorix::support
