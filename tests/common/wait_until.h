#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace corvel::test {

// Spins the event loop until `done` holds or `ms` pass; returns whether it holds.
inline bool waitUntil(const std::function<bool()> &done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace corvel::test
