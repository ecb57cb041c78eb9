/*
 * Hands out a bounded set of database connections as leases. acquire reuses an idle connection,
 * opens a new one while fewer than the pool size are open, or else queues a Wait until giveBack
 * hands one over or the deadline passes. Each Lease returns its connection through giveBack when
 * it is destroyed or overwritten. giveBack passes the connection straight to the oldest waiter, or
 * parks it as idle; a closed connection is dropped instead, and the waiter is told to retry. run,
 * runAs and checkAs all go through acquire, and the last two wrap the statement in a transaction
 * that carries the caller's role and claims.
 */
#include "db/db_pool.h"

#include <QJsonDocument>
#include <QTimer>

#include <coroutine>

using namespace Qt::StringLiterals;

namespace corvel::server::db {

// Whatever this lease already holds goes back before it takes over the other's, so overwriting a
// lease never strands a connection; the moved-from lease is left empty, so its destructor gives
// nothing back.
Lease &Lease::operator=(Lease &&other) noexcept {
    if (this != &other) {
        if (m_pool && m_conn) m_pool->giveBack(m_conn);
        m_pool = std::exchange(other.m_pool, nullptr);
        m_conn = std::exchange(other.m_conn, nullptr);
    }
    return *this;
}

Lease::~Lease() {
    if (m_pool && m_conn) m_pool->giveBack(m_conn);
}

// Suspends a request until a connection is handed to it or its time runs out. Resumption is
// always posted through the event loop, never run inside the code that gives a connection back.
class Pool::Wait {
public:
    // Granted carries a connection; Retry means a broken connection freed a slot, so acquire loops
    // and may open a new one; TimedOut makes acquire return an empty lease.
    enum class Outcome { Granted, Retry, TimedOut };

    Wait(Pool *pool, std::chrono::milliseconds timeout) : m_pool(pool), m_timeout(timeout) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        m_handle = handle;
        m_pool->m_waiters.append(this);
        m_timer = new QTimer(m_pool);
        m_timer->setSingleShot(true);
        // The waiter leaves the queue before it finishes, so giveBack can never hand a connection
        // to a request that has already timed out.
        QObject::connect(m_timer, &QTimer::timeout, m_pool, [this] {
            m_pool->m_waiters.removeOne(this);
            finish(Outcome::TimedOut, nullptr);
        });
        m_timer->start(m_timeout);
    }
    std::pair<Outcome, Connection *> await_resume() const { return {m_outcome, m_granted}; }

    void finish(Outcome outcome, Connection *granted) {
        m_outcome = outcome;
        m_granted = granted;
        m_timer->stop();
        m_timer->deleteLater();
        // Resumption is posted rather than run directly, so giveBack (often called from a Lease
        // destructor) returns before the waiting coroutine continues.
        QTimer::singleShot(0, m_pool, [handle = m_handle] { handle.resume(); });
    }

private:
    Pool *m_pool;
    std::chrono::milliseconds m_timeout;
    std::coroutine_handle<> m_handle;
    QTimer *m_timer = nullptr;
    Outcome m_outcome = Outcome::TimedOut;
    Connection *m_granted = nullptr;
};

Pool::Pool(QString conninfo, int size, QObject *parent) : QObject(parent), m_conninfo(std::move(conninfo)), m_size(size) {}

void Pool::giveBack(Connection *conn) {
    if (!conn->isOpen()) {
        --m_open; // broken: the next in line opens a new one
        conn->deleteLater();
        // No connection is handed over, but the decrement frees a slot, so the first waiter can
        // open a fresh one in acquire.
        if (!m_waiters.isEmpty()) m_waiters.takeFirst()->finish(Wait::Outcome::Retry, nullptr);
        return;
    }
    if (!m_waiters.isEmpty()) m_waiters.takeFirst()->finish(Wait::Outcome::Granted, conn);
    else m_idle.append(conn);
}

