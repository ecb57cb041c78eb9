// The relay client against the official socket.io server (tests/protocol/tools/
// sio-echo-server.mjs, run with node): both transports, acks both ways, the token on every
// connection, reconnection after every kind of loss, and hostile packets.
#include "relay/relay_client.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QUuid>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#include "common/http_call.h"
#include "common/run_task.h"
#include "common/server_process.h"
#include "common/test_core.h"
#include "common/wait_until.h"

using namespace Qt::StringLiterals;
using corvel::relay::RelayClient;
using corvel::test::runTask;
using corvel::test::waitUntil;

// Readable failure messages.
inline void PrintTo(const QJsonArray &a, std::ostream *os) { *os << QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString(); }

namespace {

// The official server in a node process; what it prints after its port is kept in `lines`.
class SioServer {
public:
    // The handler is connected once, here, so output from every later start() is parsed. Stdout is
    // split on '\n', and a partial line waits in m_pending until its rest arrives. Each line is
    // parsed as a JSON object. An object with "port" sets port; any other goes to lines. A line
    // that is not a JSON object becomes an empty object in lines.
    explicit SioServer(QStringList options = {}) : m_options(std::move(options)) {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_pending += m_process.readAllStandardOutput();
            // Each pass takes the text before the first newline and then drops it with its
            // newline. The loop ends when no complete line is left.
            for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0; m_pending.remove(0, end + 1)) {
                const QJsonObject line = QJsonDocument::fromJson(m_pending.left(end)).object();
                if (line.contains(u"port")) port = quint16(line.value(u"port").toInt());
                else lines.append(line);
            }
        });
    }
    // Stopping here keeps a node process from outliving its test.
    ~SioServer() { stop(); }

    // On `fixedPort`, or a free one when 0.
    bool start(quint16 fixedPort = 0) {
        // Resetting port makes the wait below look for the new process's report and not a value
        // left from an earlier run. Clearing m_pending keeps half a line from that run from being
        // joined to the new output.
        port = 0;
        m_pending.clear();
        QStringList args{QStringLiteral(CORVEL_SOURCE_DIR "/tests/protocol/tools/sio-echo-server.mjs")};
        args += m_options;
        // A restart passes the old port so the client's fixed URL reaches the new process.
        if (fixedPort) args.append(u"--port="_s + QString::number(fixedPort));
        // Stderr goes straight to the test's stderr, so only stdout is parsed for JSON lines.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(u"node"_s, args);
        // The wait also ends early if node exits before printing its port. In that case port stays
        // 0 and start() returns false.
        return waitUntil([this] { return port != 0 || m_process.state() == QProcess::NotRunning; }) && port != 0;
    }
    void stop() {
        // This makes stop() a no-op on a process that is not running, so the destructor can follow
        // an explicit stop().
        if (m_process.state() == QProcess::NotRunning) return;
        // On Unix, kill() sends SIGKILL, so the server gets no chance to close its sockets itself.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // A server that stops answering without closing anything.
    void pause() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    // SIGCONT lets a process stopped by pause() run again.
    void resume() { ::kill(pid_t(m_process.processId()), SIGCONT); }

    // This is only meaningful after start() has succeeded; before that, port is 0.
    QUrl url() const { return QUrl(u"http://127.0.0.1:%1"_s.arg(port)); }
    // Returns one entry per printed "connect" line, in the order the server printed them.
    QStringList connectTokens() const {
        QStringList tokens;
        for (const QJsonObject &line : lines)
            if (line.contains(u"connect")) tokens.append(line.value(u"connect").toObject().value(u"token").toString());
        return tokens;
    }

    // Each comparison adds 1 or 0, so the result is the number of "ping" lines naming this sid.
    int pingsTo(const QString &sid) const {
        int pings = 0;
        for (const QJsonObject &line : lines) pings += line.value(u"ping").toString() == sid;
        return pings;
    }

    quint16 port = 0;
    // start() never clears this, so a test that restarts the server clears it itself.
    QList<QJsonObject> lines;

private:
    QStringList m_options;
    QProcess m_process;
    QByteArray m_pending;
};

