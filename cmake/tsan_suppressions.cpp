// Settings for the ThreadSanitizer build, compiled into every test program and into the quorix
// program (the runtime looks both functions up in the executable).
//
// The system's Qt and cpp-httplib libraries are not instrumented, so the sanitizer cannot see the
// locking inside them (Qt's mutexes are futexes of its own). Its interceptors still see what those
// libraries do through the C library: the posted-event list that several threads grow under Qt's
// lock, the events Qt allocates on one thread and frees on another, the buffers of cpp-httplib's
// connection pool. ignore_noninstrumented_modules leaves such calls from those libraries unchecked;
// every access of our own code is still checked, and our hand-overs between threads go through
// locks the sanitizer sees (MessageHandOff, the LLM call thread's result).
// die_after_fork=0: the program tests start quorix through QProcess while a loopback server's
// threads run in the test; the forked child does nothing but exec quorix, yet the sanitizer would
// end it as a child of a multi-threaded process.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1:die_after_fork=0";
}

// Suppressions of frames that remain:
// - a QThread's internal wait condition, woken as the thread ends and destroyed after
//   QThread::wait() returned, looks like a race;
// - the posted-event list, grown by QCoreApplication::postEvent on the posting thread and shrunk on
//   the receiving one, looks like a race on its buffer;
// - at exit, the main thread's event data (posted events included) is freed after every thread
//   that posted to it has ended;
// - cpp-httplib's server hands each connection from its accepting thread to a worker of its pool
//   through a queue under its own lock; the request buffers it fills and reads look like races.
// Each line names a library function or module whose own memory accesses are at stake, never our
// code: our hand-overs between threads go through locks the sanitizer sees.

extern "C" const char* __tsan_default_suppressions()
{
    return "race:QWaitCondition::~QWaitCondition\n"
           "race:QCoreApplication::postEvent\n"
           "race:QCoreApplicationPrivate::cleanupThreadData\n"
           "race:libcpp-httplib.so\n";
}
