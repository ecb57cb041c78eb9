// Messages: delivery from client A's core until client B's core holds the message, next to the
// floor of the same machine's raw PostgreSQL insert → LISTEN/NOTIFY round trip; and the first
// page of a conversation of 100,000 messages next to one of 100.
//   CORVEL_BACKEND_URL=… CORVEL_PUBLISHABLE_KEY=… CORVEL_DATABASE_URL=… bench_messaging
//   (bench/run-backend.sh runs it)
#include "backend/backend_client.h"
#include "backend/backend_realtime.h"
#include "messaging/messaging_messages.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUuid>

#include <libpq-fe.h>
#include <sys/select.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace corvel;
using namespace Qt::StringLiterals;
using namespace corvel::bench;

namespace {

// One signed-up account with its own temporary store, backend client, realtime connection and
// message service. Fields are built in declaration order. That gives dir before store takes its
// path from it, client before signUpWithProfile signs it in, and realtime before messages.
// Reordering the fields would break the constructor.
struct Account {
    explicit Account(const support::ClientConfig &config)
        : store(dir.filePath(u"s.json"_s)), client(config, &store), uid(signUpWithProfile(client)) {}
    QTemporaryDir dir;
    support::KvStore store;
    backend::BackendClient client;
    backend::RealtimeClient realtime{client};
    // Set once the sign-up and the profile insert have both finished, because signUpWithProfile
    // waits on each.
    QString uid;
    messaging::MessageService messages{client, realtime};
};

// The floor: one connection inserts a message and notifies in the same statement, another
// listens; from before the insert until the notification is read.
std::vector<double> notifyFloor(const QByteArray &url, const QString &channel, const QString &sender, int rounds) {
    // Two sessions, so the notification travels from the writer's connection to the listener's.
    // connect ends the process if either connection fails.
    PGconn *listener = connect(url), *writer = connect(url);
    // LISTEN is issued once, before any insert, so the first round's notification is not missed.
    exec(listener, u"listen bench_floor"_s);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        // The insert and pg_notify run in one statement, so the notification goes out with the
        // commit that adds the row. Its payload is the new message id.
        exec(writer, u"with m as (insert into public.messages (channel_id, sender_id, content) values ('%1', '%2', 'floor') returning id) "
                     "select pg_notify('bench_floor', id::text) from m"_s.arg(channel, sender));
        // PQconsumeInput reads what has arrived and PQnotifies returns one queued notification,
        // which is freed. If none is queued, select sleeps with no timeout until the listener's
        // socket is readable, then the loop checks again.
        for (;;) {
            PQconsumeInput(listener);
            if (PGnotify *n = PQnotifies(listener)) {
                PQfreemem(n);
                break;
            }
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(PQsocket(listener), &fds);
            select(PQsocket(listener) + 1, &fds, nullptr, nullptr, nullptr);
        }
        // The time covers the writer's statement round trip plus the listener receiving the
        // notification.
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    PQfinish(listener);
    PQfinish(writer);
    return ms;
}

// From listenMessages until the first page is handed over, and the page query alone.
std::pair<double, double> firstPage(Account &reader, const QString &conversation, int rounds) {
    // Medians of both timings, returned as {listener to first page, page query alone}.
    std::vector<double> listen, query;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        bool got = false;
        // got turns true only on a call that carries a `more` value; calls with an empty optional
        // don't count as the first page.
        const int h = reader.messages.listenMessages({{}, {}, conversation}, [&](const QJsonArray &, std::optional<bool> more) { got = got || more.has_value(); });
        spin([&] { return got; });
        listen.push_back(t.nsecsElapsed() / 1e6);
        // Unsubscribed each round so listeners don't pile up across rounds.
        reader.messages.unsubscribe(h);
        t.restart();
        auto q = backend::Query::from(u"messages"_s);
        // Newest first, with id breaking ties between equal timestamps, limited to 50 rows.
        q.select().eq(u"channel_id"_s, conversation).order(u"created_at"_s, false).order(u"id"_s, false).limit(50);
        wait(reader.client.execute(q));
        query.push_back(t.nsecsElapsed() / 1e6);
    }
    return {percentile(listen, 0.5), percentile(query, 0.5)};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Silences the client's corvel.* log categories so only the result lines are printed.
    QLoggingCategory::setFilterRules(u"corvel.*=false"_s);
    const support::ClientConfig config = configFromEnv();
    const QByteArray dbUrl = qgetenv("CORVEL_DATABASE_URL");
    // A positive BENCH_MESSAGES sets the round count; unset or zero gives 300.
    const int rounds = qEnvironmentVariableIntValue("BENCH_MESSAGES") > 0 ? qEnvironmentVariableIntValue("BENCH_MESSAGES") : 300;

