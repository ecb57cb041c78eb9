// The database pool against a real PostgreSQL: a statement that gets no answer in time must
// not leave its connection busy for the next request.
#include "db/db_pool.h"

#include "common/run_task.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::StringLiterals;
using namespace corvel::server::db;

namespace {

QString databaseUrl() { return qEnvironmentVariable("CORVEL_TEST_DATABASE_URL"); }

// Runs one slow statement and then ordinary ones on the same pool. With a single connection, each
// later statement can only run if the slow one gave the connection back. The last query counts
// sessions of this database left idle in a transaction.
QCoro::Task<std::vector<QueryResult>> slowThenOrdinary(Pool *pool) {
    std::vector<QueryResult> out;
    out.push_back(co_await pool->run(u"select pg_sleep(1)"_s));
    Caller anon;
    // Each of the three runAs calls with a default Caller must report the role anon, all on the
    // one connection.
    for (int i = 0; i < 3; ++i) out.push_back(co_await pool->runAs(anon, u"select current_setting('role'), 1"_s));
    out.push_back(co_await pool->run(u"select count(*) from pg_stat_activity where state like 'idle in transaction%' and datname = current_database()"_s));
    co_return out;
}

QCoro::Task<QueryResult> cancelled(Pool *pool) {
    Caller anon;
    co_return co_await pool->runAs(anon, u"select pg_sleep(2)"_s);
}

} // namespace

TEST(DbPool, AStatementWithoutAnAnswerGivesUpItsConnection) {
    if (databaseUrl().isEmpty()) GTEST_SKIP() << "CORVEL_TEST_DATABASE_URL is not set";
    Pool pool(databaseUrl(), 1); // one connection: the next statements need it back, usable
    // The 200 ms answer timeout is shorter than the 1 s pg_sleep, so results[0] is the pool's own
    // timeout error rather than a database answer.
    pool.setAnswerTimeout(std::chrono::milliseconds(200));
    const std::vector<QueryResult> results = corvel::test::runTask(slowThenOrdinary(&pool));
    EXPECT_EQ(results[0].error, u"timed out waiting for the database");
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(results[i].ok()) << results[i].error.toStdString();
        EXPECT_EQ(results[i].value(0, 0), u"anon");
    }
    // Zero idle-in-transaction sessions shows that the timed-out statement did not leave its
    // transaction open.
    EXPECT_EQ(results[4].value(0, 0), u"0") << "no transaction left open";
}

TEST(DbPool, TheStatementTimeoutCancelsAndTheConnectionServesOn) {
    if (databaseUrl().isEmpty()) GTEST_SKIP() << "CORVEL_TEST_DATABASE_URL is not set";
    Pool pool(databaseUrl(), 1);
    // Here the 200 ms limit is a statement timeout, so pg_sleep(2) ends with SQL state 57014.
    // slowThenOrdinary's pg_sleep(1) then gets the same state, and its three runAs statements must
    // still succeed on the same connection.
    pool.setStatementTimeout(std::chrono::milliseconds(200));
    const QueryResult slow = corvel::test::runTask(cancelled(&pool));
    EXPECT_EQ(slow.sqlState, u"57014");
    const std::vector<QueryResult> after = corvel::test::runTask(slowThenOrdinary(&pool));
    EXPECT_EQ(after[0].sqlState, u"57014");
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(after[i].ok()) << after[i].error.toStdString();
}
