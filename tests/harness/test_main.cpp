// Every test program starts here: HOME points at a fresh temporary directory before anything can
// read it, so no test touches the real ~/.quorix, and a Qt application exists before any
// singleton is created (a QApplication for the tests of windows).

#include <cstdlib>

#include <QCoreApplication>
#ifdef QUORIX_TEST_WIDGETS
#include <QApplication>
#endif
#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "quorix/support/logging.h"

int main(int argc, char** argv)
{
    quorix::tests::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    if (!std::getenv("QUORIX_TEST_LOG")) quorix::support::set_console_logging(false);
    quorix::support::set_log_level(spdlog::level::debug);

#ifdef QUORIX_TEST_WIDGETS
    // Windows are drawn off screen, also when ctest lists the tests without its environment.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
