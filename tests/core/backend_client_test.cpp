// The backend client's own faults: answers that arrive after the session they belong to is gone,
// and answers it cannot read.
#include "accounts/accounts_session.h"
#include "backend/backend_client.h"
#include "http/http_server.h"
#include "support/support_kvstore.h"

#include "common/run_task.h"
#include "common/server_process.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "common/wait_until.h"

using namespace Qt::StringLiterals;
using corvel::test::waitUntil;
using namespace corvel;
using corvel::test::runTask;
using corvel::test::ServerProcess;

namespace {

// Passes bytes between the client and the real server, but can hold back the server's answers
// to requests containing `holdAnswersTo` (a token refresh unless told otherwise) until told to
// let them through.
class HoldingProxy : public QObject {
public:
    explicit HoldingProxy(quint16 upstream) : m_upstream(upstream) {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) pipe(client);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    bool holding = true;
    QByteArray holdAnswersTo = "grant_type=refresh_token";
    bool held() const { return !m_held.isEmpty(); }
    void release() {
        holding = false;
        for (auto &[socket, bytes] : m_held)
            if (socket) socket->write(bytes);
        m_held.clear();
    }

private:
    void pipe(QTcpSocket *client) {
        auto *server = new QTcpSocket(client);
        auto refreshing = std::make_shared<bool>(false); // the request in flight is one to hold
        server->connectToHost(QHostAddress::LocalHost, m_upstream);
        connect(client, &QTcpSocket::readyRead, server, [this, client, server, refreshing] {
            const QByteArray bytes = client->readAll();
            if (bytes.startsWith("POST ") || bytes.startsWith("GET ")) *refreshing = bytes.contains(holdAnswersTo);
            server->write(bytes);
        });
        connect(server, &QTcpSocket::readyRead, client, [this, client, server, refreshing] {
            const QByteArray bytes = server->readAll();
            if (holding && *refreshing) m_held.append({QPointer<QTcpSocket>(client), bytes});
            else client->write(bytes);
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

    quint16 m_upstream;
    QTcpServer m_server;
    QList<std::pair<QPointer<QTcpSocket>, QByteArray>> m_held;
};

QProcessEnvironment autoConfirmEnv() {
    auto env = test::testServerEnv();
    env.insert(u"CORVEL_REFRESH_REUSE_INTERVAL"_s, u"0"_s); // an old refresh token used again ends the session
    return env;
}


} // namespace

// A signed-up client whose refresh answers pass through a proxy that can hold them.
class HeldRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(ServerProcess::databaseUrl().isEmpty()) << "run through scripts/test.sh";
        server = std::make_unique<ServerProcess>(QStringList{}, autoConfirmEnv());
        ASSERT_TRUE(server->waitReady());
        proxy = std::make_unique<HoldingProxy>(server->port);
        support::ClientConfig config;
        config.backendUrl = QUrl(u"http://127.0.0.1:%1"_s.arg(proxy->port()));
        config.publishableKey = QString::fromLatin1(ServerProcess::publishableKey);
        client = std::make_unique<backend::BackendClient>(config, &store);
        const QString email = u"held-%1@corvel.test"_s.arg(QRandomGenerator::global()->generate());
        ASSERT_TRUE(runTask(client->signUp(email, u"secret-pass-1"_s, {}, {})).ok());
        ASSERT_TRUE(client->session().has_value());
    }
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<HoldingProxy> proxy;
    QTemporaryDir dir;
    support::KvStore store{dir.filePath(u"store.json"_s)};
    std::unique_ptr<backend::BackendClient> client;
};

TEST_F(HeldRefresh, ARefreshAnsweredAfterSignOutDoesNotBringTheSessionBack) {
    auto &client = *this->client;
    auto &proxy = *this->proxy;

    bool refreshed = true, done = false;
    QCoro::connect(client.refreshSession(), &client, [&](bool ok) { refreshed = ok, done = true; });
    ASSERT_TRUE(waitUntil([&] { return proxy.held(); })); // the server has answered; the answer waits
    ASSERT_TRUE(runTask(client.signOut()).ok());
    EXPECT_FALSE(client.session().has_value());
    proxy.release();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(refreshed);
    EXPECT_FALSE(client.session().has_value()) << "the late refresh restored a signed-out session";
    EXPECT_TRUE(store.get(u"corvel-auth"_s).isUndefined());
}

TEST_F(HeldRefresh, ARefreshAnsweredAfterAPasswordChangeKeepsTheRotatedToken) {
    auto &client = *this->client;
    auto &proxy = *this->proxy;

    bool refreshed = false, done = false;
    QCoro::connect(client.refreshSession(), &client, [&](bool ok) { refreshed = ok, done = true; });
    ASSERT_TRUE(waitUntil([&] { return proxy.held(); })); // the server rotated the token; the answer waits
    proxy.holding = false;
    ASSERT_TRUE(runTask(client.updatePassword(u"secret-pass-2"_s)).ok()); // the same login changes meanwhile
    proxy.release();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(refreshed) << "the rotated token was thrown away";
    // The old refresh token is revoked: only the rotated one keeps the session.
    EXPECT_TRUE(runTask(client.refreshSession())) << "the session ended on the next refresh";
    EXPECT_TRUE(client.session().has_value());
}

// Account deletion asks who is signed in, then deletes. Another sign-in on the same core (a
// second page, a link) in between must not get its account deleted.
TEST_F(HeldRefresh, AccountDeletionNeverReachesAnAccountSignedInMeanwhile) {
    auto &client = *this->client;
    auto &proxy = *this->proxy;
    accounts::SessionService session(client);
    session.start();
    ASSERT_TRUE(waitUntil([&] { return !session.uid().isEmpty(); }));
    proxy.holdAnswersTo = "GET /auth/v1/user ";
    std::optional<accounts::DeleteAccountResult> result;
    QCoro::connect(session.deleteAccount(), &client, [&](accounts::DeleteAccountResult r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return proxy.held(); }));
    proxy.holding = false;
    const QString other = u"other-%1@corvel.test"_s.arg(QRandomGenerator::global()->generate());
    ASSERT_TRUE(runTask(client.signUp(other, u"secret-pass-1"_s, {}, {})).ok());
    ASSERT_TRUE(waitUntil([&] { return session.state().currentUser.value(u"email"_s).toString() == other; }));
    proxy.release();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->ok);
    EXPECT_TRUE(client.session().has_value()) << "the other account was signed out";
    EXPECT_TRUE(runTask(client.signInWithPassword(other, u"secret-pass-1"_s)).ok()) << "the other account was deleted";
}