QCoro::Task<Lease> Pool::acquire(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // takeLast reuses the connection returned most recently.
        if (!m_idle.isEmpty()) co_return Lease(this, m_idle.takeLast());
        if (m_open < m_size) {
            // The slot is counted before the co_await, so other acquires that run while this one
            // opens cannot exceed m_size; every failure path lowers the count again.
            ++m_open;
            auto *conn = new Connection(this);
            QString error = co_await conn->open(m_conninfo);
            conn->setTimeout(m_answerTimeout);
            // set_config with false lasts for the whole session. With setStatementTimeout(2s), the
            // server cancels at '2000' ms while the connection itself waits up to 7000 ms for an
            // answer.
            if (error.isEmpty() && m_statementTimeout.count() > 0) {
                const QueryResult set = co_await conn->query(u"select set_config('statement_timeout', $1, false)"_s,
                                                             db::params(QString::number(m_statementTimeout.count())));
                error = set.error;
            }
            for (const auto &[name, value] : std::as_const(m_sessionSettings)) {
                if (!error.isEmpty()) break;
                const QueryResult set = co_await conn->query(u"select set_config($1, $2, false)"_s, db::params(name, value));
                error = set.error;
            }
            if (error.isEmpty()) co_return Lease(this, conn);
            --m_open;
            conn->deleteLater();
            qWarning("database connection failed: %s", qPrintable(error));
            // A failed open ends this request with an empty lease right away; it does not fall
            // back to waiting.
            co_return Lease();
        }
        // The remaining time is recomputed on every pass, so Retry rounds share the original
        // deadline: with 10 s and a Retry after 4 s, the next wait gets about 6 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return Lease();
        const auto [outcome, conn] = co_await Wait(this, left);
        if (outcome == Wait::Outcome::Granted) co_return Lease(this, conn);
        if (outcome == Wait::Outcome::TimedOut) co_return Lease();
    }
}

QCoro::Task<QueryResult> Pool::run(QString sql, QStringList params) {
    Lease lease = co_await acquire();
    if (!lease) {
        QueryResult failed;
        failed.error = u"database unavailable"_s;
        co_return failed;
    }
    // The lease lives until the coroutine returns, so the connection goes back only after the
    // answer has arrived.
    co_return co_await lease->query(std::move(sql), std::move(params));
}

// Runs `prelude` with the server's rights, then the statement as the caller, in one
// transaction that ends with `finish` ("commit" or "rollback"); any failure rolls back.
QCoro::Task<QueryResult> Pool::inTransaction(Caller caller, QList<std::pair<QString, QStringList>> prelude, QString sql,
                                             QStringList params, QString finish) {
    Lease lease = co_await acquire();
    QueryResult failed;
    if (!lease) {
        failed.error = u"database unavailable"_s;
        co_return failed;
    }
    QueryResult begin = co_await lease->query(u"begin"_s);
    if (!begin.ok()) co_return begin;
    // The caller's role and claims last only as long as the transaction.
    // (A braced list inside co_await trips g++ 12, hence the named list.)
    QStringList setupParams;
    setupParams << caller.role << QString::fromUtf8(QJsonDocument(caller.claims).toJson(QJsonDocument::Compact));
    // The third argument true makes both settings local to the transaction, and they are appended
    // after the caller's prelude, so the prelude runs without them and only the final statement
    // runs as the caller.
    prelude.append({u"select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)"_s, setupParams});
    prelude.append({std::move(sql), std::move(params)});
    QueryResult result;
    for (auto &[statement, statementParams] : prelude) {
        result = co_await lease->query(std::move(statement), std::move(statementParams));
        if (!result.ok()) {
            // The rollback's own outcome is ignored; the statement's error is what the caller
            // sees.
            co_await lease->query(u"rollback"_s);
            co_return result;
        }
    }
    QueryResult end = co_await lease->query(std::move(finish));
    if (!end.ok()) co_return end;
    // The last statement's rows are returned, unless finishing the transaction failed.
    co_return result;
}

QCoro::Task<QueryResult> Pool::checkAs(Caller caller, QList<std::pair<QString, QStringList>> prelude, QString sql,
                                       QStringList params) {
    return inTransaction(std::move(caller), std::move(prelude), std::move(sql), std::move(params), u"rollback"_s);
}

QCoro::Task<QueryResult> Pool::runAs(Caller caller, QString sql, QStringList params) {
    return inTransaction(std::move(caller), {}, std::move(sql), std::move(params), u"commit"_s);
}

} // namespace corvel::server::db
