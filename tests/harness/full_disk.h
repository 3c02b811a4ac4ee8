#pragma once
// A disk that is full for this process: every write that would make a file larger than the limit
// fails (EFBIG), while reads go on, so a save fails the way it does when no space is left. It is a
// file size limit, which binds the root user too (file modes do not) and needs no mount. The limit
// holds for the whole process, so a test sets it for the stretch that needs it and lifts it before
// it checks anything.

#include <sys/resource.h>

#include <csignal>

namespace quorix::tests {

class FullDisk {
public:
    // Files may grow to `bytes` (0: no write of a single byte succeeds).
    explicit FullDisk(rlim_t bytes = 0)
    {
        ::getrlimit(RLIMIT_FSIZE, &_saved);
        _saved_handler = apply(bytes);
    }
    ~FullDisk() { lift(); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Writes succeed again.
    void lift()
    {
        if (_lifted) return;
        _lifted = true;
        ::setrlimit(RLIMIT_FSIZE, &_saved);
        ::signal(SIGXFSZ, _saved_handler);
    }

    // Sets the limit without lifting it again, as a child process does before it runs the program
    // under test. Returns the signal handler it replaced.
    static void (*apply(rlim_t bytes))(int)
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of killing
    }

private:
    rlimit _saved{};
    void (*_saved_handler)(int) = SIG_DFL;
    bool _lifted = false;
};

}  // namespace quorix::tests
