// Leak suppressions for the AddressSanitizer build, compiled into every test program and into the
// quorix program (the runtime looks the function up in the executable).
//
// On a real display, Qt's xcb platform talks to the session bus through the system's libdbus, which
// keeps a few buffers for the life of the process and never frees them; the leak checker at exit
// reports them and fails the program. Each line names a system library, never our code.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n";
}
