// Client core: time from start to the first handled authentication event with a stored
// session (profile loaded), against the time to the same event with no session; and the
// resident memory of an idle signed-in core against the process before the core existed.
//   CORVEL_BACKEND_URL=… CORVEL_PUBLISHABLE_KEY=… bench_core   (bench/run-backend.sh runs it)
#include "accounts/accounts_session.h"
#include "backend/backend_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <cstdio>

using namespace corvel;
using namespace Qt::StringLiterals;

namespace {

long rssKiB() {
    QFile f(u"/proc/self/status"_s);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

bool spin(const std::function<bool()> &done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// Starts a core and returns the milliseconds until it finished loading (userData when signed in).
double timeStart(const support::ClientConfig &config, const QString &store, bool expectUser) {
    QElapsedTimer t;
    t.start();
    support::KvStore kv(store);
    backend::BackendClient client(config, &kv);
    accounts::SessionService session(client);
    session.start();
    spin([&] { return !session.state().loading && (!expectUser || session.state().userData.has_value()); });
    return t.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    support::ClientConfig config;
    config.backendUrl = QUrl(qEnvironmentVariable("CORVEL_BACKEND_URL", u"http://127.0.0.1:54321"_s));
    config.publishableKey = qEnvironmentVariable("CORVEL_PUBLISHABLE_KEY");
    QTemporaryDir dir;
    const QString store = dir.filePath(u"store.json"_s);
    const long before = rssKiB();

    // Sign in once so the store holds a session and the account has its profile.
    {
        support::KvStore kv(store);
        backend::BackendClient client(config, &kv);
        accounts::SessionService session(client);
        session.start();
        bool done = false;
        QCoro::connect(client.signUp(u"bench-core-%1@corvel.test"_s.arg(QUuid::createUuid().toString(QUuid::Id128).left(8)),
                                     u"bench-pass-1"_s, {}, {}),
                       &app, [&](const backend::Reply &r) {
                           done = true;
                           if (!r.ok()) std::fprintf(stderr, "sign-up failed: %s\n", qPrintable(r.error->message));
                       });
        if (!spin([&] { return done && session.state().userData.has_value(); })) return 1;
    }

    const int runs = 20;
    QList<double> withSession, without;
    for (int i = 0; i < runs; ++i) {
        withSession.append(timeStart(config, store, true));
        without.append(timeStart(config, dir.filePath(u"empty.json"_s), false));
    }
    std::sort(withSession.begin(), withSession.end());
    std::sort(without.begin(), without.end());
    std::printf("core start to loaded session (stored session): p50 %.2f ms, max %.2f ms over %d runs\n",
                withSession[runs / 2], withSession.last(), runs);
    std::printf("core start to first event (no session, reference): p50 %.2f ms\n", without[runs / 2]);

    support::KvStore kv(store);
    backend::BackendClient client(config, &kv);
    accounts::SessionService session(client);
    session.start();
    spin([&] { return session.state().userData.has_value(); });
    spin([] { return false; }, 2000); // idle, heartbeat running
    const long idle = rssKiB();
    std::printf("idle signed-in core: RSS %ld KiB; process before the core %ld KiB (+%ld KiB)\n", idle, before, idle - before);
    return 0;
}
