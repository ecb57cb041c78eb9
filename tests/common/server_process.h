#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QUrl>

#include <gtest/gtest.h>

namespace corvel::test {

// A real corvel-server, started on a free loopback port against the test database.
// What the suites start servers with: accounts usable at sign-up (unless told otherwise) and
// rate limits far out of the way. Callers add what their case needs.
inline QProcessEnvironment testServerEnv(bool autoConfirm = true) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CORVEL_AUTO_CONFIRM"), autoConfirm ? QStringLiteral("true") : QStringLiteral("false"));
    env.insert(QStringLiteral("CORVEL_SIGN_UP_LIMIT"), QStringLiteral("100000"));
    env.insert(QStringLiteral("CORVEL_SIGN_IN_LIMIT"), QStringLiteral("100000"));
    return env;
}

class ServerProcess {
public:
    // Database address of the test cluster, set by scripts/test.sh.
    static QString databaseUrl() { return qEnvironmentVariable("CORVEL_TEST_DATABASE_URL"); }

    static quint16 freePort() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    explicit ServerProcess(QStringList extraArgs = {}, QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                           quint16 fixedPort = 0) {
        port = fixedPort ? fixedPort : freePort();
        env.insert(QStringLiteral("CORVEL_JWT_SECRET"), QString::fromLatin1(jwtSecret));
        env.insert(QStringLiteral("CORVEL_PUBLISHABLE_KEY"), QString::fromLatin1(publishableKey));
        if (!env.contains(QStringLiteral("CORVEL_DATABASE_URL"))) env.insert(QStringLiteral("CORVEL_DATABASE_URL"), databaseUrl());
        dataDir = QStringLiteral(CORVEL_BINARY_DIR "/test-data/server-%1").arg(port);
        if (!env.contains(QStringLiteral("CORVEL_DATA_DIR"))) env.insert(QStringLiteral("CORVEL_DATA_DIR"), dataDir);
        else dataDir = env.value(QStringLiteral("CORVEL_DATA_DIR"));
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(CORVEL_BINARY_DIR "/server/corvel-server"));
        process.setArguments(QStringList{QStringLiteral("--port"), QString::number(port)} + extraArgs);
        process.start();
    }

    ~ServerProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Waits for the "listening" line; false if the server exited or never said it.
    bool waitReady(int ms = 10000) {
        QByteArray seen;
        while (!seen.contains("listening on")) {
            if (!process.waitForReadyRead(ms)) return false;
            seen += process.readAllStandardOutput();
        }
        return true;
    }

    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)); }

    static constexpr char jwtSecret[] = "test-secret-test-secret-test-secret-0123";
    static constexpr char publishableKey[] = "sb_publishable_test0000000000000000000000000000";
    quint16 port = 0;
    QString dataDir;
    QProcess process;
};

// A test suite sharing one corvel-server on the test database; `Suite` gives each suite its own.
template <class Suite>
class ServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(ServerProcess::databaseUrl().isEmpty()) << "run through scripts/test.sh";
        server = new ServerProcess({}, testServerEnv());
        ASSERT_TRUE(server->waitReady());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline ServerProcess *server = nullptr;
};

} // namespace corvel::test
