/*
 * Runs the built corvel-server as a child process through ServerProcess and talks to it over HTTP.
 * It checks the health routes, the 404 body for an unknown route, request logging only at debug
 * level, a 503 health answer when the database cannot be reached, and exit code 2 for bad or
 * missing settings. The get coroutine issues one request and turns the reply into a status and a
 * JSON object, and runTask drives it to completion from the synchronous test body. Shutdown is
 * checked by sending SIGTERM and reading standard error once the process has finished.
 */
#include "common/run_task.h"
#include "common/server_process.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

using namespace Qt::StringLiterals;
using corvel::test::ServerProcess;

namespace {

// status stays 0 and body stays empty when there is no HTTP answer. A missing status attribute
// converts to 0, and a body that is not JSON gives an empty object.
struct HttpAnswer {
    int status = 0;
    QJsonObject body;
};

QCoro::Task<HttpAnswer> get(QUrl url) {
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    // A 10 s transfer timeout keeps a hung server from stalling the test indefinitely.
    request.setTransferTimeout(10000);
    auto *reply = co_await nam.get(request);
    HttpAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      QJsonDocument::fromJson(reply->readAll()).object()};
    // The caller owns the reply, so it is scheduled for deletion once its data has been read.
    reply->deleteLater();
    co_return answer;
}

} // namespace

TEST(Server, HealthCheckLogsAndStopsCleanlyOnSigterm) {
    ASSERT_FALSE(ServerProcess::databaseUrl().isEmpty()) << "run through scripts/test.sh (needs the test database)";
    ServerProcess server({u"--log-level"_s, u"debug"_s});
    // If the server never becomes ready, its standard error is shown with the failure.
    ASSERT_TRUE(server.waitReady()) << server.process.readAllStandardError().constData();

    // Both the root health route and the auth health route must answer 200 with status ok.
    for (const QString &path : {u"/health"_s, u"/auth/v1/health"_s}) {
        const HttpAnswer health = corvel::test::runTask(get(server.url(path)));
        EXPECT_EQ(health.status, 200) << path.toStdString();
        EXPECT_EQ(health.body.value(u"status").toString(), u"ok");
    }
    const HttpAnswer missing = corvel::test::runTask(get(server.url(u"/no/such/route"_s)));
    EXPECT_EQ(missing.status, 404);
    // The 404 body names the requested path in its message.
    EXPECT_TRUE(missing.body.value(u"message").toString().contains(u"/no/such/route"));

    ::kill(pid_t(server.process.processId()), SIGTERM);
    ASSERT_TRUE(server.process.waitForFinished(10000));
    EXPECT_EQ(server.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.process.exitCode(), 0);
    // The log is read only after the process has exited, so it holds every line written before
    // shutdown: the debug request lines and the shutdown notice.
    const QString log = QString::fromUtf8(server.process.readAllStandardError());
    EXPECT_TRUE(log.contains(u"debug GET /health 200"_s)) << log.toStdString();
    EXPECT_TRUE(log.contains(u"debug GET /no/such/route 404"_s)) << log.toStdString();
    EXPECT_TRUE(log.contains(u"shutting down"_s)) << log.toStdString();
}

TEST(Server, RequestLinesOnlyAtDebugLevel) {
    ServerProcess server;
    ASSERT_TRUE(server.waitReady());
    corvel::test::runTask(get(server.url(u"/health"_s)));
    ::kill(pid_t(server.process.processId()), SIGTERM);
    ASSERT_TRUE(server.process.waitForFinished(10000));
    // Started without --log-level debug, the server must log no request line, even though a
    // request was served.
    EXPECT_FALSE(server.process.readAllStandardError().contains("GET /health"));
}

TEST(Server, HealthReportsAnUnreachableDatabase) {
    auto env = QProcessEnvironment::systemEnvironment();
    // The database URL points at a port that ServerProcess::freePort reports as free, with a
    // 2-second connect timeout. So the server starts but cannot reach a database.
    env.insert(u"CORVEL_DATABASE_URL"_s,
               u"postgresql://nobody@127.0.0.1:%1/none?connect_timeout=2"_s.arg(ServerProcess::freePort()));
    ServerProcess server({}, env);
    ASSERT_TRUE(server.waitReady());
    const HttpAnswer health = corvel::test::runTask(get(server.url(u"/health"_s)));
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body.value(u"status").toString(), u"unavailable");
    // Besides the 503 and unavailable, the database field must carry some description of the
    // failure.
    EXPECT_FALSE(health.body.value(u"database").toString().isEmpty());
}

TEST(Server, RefusesToStartWithoutItsSecretOrWithBadSettings) {
    // Each bad setting must make the server exit with code 2 and print the matching error on
    // standard error, without any request being sent.
    const struct { QStringList args; const char *error; } cases[] = {
        {{u"--jwt-secret"_s, u"short"_s}, "jwt-secret must be at least 32 characters"},
        {{u"--address"_s, u"not-an-ip"_s}, "setting address is not an IP address"},
        {{u"--log-level"_s, u"loud"_s}, "setting log-level must be info or debug"},
        {{u"--config"_s, u"/nonexistent/corvel.conf"_s}, "cannot read config file /nonexistent/corvel.conf"},
        {{u"--bogus"_s}, "unknown argument --bogus"},
    };
    for (const auto &c : cases) {
        ServerProcess server(c.args);
        ASSERT_TRUE(server.process.waitForFinished(10000));
        EXPECT_EQ(server.process.exitCode(), 2);
        const QByteArray err = server.process.readAllStandardError();
        EXPECT_TRUE(err.contains(c.error)) << err.constData();
    }
    // The server is started directly from the build directory, with the secret removed from the
    // environment and a publishable key and database URL supplied, so the missing secret is what
    // it must report.
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(u"CORVEL_JWT_SECRET"_s);
    env.insert(u"CORVEL_PUBLISHABLE_KEY"_s, u"k"_s);
    QProcess bare;
    bare.setProcessEnvironment(env);
    bare.start(QStringLiteral(CORVEL_BINARY_DIR "/server/corvel-server"), {u"--database-url"_s, u"postgresql:///x"_s});
    ASSERT_TRUE(bare.waitForFinished(10000));
    EXPECT_EQ(bare.exitCode(), 2);
    EXPECT_TRUE(bare.readAllStandardError().contains("setting jwt-secret is missing"));
}
