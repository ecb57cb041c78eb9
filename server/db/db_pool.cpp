#include "db/db_pool.h"

#include <QCoroSignal>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace corvel::server::db {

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

Pool::Pool(QString conninfo, int size, QObject *parent) : QObject(parent), m_conninfo(std::move(conninfo)), m_size(size) {}

void Pool::giveBack(Connection *conn) {
    if (conn->isOpen()) {
        m_idle.append(conn);
    } else {
        --m_open; // broken: a new one is opened on demand
        conn->deleteLater();
    }
    Q_EMIT released();
}

QCoro::Task<Lease> Pool::acquire(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!m_idle.isEmpty()) co_return Lease(this, m_idle.takeLast());
        if (m_open < m_size) {
            ++m_open;
            auto *conn = new Connection(this);
            const QString error = co_await conn->open(m_conninfo);
            if (error.isEmpty()) co_return Lease(this, conn);
            --m_open;
            conn->deleteLater();
            qWarning("database connection failed: %s", qPrintable(error));
            co_return Lease();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !(co_await qCoro(this, &Pool::released, left))) co_return Lease();
    }
}

QCoro::Task<QueryResult> Pool::run(QString sql, QStringList params) {
    Lease lease = co_await acquire();
    if (!lease) {
        QueryResult failed;
        failed.error = u"database unavailable"_s;
        co_return failed;
    }
    co_return co_await lease->query(std::move(sql), std::move(params));
}

QCoro::Task<QueryResult> Pool::runAs(Caller caller, QString sql, QStringList params) {
    Lease lease = co_await acquire();
    QueryResult failed;
    if (!lease) {
        failed.error = u"database unavailable"_s;
        co_return failed;
    }
    QueryResult begin = co_await lease->query(u"begin"_s);
    if (!begin.ok()) co_return begin;
    // (A braced list inside co_await trips g++ 12, hence the named list.)
    QStringList setupParams;
    setupParams << caller.role << QString::fromUtf8(QJsonDocument(caller.claims).toJson(QJsonDocument::Compact));
    QueryResult setup = co_await lease->query(
        u"select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)"_s, setupParams);
    if (!setup.ok()) {
        co_await lease->query(u"rollback"_s);
        co_return setup;
    }
    QueryResult result = co_await lease->query(std::move(sql), std::move(params));
    if (!result.ok()) {
        co_await lease->query(u"rollback"_s);
        co_return result;
    }
    QueryResult commit = co_await lease->query(u"commit"_s);
    if (!commit.ok()) co_return commit;
    co_return result;
}

} // namespace corvel::server::db
