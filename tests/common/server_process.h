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

} // namespace corvel::test
