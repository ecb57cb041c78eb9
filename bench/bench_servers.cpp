// Servers: loading a server of 1,000 members and 50 channels (core call to data ready) and its
// member list, and the discovery list of 1,000 public servers, each next to the same call on a
// small case, with the number of requests each costs.
//   CORVEL_BACKEND_URL=… CORVEL_PUBLISHABLE_KEY=… CORVEL_DATABASE_URL=… bench_servers
//   (bench/run-backend.sh runs it)
#include "bench_support.h"
#include "servers/servers_service.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

using namespace corvel;
using namespace corvel::bench;
using namespace Qt::StringLiterals;

namespace {

// p50 is the median time in milliseconds. requests and items are overwritten each round, so they
// hold the last timed run's request count and returned count.
struct Measured {
    double p50 = 0;
    quint64 requests = 0;
    qsizetype items = 0;
};

// `rounds` timed runs of `work` after two warm-up runs; requests of one run.
template <typename Work>
Measured measure(backend::BackendClient &client, int rounds, Work work) {
    // Two untimed, uncounted runs first.
    for (int i = 0; i < 2; ++i) work();
    std::vector<double> ms;
    Measured m;
    for (int i = 0; i < rounds; ++i) {
        // requestsSent is read before and after one run; the difference is that run's request
        // count.
        const quint64 before = client.requestsSent();
        QElapsedTimer t;
        t.start();
        m.items = work();
        ms.push_back(t.nsecsElapsed() / 1e6);
        m.requests = client.requestsSent() - before;
    }
    m.p50 = percentile(ms, 0.5);
    return m;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(u"corvel.*=false"_s);
    const support::ClientConfig config = configFromEnv();
    PGconn *db = connect(qgetenv("CORVEL_DATABASE_URL"));
    const int rounds = 20;

    QTemporaryDir dir;
    support::KvStore store(dir.filePath(u"s.json"_s));
    backend::BackendClient client(config, &store);
    // The owner of every server created below.
    const QString uid = signUpWithProfile(client, u"sahip"_s);
    servers::ServerService service(client);
    // Creates a public server owned by uid and returns the id from the created row.
    const auto make = [&](const QString &name) { return wait(service.createServer({name, {}, u"public"_s, {}, {}, {}}, uid)).row.value(u"id").toString(); };
    const QString big = make(u"Büyük"_s), small = make(u"Küçük"_s);

    // 999 more members with profiles and 48 more channels, straight into the database.
    exec(db, u"create temporary table bench_people as select gen_random_uuid() as id, g from generate_series(1, 999) g"_s);
    exec(db, u"insert into auth.users (id, email) select id, 'bench-member-' || id || '@corvel.test' from bench_people"_s);
    exec(db, u"insert into public.profiles (id, email, nickname, friendship_code, status, last_seen) "
             "select id, 'bench-member-' || id || '@corvel.test', 'üye ' || g, upper(substr(md5(id::text), 1, 10)), 'online', now() from bench_people"_s);
    // Each new member gets the big server's first role, ordered by position, then id.
    exec(db, u"insert into public.server_members (server_id, user_id, role_id) select '%1', id, "
             "(select id from public.roles where server_id = '%1' order by position, id limit 1) from bench_people"_s.arg(big));
    // Every fifth channel is voice (g = 5, 10, …), 9 of 48. Positions start at 3.
    exec(db, u"insert into public.channels (server_id, type, name, position) select '%1', case when g % 5 = 0 then 'voice' else 'text' end, "
             "'kanal-' || g, g + 2 from generate_series(1, 48) g"_s.arg(big));

    // Each factory returns a closure that keeps its own copy of the server id and reports the size
    // of the loaded Users array.
    const auto load = [&](const QString &id) { return [&, id] { return wait(service.getServerById(id, uid))->value(u"Users"_s).toArray().size(); }; };
    const auto members = [&](const QString &id) { return [&, id] { return wait(service.getServerMembers(id))->size(); }; };
    const Measured bigLoad = measure(client, rounds, load(big)), smallLoad = measure(client, rounds, load(small));
    const Measured bigMembers = measure(client, rounds, members(big)), smallMembers = measure(client, rounds, members(small));

    // Discovery: what is public now, then 1,000 public servers in all, each with two members.
    const auto discover = [&] { return wait(service.getPublicServers()).size(); };
    // Measured before seeding; its item count decides how many servers to add.
    const Measured few = measure(client, rounds, discover);
    // Adds 1000 − few.items servers, e.g. 3 found gives 997 inserted. Each gets the first two
    // bench people as members through the cross join.
    exec(db, u"with made as (insert into public.servers (name, owner_id, description) select 'keşif ' || g, '%1', 'açıklama ' || g "
             "from generate_series(1, %2) g returning id) insert into public.server_members (server_id, user_id) "
             "select made.id, p.id from made, (select id from bench_people where g <= 2) p"_s.arg(uid).arg(1000 - few.items));
    // Analyzes the whole database so the discovery query is planned on the new row counts.
    exec(db, u"analyze"_s);
    const Measured many = measure(client, rounds, discover);
    PQfinish(db);

    std::printf("server load (getServerById, p50): %lld members + 50 channels %.2f ms in %llu request(s) vs 1 member + 2 channels %.2f ms in %llu\n",
                (long long)bigLoad.items, bigLoad.p50, (unsigned long long)bigLoad.requests, smallLoad.p50, (unsigned long long)smallLoad.requests);
    std::printf("member list (getServerMembers, p50): %lld members %.2f ms in %llu request(s) vs %lld member %.2f ms in %llu\n",
                (long long)bigMembers.items, bigMembers.p50, (unsigned long long)bigMembers.requests, (long long)smallMembers.items,
                smallMembers.p50, (unsigned long long)smallMembers.requests);
    std::printf("discovery (getPublicServers, p50): %lld public servers %.2f ms in %llu request(s) vs %lld %.2f ms in %llu\n",
                (long long)many.items, many.p50, (unsigned long long)many.requests, (long long)few.items, few.p50,
                (unsigned long long)few.requests);
    return 0;
}