    Account a(config), b(config);
    // The RPC's data is the id of A and B's direct conversation.
    const QString dm = wait(a.client.rpc(u"open_direct_conversation"_s, QJsonObject{{u"_other"_s, b.uid}})).data.toString();
    QStringList held;
    // Each list handed to B replaces held with every message's content, so held's last entry is
    // the newest message B holds.
    const int h = b.messages.listenMessages({{}, {}, dm}, [&](const QJsonArray &list, std::optional<bool>) {
        held.clear();
        for (const QJsonValue &v : list) held.append(v.toObject().value(u"content").toString());
    });
    // Waits until B's realtime socket is up before sending, so the first sends aren't raced
    // against the connection.
    spin([&] { return b.realtime.isConnected(); });
    std::vector<double> delivery, insert;
    for (int i = 0; i < rounds + 20; ++i) {
        const QString text = u"bench %1"_s.arg(i);
        QElapsedTimer t;
        t.start();
        double inserted = 0;
        // inserted records when A's send request alone finished. Delivery time keeps running until
        // B holds the message.
        a.messages.sendMessage({{}, {}, dm}, {a.uid, text, {}, {}}).then([&](bool) { inserted = t.nsecsElapsed() / 1e6; });
        // Texts are unique per round ("bench 7"), so a match means this round's message arrived. A
        // 20 s wait with no match ends the run.
        if (!spin([&] { return inserted > 0 && !held.isEmpty() && held.constLast() == text; })) {
            std::fprintf(stderr, "bench_messaging: message %d never arrived\n", i);
            return 1;
        }
        // rounds + 20 sends in all. With 300 rounds, 320 are sent and the last 300 are kept.
        if (i >= 20) { // the first ones warm up
            delivery.push_back(t.nsecsElapsed() / 1e6);
            insert.push_back(inserted);
        }
    }
    b.messages.unsubscribe(h);
    // The floor uses the same conversation, sender and round count as the client measurement.
    const std::vector<double> floor = notifyFloor(dbUrl, dm, a.uid, rounds);
    // percentile takes index p·n. With 300 samples, p99 is index 297 of the sorted list.
    const double p50 = percentile(delivery, 0.5), p99 = percentile(delivery, 0.99);
    const double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
    std::printf("message delivery A core → B core (%d): p50 %.2f ms, p99 %.2f ms (the insert request alone: p50 %.2f ms) | "
                "raw insert → NOTIFY: p50 %.2f ms, p99 %.2f ms | ratio p50 %.1f×, p99 %.1f×\n",
                rounds, p50, p99, percentile(insert, 0.5), f50, f99, p50 / f50, p99 / f99);

    // Conversations of 100,000 and of 100 messages, written straight into the database.
    PGconn *db = connect(dbUrl);
    // C is the member of both seeded conversations: with A (100,000 messages) and with B (100).
    Account c(config);
    const QString big = wait(a.client.rpc(u"open_direct_conversation"_s, QJsonObject{{u"_other"_s, c.uid}})).data.toString();
    const QString small = wait(b.client.rpc(u"open_direct_conversation"_s, QJsonObject{{u"_other"_s, c.uid}})).data.toString();
    // created_at values are one second apart from a year ago, so the newest-first order is fully
    // defined. Contents are 'm1', 'm2', ….
    for (const auto &[conversation, count] : {std::pair{big, 100000}, std::pair{small, 100}})
        exec(db, u"insert into public.messages (channel_id, sender_id, content, created_at) select '%1', '%2', 'm' || g, "
                 "now() - interval '1 year' + g * interval '1 second' from generate_series(1, %3) g"_s.arg(conversation, c.uid).arg(count));
    // Refreshes planner statistics after the bulk insert, so the page query isn't planned on stale
    // counts.
    exec(db, u"analyze public.messages"_s);
    PQfinish(db);
    // Measured as C, a member of both conversations.
    const auto [bigListen, bigQuery] = firstPage(c, big, 20);
    const auto [smallListen, smallQuery] = firstPage(c, small, 20);
    // Someone outside the long conversation asks for it: nothing, and at once.
    std::vector<double> outsider;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer t;
        t.start();
        auto q = backend::Query::from(u"messages"_s);
        q.select().eq(u"channel_id"_s, big).order(u"created_at"_s, false).order(u"id"_s, false).limit(50);
        // B is a member of the small conversation only, so it asks for the big one from outside.
        wait(b.client.execute(q));
        outsider.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("first page, listener to first list (p50): 100,000 messages %.2f ms vs 100 messages %.2f ms (%.2f×); "
                "page query alone: %.2f ms vs %.2f ms (%.2f×)\n",
                bigListen, smallListen, bigListen / smallListen, bigQuery, smallQuery, bigQuery / smallQuery);
    std::printf("the long conversation's page asked for by a non-member (p50): %.2f ms\n", percentile(outsider, 0.5));
    return 0;
}
