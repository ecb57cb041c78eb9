#pragma once

#include "db/db_connection.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

#include <memory>

namespace corvel::server::db {

class Pool;

// A connection borrowed from the pool; goes back when the lease ends.
class Lease {
public:
    Lease() = default;
    Lease(Pool *pool, Connection *conn) : m_pool(pool), m_conn(conn) {}
    Lease(Lease &&other) noexcept { *this = std::move(other); }
    Lease &operator=(Lease &&other) noexcept;
    ~Lease();
    Connection *operator->() const { return m_conn; }
    Connection *get() const { return m_conn; }
    explicit operator bool() const { return m_conn != nullptr; }

private:
    Pool *m_pool = nullptr;
    Connection *m_conn = nullptr;
};

// Statement parameters. (A braced list inside a co_await expression trips g++ 12.)
template <typename... T> QStringList params(const T &...values) {
    QStringList list;
    (list.append(values), ...);
    return list;
}

// Who a statement runs as: a database role and the verified token claims that row-level
// security reads through auth.uid() / auth.jwt().
struct Caller {
    QString role = QStringLiteral("anon");
    QJsonObject claims;
};

// A fixed number of connections; requests wait for a free one.
class Pool : public QObject {
    Q_OBJECT
public:
    Pool(QString conninfo, int size, QObject *parent = nullptr);

    // PostgreSQL cancels statements that run longer; the connection stays usable.
    // Our own wait for an answer is longer; past it the connection is given up (see Connection).
    void setStatementTimeout(std::chrono::milliseconds timeout) {
        m_statementTimeout = timeout;
        m_answerTimeout = timeout + std::chrono::seconds(5);
    }
    void setAnswerTimeout(std::chrono::milliseconds timeout) { m_answerTimeout = timeout; }
    // A setting every connection carries for the rules to read (`current_setting(name)`).
    void setSessionSetting(const QString &name, const QString &value) { m_sessionSettings.append({name, value}); }

    QCoro::Task<Lease> acquire(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs one statement as the caller, in its own transaction; the role and claims are local
    // to that transaction.
    QCoro::Task<QueryResult> runAs(Caller caller, QString sql, QStringList params = {});
    // Runs `prelude` with the server's own rights, then one statement as the caller, in one
    // transaction that is always rolled back: for questions about rows that are gone.
    QCoro::Task<QueryResult> checkAs(Caller caller, QList<std::pair<QString, QStringList>> prelude, QString sql,
                                     QStringList params = {});
    // Runs one statement with the server's own rights.
    QCoro::Task<QueryResult> run(QString sql, QStringList params = {});

private:
    friend class Lease;
    class Wait;
    void giveBack(Connection *conn);
    QCoro::Task<QueryResult> inTransaction(Caller caller, QList<std::pair<QString, QStringList>> prelude, QString sql,
                                           QStringList params, QString finish);

    QString m_conninfo;
    QList<Connection *> m_idle;
    QList<Wait *> m_waiters; // first come, first served
    int m_size;
    int m_open = 0;
    std::chrono::milliseconds m_statementTimeout{0};
    std::chrono::milliseconds m_answerTimeout{30000};
    QList<std::pair<QString, QString>> m_sessionSettings;
};

} // namespace corvel::server::db
