// Suppressions for the ThreadSanitizer build, compiled into every test program. The Qt libraries of
// the system are not instrumented, so the sanitizer cannot see the locking inside them:
// - a QThread's internal wait condition, woken as the thread ends and destroyed after
//   QThread::wait() returned, looks like a race;
// - the posted-event list, grown by QCoreApplication::postEvent on the posting thread and shrunk on
//   the receiving one, looks like a race on its buffer;
// - at exit, the main thread's event data (posted events included) is freed after every thread
//   that posted to it has ended.
// Each line names a Qt function whose own memory accesses are at stake, never our code.

extern "C" const char* __tsan_default_suppressions()
{
    return "race:QWaitCondition::~QWaitCondition\n"
           "race:QCoreApplication::postEvent\n"
           "race:QCoreApplicationPrivate::cleanupThreadData\n";
}