// A token that takes a moment to arrive, as a refresh would.
QCoro::Task<QString> tokenLater(QString token) {
    // The 5 ms single-shot timer makes the token arrive only after the event loop turns, so the
    // client must await the provider before it can connect.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(5);
    co_await timer;
    co_return token;
}

class RelayClientTest : public ::testing::Test {
protected:
    // Hands out `tokens` in turn, the last one from then on, counting the calls.
    void makeClient(const SioServer &server, QStringList tokenList = {u"t1"_s, u"t2"_s, u"t3"_s, u"t4"_s}) {
        tokens = std::move(tokenList);
        // tokensAsked++ is the index, clamped to the last entry. With the default four tokens,
        // calls 1 to 4 give t1 to t4, and call 5 onward gives t4 again.
        client = std::make_unique<RelayClient>(server.url(), [this] {
            const QString token = tokens.value(std::min<qsizetype>(tokensAsked++, tokens.size() - 1));
            return tokenLater(token);
        });
        // These counters and lists let the tests check how many times each signal fired.
        QObject::connect(client.get(), &RelayClient::connected, [this] { ++connects; });
        QObject::connect(client.get(), &RelayClient::disconnected, [this] { ++disconnects; });
        QObject::connect(client.get(), &RelayClient::connectError, [this](const QString &m) { connectErrors.append(m); });
        // Every client gets this "echo" handler, so tests wait on echoes to know a round trip
        // finished.
        client->on(u"echo"_s, [this](const QJsonArray &args) { echoes.append(args); });
    }

    bool openAndWait() {
        client->open();
        return waitUntil([this] { return client->isConnected(); });
    }

    // What the server knows of this socket.
    QJsonObject whoami() {
        // runTask waits until the ack arrives or 5 s pass. With no answer, an empty object comes
        // back, so the callers' value() checks fail instead of dereferencing an empty optional.
        const std::optional<QJsonArray> answer = runTask(client->emitWithAck(u"whoami"_s, {}, std::chrono::seconds(5)));
        return answer ? answer->first().toObject() : QJsonObject();
    }

    QStringList tokens;
    int tokensAsked = 0;
    std::unique_ptr<RelayClient> client;
    int connects = 0;
    int disconnects = 0;
    QStringList connectErrors;
    QList<QJsonArray> echoes;
};

struct TransportCase {
    const char *name;
    // When true, the server is started with --polling-only.
    bool pollingOnly;
};
// Gives gtest the case name in its output instead of raw bytes.
void PrintTo(const TransportCase &c, std::ostream *os) { *os << c.name; }

