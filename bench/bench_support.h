// What the core benchmarks share: running the event loop until work is done, timings, and
// straight SQL for seeding.
#pragma once

#include "backend/backend_client.h"
#include "backend/backend_query.h"

#include <QCoreApplication>
#include <QUuid>
#include <QElapsedTimer>
#include <QString>

#include <QCoro/QCoroTask>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace corvel::bench {

// Pumps the event loop in slices of up to 1 ms until done() holds or ms milliseconds pass. The
// final done() also counts work that finished right at the deadline.
inline bool spin(const std::function<bool()> &done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

template <typename T>
T wait(QCoro::Task<T> task) {
    std::optional<T> out;
    task.then([&](T v) { out = std::move(v); });
    spin([&] { return out.has_value(); }, 120000);
    return *out;
}

// Works on its own sorted copy and takes index floor(p·n), clamped to the last element. With n =
// 20 and p = 0.5 that is index 10; an empty list gives 0.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Ends the process on a failed connection, so callers never get a broken handle.
inline PGconn *connect(const QByteArray &url) {
    PGconn *c = PQconnectdb(url.constData());
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "bench: %s\n", PQerrorMessage(c));
        std::exit(1);
    }
    return c;
}

// Accepts command results and row results, since seeding mixes inserts with selects. Any other
// status prints the error and ends the process.
inline void exec(PGconn *c, const QString &sql) {
    PGresult *r = PQexec(c, sql.toUtf8().constData());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "bench: %s\n", PQerrorMessage(c));
        std::exit(1);
    }
    PQclear(r);
}

// The backend the benchmark runs against, from the environment bench/run-backend.sh sets.
inline support::ClientConfig configFromEnv() {
    support::ClientConfig config;
    config.backendUrl = QUrl(qEnvironmentVariable("CORVEL_BACKEND_URL", QStringLiteral("http://127.0.0.1:54321")));
    config.publishableKey = qEnvironmentVariable("CORVEL_PUBLISHABLE_KEY");
    return config;
}

// A new account with a profile, signed in on `client`; its id.
inline QString signUpWithProfile(backend::BackendClient &client, const QString &nickname = QStringLiteral("bench")) {
    // Twelve characters of a fresh UUID keep each run's email unique.
    const QString email = QStringLiteral("bench-%1@corvel.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    wait(client.signUp(email, QStringLiteral("bench-pass-1"), {}, {}));
    // After sign-up the client's session holds the new user, whose id becomes the profile's id.
    const QString uid = client.session()->user.value(QStringLiteral("id")).toString();
    auto profile = backend::Query::from(QStringLiteral("profiles"));
    profile.insert(QJsonObject{{QStringLiteral("id"), uid}, {QStringLiteral("email"), email}, {QStringLiteral("nickname"), nickname},
                               {QStringLiteral("friendship_code"), QUuid::createUuid().toString(QUuid::Id128).left(10).toUpper()}});
    wait(client.execute(profile));
    return uid;
}

} // namespace corvel::bench
