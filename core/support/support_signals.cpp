/*
 * Turns SIGTERM and SIGINT into a quit of the Qt event loop. The handler only writes one byte into
 * a socket pair, and a QSocketNotifier on the other end reads that byte inside the event loop,
 * prints a shutdown notice with the program name and calls QCoreApplication::quit.
 */
#include "support/support_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace corvel::support {
namespace {

int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte; its result is ignored.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

void quitOnTerminationSignals(const char *programName) {
    // A second call finds the pair already open and returns. If socketpair fails, no handler is
    // installed and the signals keep their default action.
    if (signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [programName] {
        char byte;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
        std::fprintf(stderr, "%s: shutting down\n", programName);
        QCoreApplication::quit();
    });
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace corvel::support
