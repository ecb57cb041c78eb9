/*
 * Tests loadServerConfig, which builds the server settings from command-line arguments and an
 * environment map and reports a refusal through the error string. Also tests the auth RateLimiter,
 * which counts calls per address within a time window and forgets addresses whose window has
 * passed.
 */
#include "auth/auth_service.h"
#include "server_settings.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using corvel::server::loadServerConfig;

TEST(ServerSettings, DefaultsToLoopbackAndTakesFlagsOverEnvironment) {
    const QHash<QString, QString> env = {{u"CORVEL_DATABASE_URL"_s, u"postgresql:///corvel"_s},
                                         {u"CORVEL_JWT_SECRET"_s, QString(40, u'x')},
                                         {u"CORVEL_SERVER_PORT"_s, u"6000"_s},
                                         {u"CORVEL_PUBLISHABLE_KEY"_s, u"sb_publishable_x"_s}};
    QString error;
    // With no arguments, the address defaults to loopback and the port comes from
    // CORVEL_SERVER_PORT. The secret is 40 characters long.
    auto cfg = loadServerConfig({}, env, &error);
    ASSERT_TRUE(cfg) << error.toStdString();
    EXPECT_EQ(cfg->address, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(cfg->port, 6000);
    EXPECT_FALSE(cfg->debug);

    // Flags win over the environment, so --port=7000 replaces 6000. Both the --name=value form and
    // the --name value form are accepted.
    cfg = loadServerConfig({u"--port=7000"_s, u"--log-level"_s, u"debug"_s}, env, &error);
    ASSERT_TRUE(cfg) << error.toStdString();
    EXPECT_EQ(cfg->port, 7000);
    EXPECT_TRUE(cfg->debug);

    // 70000 is above 65535, the largest port number, so it is refused. The message names the
    // setting and quotes the raw value.
    EXPECT_FALSE(loadServerConfig({u"--port"_s, u"70000"_s}, env, &error));
    EXPECT_EQ(error, u"setting port must be a port number, got \"70000\"");
}

TEST(RateLimiter, CountsPerAddressAndForgetsQuietAddresses) {
    // Three calls are allowed per 60-second window. Times are in milliseconds, so 1000+61000 is 61
    // s after the first call and past its window.
    corvel::server::auth::RateLimiter limiter(3, std::chrono::seconds(60));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow(QStringLiteral("a"), 1000 + i));
    EXPECT_FALSE(limiter.allow(QStringLiteral("a"), 2000));
    EXPECT_TRUE(limiter.allow(QStringLiteral("a"), 1000 + 61000)); // the window moved on
    // A flood of one-time addresses is forgotten once their window has passed.
    for (int i = 0; i < 10000; ++i) limiter.allow(QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256), 5000);
    // 10000 distinct addresses are recorded at time 5000, so the limiter holds more than 10000
    // entries, counting the earlier a.
    EXPECT_GT(limiter.size(), 10000);
    // Calls from one more address after 66000, past the flood's 60 s window, must leave fewer than
    // 5 entries. So expired addresses are removed as later calls come in.
    for (int i = 0; i < 256; ++i) limiter.allow(QStringLiteral("late"), 5000 + 61000 + i);
    EXPECT_LT(limiter.size(), 5);
}
