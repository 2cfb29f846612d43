// One QApplication for the whole test program, on the test display.
#pragma once

#include <QApplication>

inline QApplication* TestApp() {
    static int argc = 1;
    static char name[] = "qv_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return app;
}
