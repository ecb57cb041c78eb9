// Every test binary runs inside a Qt application, so coroutine tests can spin the event loop.
#ifdef CORVEL_TEST_GUI
#include "host/host_window.h"

#include <QApplication>
#endif
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef CORVEL_TEST_GUI
    // Listing the tests happens at build time, where there may be no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    corvel::host::registerAppScheme();
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
