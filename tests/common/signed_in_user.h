#pragma once

#include "common/run_task.h"
#include "common/server_process.h"
#include "common/test_core.h"
#include "common/wait_until.h"

#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace corvel::test {

// Runs SQL as the database owner, for what clients may not do (rows with chosen times,
// injected failures); its output.
inline QString runSql(const QString &statement) {
    QProcess psql;
    psql.start(QStringLiteral("psql"), {ServerProcess::databaseUrl(), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                                        QStringLiteral("-qAtc"), statement});
    psql.waitForFinished(60000);
    EXPECT_EQ(psql.exitCode(), 0) << psql.readAllStandardError().toStdString();
    return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
}

// A signed-up account with its profile (made by the session at sign-in) and a nickname,
// signed in on a core of its own.
struct SignedInUser {
    SignedInUser(const ServerProcess &server, const QString &nickname) : core(TestCore::configFor(server)) {
        const QString email = QStringLiteral("user-%1@corvel.test").arg(QRandomGenerator::global()->generate64());
        EXPECT_TRUE(runTask(core.auth.signUpWithEmail({QStringLiteral("Ada"), QStringLiteral("L"), email, QStringLiteral("secret-pass-1"), {}})).ok);
        EXPECT_TRUE(waitUntil([&] { return core.session.state().userData.has_value(); }));
        uid = core.session.uid();
        auto q = backend::Query::from(QStringLiteral("profiles"));
        q.update(QJsonObject{{QStringLiteral("nickname"), nickname}}).eq(QStringLiteral("id"), uid);
        EXPECT_TRUE(runTask(core.client.execute(q)).ok());
    }
    TestCore core;
    QString uid;
};

} // namespace corvel::test