// Every way a connection ends is followed by a new one, with a token asked for anew.
struct DropCase {
    const char *name;
    // Cases with a kick keep the same server process, so its lines hold every connect.
    const char *kick; // what the client asks the server to do; nullptr: the server restarts
    bool pollingOnly;
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

QStringList serverOptions(const TransportCase &c) { return c.pollingOnly ? QStringList{u"--polling-only"_s} : QStringList(); }

class RelayTransportTest : public RelayClientTest, public ::testing::WithParamInterface<TransportCase> {};

// The case names become the test name suffixes. They also double as the transport string whoami
// reports.
INSTANTIATE_TEST_SUITE_P(Transports, RelayTransportTest,
                         ::testing::Values(TransportCase{"websocket", false}, TransportCase{"polling", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

TEST_P(RelayTransportTest, ExchangesEventsAndAcksBothWays) {
    SioServer server(serverOptions(GetParam()));
    ASSERT_TRUE(server.start());
    makeClient(server);
    // The reply sends back the first argument followed by "answer". That is what the server
    // forwards as "answered" at the end of this test.
    client->onWithAck(u"question"_s, [](const QJsonArray &args, const RelayClient::Reply &reply) {
        reply({args.first(), u"answer"_s});
    });
    QList<QJsonArray> answered;
    client->on(u"answered"_s, [&](const QJsonArray &args) { answered.append(args); });
    ASSERT_TRUE(openAndWait());

    const QJsonObject me = whoami();
    EXPECT_EQ(me.value(u"transport").toString(), QString::fromLatin1(GetParam().name));
    // The first connection uses the first token from the provider.
    EXPECT_EQ(me.value(u"token").toString(), u"t1");
    EXPECT_FALSE(client->socketId().isEmpty());
    // The id the client reports matches the sid the server sees for this socket.
    EXPECT_EQ(me.value(u"sid").toString(), client->socketId());

    // Text the framing must carry through: non-ASCII, and the polling payload separator.
    const QJsonArray args{1, u"ğüş 😀 \x1e end"_s, QJsonObject{{u"nested"_s, QJsonArray{true, QJsonValue()}}}};
    client->emit(u"echo"_s, args);
    ASSERT_TRUE(waitUntil([&] { return !echoes.isEmpty(); }));
    // EXPECT_EQ compares the whole array, including the nested null and the UTF-16 text.
    EXPECT_EQ(echoes.first(), args);

    // The server acks "anything" by returning its arguments unchanged.
    const std::optional<QJsonArray> acked = runTask(client->emitWithAck(u"anything"_s, {42, u"x"_s}, std::chrono::seconds(5)));
    ASSERT_TRUE(acked);
    EXPECT_EQ(*acked, (QJsonArray{42, u"x"_s}));
    // "silent" is never acked, so after 300 ms the task yields an empty optional.
    const std::optional<QJsonArray> unanswered = runTask(client->emitWithAck(u"silent"_s, {}, std::chrono::milliseconds(300)));
    EXPECT_FALSE(unanswered);

    // "ask" makes the server emit "question" with an ack to the client. The onWithAck handler
    // above replies, and the server emits the reply back as the single argument of "answered".
    client->emit(u"ask"_s, {u"question"_s, QJsonObject{{u"n"_s, 1}}});
    ASSERT_TRUE(waitUntil([&] { return !answered.isEmpty(); }));
    EXPECT_EQ(answered.first(), (QJsonArray{QJsonArray{QJsonObject{{u"n"_s, 1}}, u"answer"_s}}));

    // One connect and no disconnect show that nothing in these exchanges caused a reconnect.
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(disconnects, 0);
}

class RelayReconnectTest : public RelayClientTest, public ::testing::WithParamInterface<DropCase> {};

INSTANTIATE_TEST_SUITE_P(Drops, RelayReconnectTest,
                         ::testing::Values(DropCase{"SocketDisconnect", "disconnect", false},
                                           DropCase{"EngineClose", "close", false},
                                           DropCase{"EngineCloseOverPolling", "close", true},
                                           DropCase{"ServerRestart", nullptr, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(RelayReconnectTest, ReconnectsWithAFreshTokenAndRunsConnectHandlers) {
    const DropCase &c = GetParam();
    SioServer server(c.pollingOnly ? QStringList{u"--polling-only"_s} : QStringList());
    ASSERT_TRUE(server.start());
    makeClient(server);
    // The count goes into each echo payload, so the echoes show which connect-handler run sent
    // them.
    int connectHandlerRuns = 0;
    // What a feature does to restore its server-side state: it emits from the handler.
    client->onConnect([&] { client->emit(u"echo"_s, {u"hello"_s, ++connectHandlerRuns}); });
    ASSERT_TRUE(openAndWait());
    // This first echo proves the handler ran on the first connect.
    ASSERT_TRUE(waitUntil([&] { return echoes.size() == 1; }));
    const QString firstId = client->socketId();

    if (c.kick) {
        // The server ends the connection in the named way: a socket.io disconnect or an engine
        // close.
        client->emit(u"kick"_s, {QString::fromLatin1(c.kick)});
    } else {
        // The port is kept because the client's URL was built from it.
        const quint16 port = server.port;
        server.stop();
        // Waiting for the disconnect before clearing lines means connectTokens() afterwards holds
        // only the new server's connects, which is {t2}.
        ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));
        server.lines.clear();
        ASSERT_TRUE(server.start(port));
    }
    // A second echo can only come from the connect handler running again after the reconnect.
    ASSERT_TRUE(waitUntil([&] { return echoes.size() == 2; }));

    EXPECT_EQ(echoes, (QList<QJsonArray>{{u"hello"_s, 1}, {u"hello"_s, 2}}));
    EXPECT_TRUE(client->isConnected());
    EXPECT_NE(client->socketId(), firstId);
    EXPECT_EQ(whoami().value(u"token").toString(), u"t2");
    // Two provider calls show that each connection attempt asked for its own token.
    EXPECT_EQ(tokensAsked, 2);
    // A kick keeps one server that saw both connects. A restart cleared the list, so only t2
    // remains.
    EXPECT_EQ(server.connectTokens(), c.kick ? QStringList({u"t1"_s, u"t2"_s}) : QStringList({u"t2"_s}));
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(connectErrors.isEmpty());
}

TEST_F(RelayClientTest, SendsWhatWasEmittedBeforeConnecting) {
    SioServer server;
    ASSERT_TRUE(server.start());
    makeClient(server);
    // Emits made before open() are held and sent once the connection exists, in the order they
    // were made.
    client->emit(u"echo"_s, {1});
    QCoro::Task<std::optional<QJsonArray>> acked = client->emitWithAck(u"anything"_s, {2}, std::chrono::seconds(10));
    client->emit(u"echo"_s, {3});
    EXPECT_FALSE(client->isConnected());
    // The token provider is not called until open().
    EXPECT_EQ(tokensAsked, 0); // nothing happens before open()

    ASSERT_TRUE(openAndWait());
    ASSERT_TRUE(waitUntil([&] { return echoes.size() == 2; }));
    // The ack call's "anything" is not an echo, so only 1 and 3 arrive, in emit order.
    EXPECT_EQ(echoes, (QList<QJsonArray>{{1}, {3}}));
    // The ack task created before open() resolves now that its packet has been sent and answered.
    const std::optional<QJsonArray> answer = runTask(std::move(acked));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, QJsonArray{2});

    const QString id = client->socketId();
    // A second open() while connected keeps the same socket: the id and the connect count do not
    // change.
    client->open();
    client->emit(u"echo"_s, {4});
    ASSERT_TRUE(waitUntil([&] { return echoes.size() == 3; }));
    EXPECT_EQ(client->socketId(), id);
    EXPECT_EQ(connects, 1);
}

// An answer that can no longer come ends the wait at once, not at its timeout.
TEST_F(RelayClientTest, PendingAcksEndEmptyWhenTheirConnectionOrClientGoes) {
    SioServer server;
    ASSERT_TRUE(server.start());
    makeClient(server);
    ASSERT_TRUE(openAndWait());

    // With a one-hour timeout, only the loss of the connection can end this wait within the test.
    QCoro::Task<std::optional<QJsonArray>> lost = client->emitWithAck(u"silent"_s, {}, std::chrono::hours(1));
    client->emit(u"kick"_s, {u"close"_s});
    // runTask returns at once with an empty optional, without waiting for the timeout.
    EXPECT_FALSE(runTask(std::move(lost)));
    // Waiting for the reconnect makes the next ack go out on a live connection.
    ASSERT_TRUE(waitUntil([&] { return connects == 2; }));

    QCoro::Task<std::optional<QJsonArray>> orphaned = client->emitWithAck(u"silent"_s, {}, std::chrono::hours(1));
    // The pending task outlives the client and still finishes, with an empty result.
    client.reset();
    EXPECT_FALSE(runTask(std::move(orphaned)));
}

TEST_F(RelayClientTest, ReportsARefusedConnectAndRetriesWithTheNextToken) {
    SioServer server;
    ASSERT_TRUE(server.start());
    // The server refuses the first two tokens. Each refusal is reported through connectError as
    // "refused <token>" and is followed by a new provider call.
    makeClient(server, {u"bad-1"_s, u"bad-2"_s, u"good"_s});
    ASSERT_TRUE(openAndWait());

    EXPECT_EQ(connectErrors, (QStringList{u"refused bad-1"_s, u"refused bad-2"_s}));
    EXPECT_EQ(whoami().value(u"token").toString(), u"good");
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(disconnects, 0); // it never was connected before
}

TEST_F(RelayClientTest, HandlersCanBeRemovedAndAddedWhileTheyRun) {
    SioServer server;
    ASSERT_TRUE(server.start());
    makeClient(server);
    QStringList ran;
    // record builds a handler that logs "name:first argument" into ran.
    const auto record = [&](const QString &name) { return [&ran, name](const QJsonArray &args) { ran.append(name + u':' + QString::number(args.first().toInt())); }; };
    // on() returns an id that off() takes to remove that one handler.
    const int removedFirst = client->on(u"echo"_s, record(u"removed"_s));
    client->on(u"echo"_s, record(u"a"_s));
    // self and later are captured by reference, so the handler below sees the ids assigned after
    // it is created.
    int self = 0;
    int later = 0;
    self = client->on(u"echo"_s, [&](const QJsonArray &args) {
        ran.append(u"self:"_s + QString::number(args.first().toInt()));
        client->off(self);
        client->off(later); // its turn in this dispatch has not come yet
        client->on(u"echo"_s, record(u"added"_s));
    });
    // Registered after self, so in each dispatch later's turn comes after self's.
    later = client->on(u"echo"_s, record(u"later"_s));
    // Removed before any event arrives, so it never runs.
    client->off(removedFirst);
    ASSERT_TRUE(openAndWait());

    client->emit(u"echo"_s, {1});
    client->emit(u"echo"_s, {2});
    ASSERT_TRUE(waitUntil([&] { return echoes.size() == 2; }));
    // Trace of echo 1: a, then self, which removes itself and later and adds "added". later is
    // skipped, and "added" does not run in this dispatch. Echo 2: a, then added.
    EXPECT_EQ(ran, (QStringList{u"a:1"_s, u"self:1"_s, u"a:2"_s, u"added:2"_s}));

    // Without handlers for it, an event is dropped; the ack that follows it proves it came.
    client->off(u"echo"_s);
    ran.clear();
    // off("echo") also removed the fixture's handler, so echoes stays at 2. The successful ack
    // shows the server did receive this event.
    ASSERT_TRUE(runTask(client->emitWithAck(u"echo"_s, {3}, std::chrono::seconds(5))));
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_EQ(echoes.size(), 2);
}

TEST_P(RelayTransportTest, SurvivesMalformedPacketsAndReconnectsAfterAnOversizedOne) {
    SioServer server(serverOptions(GetParam()));
    ASSERT_TRUE(server.start());
    makeClient(server);
    QList<int> bigSizes;
    // Records the length of the string argument, so the test can tell which size got through.
    client->on(u"big"_s, [&](const QJsonArray &args) { bigSizes.append(int(args.first().toString().size())); });
    int binaryEvents = 0;
    // The test expects this to stay 0: the binary event the server sends is not delivered here.
    client->on(u"bin"_s, [&](const QJsonArray &) { ++binaryEvents; });
    ASSERT_TRUE(openAndWait());
    const QString id = client->socketId();

    // These are socket.io packets the server writes unchanged: empty or unknown types, event
    // bodies that are not a valid array, another namespace, oversized ack ids, acks for unknown
    // ids, forged connect and connect_error packets, and binary-attachment packets.
    const QJsonArray badPackets{
        u""_s, u"9"_s, u"2"_s, u"2["_s, u"2{}"_s, u"2[]"_s, u"2[1,2]"_s, u"2[\"echo\""_s, u"2[\"echo\",1]]"_s,
        u"2/other,[\"echo\",\"another namespace\"]"_s, u"21234567890123456789[\"echo\",\"a huge ack id\"]"_s,
        u"3"_s, u"3abc"_s, u"31234567890123456789[1]"_s, u"0{\"sid\":\"forged\"}"_s, u"4{\"message\":\"forged\"}"_s,
        u"51-[\"echo\",{\"_placeholder\":true,\"num\":0}]"_s, u"6"_s};
    // These are engine.io-level frames: empty, unknown types, a second open, and upgrade and noop
    // frames after the connection is already up.
    const QJsonArray badFrames{u""_s, u"x"_s, u"9zz"_s, u"0{\"sid\":\"again\"}"_s, u"6"_s, u"5"_s};
    client->emit(u"raw"_s, {badPackets, badFrames});
    client->emit(u"bin"_s, {});
    client->emit(u"echo"_s, {u"after"_s});
    ASSERT_TRUE(waitUntil([&] { return !echoes.isEmpty(); }));
    // Several bad packets were shaped like "echo" events, yet only "after" arrives. The same
    // socket id shows no reconnect happened.
    EXPECT_EQ(echoes, QList<QJsonArray>{{u"after"_s}});
    EXPECT_EQ(binaryEvents, 0);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->socketId(), id);
    EXPECT_TRUE(connectErrors.isEmpty());

    // Under the bound arrives; over it ends the connection, and a new one follows.
    client->emit(u"big"_s, {500'000});
    // The 500 000-character string is delivered first, before the larger one is sent.
    ASSERT_TRUE(waitUntil([&] { return !bigSizes.isEmpty(); }));
    // This string is over the client's bound, so the connection ends and a new one is made.
    client->emit(u"big"_s, {2'000'000});
    ASSERT_TRUE(waitUntil([&] { return connects == 2; }));
    EXPECT_EQ(bigSizes, QList<int>{500'000});
    EXPECT_EQ(disconnects, 1);
    EXPECT_NE(client->socketId(), id);
}

TEST_F(RelayClientTest, ReconnectsWhenTheServerStopsPinging) {
    // Pings every 500 ms with a 3000 ms timeout.
    SioServer server({u"--ping-interval=500"_s, u"--ping-timeout=3000"_s});
    ASSERT_TRUE(server.start());
    makeClient(server);
    ASSERT_TRUE(openAndWait());
    const QString id = client->socketId();
    // Answered pings keep the connection, well past the time one ping may take.
    ASSERT_TRUE(waitUntil([&] { return server.pingsTo(id) >= 4; }));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(disconnects, 0);

    // The connection stays open, but nothing comes through it any more.
    server.pause();
    // The result is saved so the server resumes before the assertion. A failed ASSERT returns at
    // once and would otherwise leave the process stopped, and the reconnect below needs a running
    // server.
    const bool noticed = waitUntil([&] { return disconnects == 1; });
    server.resume();
    ASSERT_TRUE(noticed);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    EXPECT_NE(client->socketId(), id);
    // The reconnect asked the provider for a second token.
    EXPECT_EQ(tokensAsked, 2);
}

// The core as the host builds it, against corvel-server: the relay connects with the signed-in
// user's token, and after the server comes back its connect handlers watch again and the
// state arrives again.
TEST(RelayOfTheCore, WatchesAgainAfterTheServerComesBack) {
    using corvel::test::ServerProcess;
    // An empty database URL means the server environment was not prepared.
    ASSERT_FALSE(ServerProcess::databaseUrl().isEmpty()) << "run through scripts/test.sh";
    auto env = corvel::test::testServerEnv();
    // These shorten the server's relay ping interval and timeout for this test.
    env.insert(u"CORVEL_RELAY_PING_INTERVAL_MS"_s, u"300"_s);
    env.insert(u"CORVEL_RELAY_PING_TIMEOUT_MS"_s, u"3000"_s);
    auto server = std::make_unique<ServerProcess>(QStringList{}, env);
    ASSERT_TRUE(server->waitReady());
    const quint16 port = server->port;
    corvel::test::TestCore core(corvel::test::TestCore::configFor(*server));
    // The millisecond timestamp gives each run a new email address in a shared database.
    const QString email = u"relay-%1@corvel.test"_s.arg(QDateTime::currentMSecsSinceEpoch());
    ASSERT_TRUE(runTask(core.auth.signUpWithEmail({u"Ada"_s, u"L"_s, email, u"secret-pass-1"_s, {}})).ok);
    const QString token = core.client.session()->accessToken;
    const QString uid = core.client.session()->user.value(u"id").toString();
    Q_UNUSED(uid)
    const QJsonObject args{{u"_name"_s, u"R"_s}, {u"_description"_s, u""_s}, {u"_type"_s, u"public"_s}, {u"_icon_url"_s, u""_s},
                           {u"_banner_url"_s, u""_s}, {u"_tags"_s, QJsonArray()}};
    const auto created = corvel::test::httpCall(
        "POST", server->url(u"/rest/v1/rpc/create_server"_s), QJsonDocument(args).toJson(),
        {{"apikey", ServerProcess::publishableKey}, {"authorization", "Bearer " + token.toUtf8()}, {"content-type", "application/json"}});
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    // The body is a bare JSON string. Wrapping it in brackets lets it parse as an array, so "abc"
    // becomes ["abc"], and the first element is the id.
    const QString serverId = QJsonDocument::fromJson("[" + created.body + "]").array().first().toString();

    int states = 0;
    // This emits on every connect, so watching resumes on each new connection without the test
    // acting.
    core.relay.onConnect([&] { core.relay.emit(u"voice:watch"_s, QJsonArray{serverId}); });
    core.relay.on(u"voice:state"_s, [&](const QJsonArray &args) {
        // Only states for the server this test created are counted.
        if (args.first().toObject().value(u"serverId").toString() == serverId) ++states;
    });
    core.relay.open();
    ASSERT_TRUE(waitUntil([&] { return states == 1; }, 10000));
    const QString first = core.relay.socketId();

    // Destroying the process kills it, and the new one listens on the same port the relay already
    // targets.
    server.reset(); // killed: the connection drops
    server = std::make_unique<ServerProcess>(QStringList{}, env, port);
    ASSERT_TRUE(server->waitReady());
    // A second state can only come if the connect handler watched again on the new connection.
    ASSERT_TRUE(waitUntil([&] { return states == 2; }, 20000)) << "no state after the server came back";
    EXPECT_NE(core.relay.socketId(), first);
}

// The relay speaks as whoever is signed in now: another account signing in on the core gives
// a new connection under that account (a conversation only it belongs to can be joined).
TEST(RelayOfTheCore, FollowsTheSignedInAccount) {
    using corvel::test::ServerProcess;
    ASSERT_FALSE(ServerProcess::databaseUrl().isEmpty()) << "run through scripts/test.sh";
    ServerProcess server({}, corvel::test::testServerEnv());
    ASSERT_TRUE(server.waitReady());
    corvel::test::TestCore core(corvel::test::TestCore::configFor(server));
    // The timestamp in the email keeps accounts from different runs apart. The returned access
    // token is not used by the callers.
    auto signUp = [&](const QString &tag) {
        const QString email = u"%1-%2@corvel.test"_s.arg(tag).arg(QDateTime::currentMSecsSinceEpoch());
        EXPECT_TRUE(runTask(core.auth.signUpWithEmail({u"Ada"_s, u"L"_s, email, u"secret-pass-1"_s, {}})).ok);
        return core.client.session()->accessToken;
    };
    signUp(u"first"_s);
    core.relay.open();
    ASSERT_TRUE(waitUntil([&] { return core.relay.isConnected(); }));
    const QString first = core.relay.socketId();

    // Signing up a second account replaces the core's session. The relay is expected to reconnect
    // under it.
    signUp(u"second"_s);
    // This returns a conversation of the account now signed in, which is the second one.
    const QString channelId = corvel::test::directConversationOf(core.client);
    ASSERT_FALSE(channelId.isEmpty());

    // A connected relay with a new socket id shows a new connection was made.
    ASSERT_TRUE(waitUntil([&] { return core.relay.isConnected() && core.relay.socketId() != first; }));
    const auto joined = runTask(core.relay.emitWithAck(u"chat:join"_s, QJsonArray{channelId}, std::chrono::seconds(5)));
    ASSERT_TRUE(joined.has_value());
    // true is the ack value meaning the join was accepted.
    EXPECT_EQ(joined->first(), QJsonValue(true)) << "the second account's conversation";
}