TEST(BackendClient, AnEmptyOrUnreadableProcedureAnswerIsAnError) {
    // A stand-in for a misbehaving backend's answers, not for ours: ours never sends these.
    http::HttpServer fake;
    auto answer = [](QByteArray body, int status) {
        return [body, status](http::Request) -> QCoro::Task<http::Response> { co_return http::Response{status, "application/json", body, {}}; };
    };
    fake.route(http::Method::Post, u"/rest/v1/rpc/empty"_s, answer({}, 200));
    fake.route(http::Method::Post, u"/rest/v1/rpc/garbage"_s, answer("{not json", 200));
    fake.route(http::Method::Post, u"/rest/v1/rpc/nothing"_s, answer({}, 204));
    fake.route(http::Method::Post, u"/rest/v1/rpc/number"_s, answer("42", 200));
    auto *tcp = new QTcpServer;
    ASSERT_TRUE(tcp->listen(QHostAddress::LocalHost, 0));
    const quint16 port = tcp->serverPort();
    fake.bind(tcp);
    QTemporaryDir dir;
    support::KvStore store(dir.filePath(u"store.json"_s));
    support::ClientConfig config;
    config.backendUrl = QUrl(u"http://127.0.0.1:%1"_s.arg(port));
    config.publishableKey = u"key"_s;
    backend::BackendClient client(config, &store);
    EXPECT_FALSE(runTask(client.rpc(u"empty"_s, {})).ok());
    EXPECT_FALSE(runTask(client.rpc(u"garbage"_s, {})).ok());
    EXPECT_TRUE(runTask(client.rpc(u"nothing"_s, {})).ok());
    const backend::Reply number = runTask(client.rpc(u"number"_s, {}));
    ASSERT_TRUE(number.ok());
    EXPECT_EQ(number.data.toInt(), 42);
}
