/*
 * Wraps a libpq connection in Qt coroutines: open drives the non-blocking connect handshake, query
 * sends one parameterised statement and collects its results, and listen subscribes to a
 * notification channel. Every wait goes through waitSocket, which suspends on a socket notifier
 * until the socket is ready or the timeout passes. A QPointer guard is checked after suspensions
 * because the Connection may be deleted while a coroutine awaits. listenAgain repeats open and
 * listen with growing delays until both succeed or its owner is destroyed.
 */
#include "db/db_connection.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <libpq-fe.h>

using namespace Qt::StringLiterals;

namespace corvel::server::db {

// Lets a unique_ptr own a pg_result so it is released with PQclear when the QueryResult goes away.
void ResultDeleter::operator()(pg_result *r) const { PQclear(r); }

// Each accessor tolerates a missing result, so a failed query reads as zero rows, null strings and
// null cells.
int QueryResult::rows() const { return result ? PQntuples(result.get()) : 0; }

QString QueryResult::value(int row, int column) const {
    return result ? QString::fromUtf8(PQgetvalue(result.get(), row, column)) : QString();
}

QByteArray QueryResult::bytes(int row, int column) const {
    return result ? QByteArray(PQgetvalue(result.get(), row, column), PQgetlength(result.get(), row, column))
                  : QByteArray();
}

bool QueryResult::isNull(int row, int column) const { return !result || PQgetisnull(result.get(), row, column); }

// PQcmdTuples gives the count as text and an empty string for commands that report none, which
// converts to 0.
qint64 QueryResult::affected() const { return result ? QByteArray(PQcmdTuples(result.get())).toLongLong() : 0; }

Connection::Connection(QObject *parent) : QObject(parent) {}
Connection::~Connection() { close(); }

bool Connection::isOpen() const { return m_conn && PQstatus(m_conn) == CONNECTION_OK; }

// The notifier is deleted before PQfinish because it watches the socket that PQfinish closes.
void Connection::close() {
    delete m_listener;
    m_listener = nullptr;
    if (m_conn) PQfinish(m_conn);
    m_conn = nullptr;
}

QCoro::Task<QString> Connection::listen(QString channel) {
    QPointer<Connection> self(this);
    // Double quotes are stripped rather than escaped so the name stays one quoted identifier, e.g.
    // a"b listens on ab; channel is a by-value copy, so the caller's string is untouched.
    const QueryResult r = co_await query(u"listen \"%1\""_s.arg(channel.remove(u'"')));
    if (!self) co_return u"connection object destroyed"_s;
    if (!r.ok()) co_return r.error;
    delete m_listener;
    m_listener = new QSocketNotifier(PQsocket(m_conn), QSocketNotifier::Read, this);
    connect(m_listener, &QSocketNotifier::activated, this, &Connection::drainNotifications);
    drainNotifications(); // some may have arrived with the reply
    co_return QString();
}

void Connection::drainNotifications() {
    if (!m_conn) return;
    // On failure the notifier is dropped, so lost is emitted once and no further drains are
    // triggered.
    if (!PQconsumeInput(m_conn) || PQstatus(m_conn) != CONNECTION_OK) {
        delete m_listener;
        m_listener = nullptr;
        Q_EMIT lost();
        return;
    }
    while (PGnotify *n = PQnotifies(m_conn)) {
        const QString channel = QString::fromUtf8(n->relname), payload = QString::fromUtf8(n->extra);
        // Channel and payload are copied before PQfreemem releases the notification.
        PQfreemem(n);
        Q_EMIT notified(channel, payload);
    }
}

// Returns true if the socket became ready, false on timeout; the notifier lives only for this
// wait.
QCoro::Task<bool> Connection::waitSocket(bool forWrite, std::chrono::milliseconds timeout) {
    QSocketNotifier notifier(PQsocket(m_conn), forWrite ? QSocketNotifier::Write : QSocketNotifier::Read);
    notifier.setEnabled(true);
    const auto fired = co_await qCoro(&notifier, &QSocketNotifier::activated, timeout);
    co_return fired.has_value();
}

QCoro::Task<QString> Connection::open(QString conninfo, std::chrono::milliseconds timeout) {
    QPointer<Connection> self(this);
    close();
    m_conn = PQconnectStart(conninfo.toUtf8().constData());
    if (!m_conn) co_return u"out of memory"_s;
    if (PQstatus(m_conn) == CONNECTION_BAD) co_return QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
    // Starting as WRITING makes the first wait one for writability, as libpq expects before the
    // first PQconnectPoll.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            const QString reason = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
            close();
            co_return reason;
        }
        const bool ready = co_await waitSocket(state == PGRES_POLLING_WRITING, timeout);
        if (!self) co_return u"connection object destroyed"_s;
        if (!ready) {
            close();
            co_return u"timed out connecting to the database"_s;
        }
        state = PQconnectPoll(m_conn);
    }
    // Non-blocking mode lets query rely on PQflush returning 1 instead of blocking the event loop
    // while sending.
    PQsetnonblocking(m_conn, 1);
    // Times leave the server in UTC whatever the cluster's default.
    const QueryResult tz = co_await query(u"set timezone = 'UTC'"_s, {}, timeout);
    // An empty string means the connection is open and in UTC; otherwise it carries the failure of
    // the set statement.
    co_return tz.error;
}

QCoro::Task<QueryResult> Connection::query(QString sql, QStringList params, std::optional<std::chrono::milliseconds> wait) {
    QPointer<Connection> self(this);
    // The timeout applies to each socket wait separately, not to the whole statement.
    const std::chrono::milliseconds timeout = wait.value_or(m_timeout);
    QueryResult out;
    if (!isOpen()) {
        out.error = u"database connection is not open"_s;
        co_return out;
    }
    // libpq sends parameters as C strings: a NUL would silently cut the value short.
    for (const QString &p : std::as_const(params)) {
        if (p.contains(QChar(0))) {
            out.error = u"invalid byte sequence for encoding \"UTF8\": 0x00"_s;
            out.sqlState = u"22021"_s;
            co_return out;
        }
    }
    QList<QByteArray> storage;
    std::vector<const char *> values;
    // storage keeps the UTF-8 bytes alive until sending; a null QString becomes a null pointer,
    // which libpq sends as SQL NULL.
    for (const QString &p : params) storage.append(p.isNull() ? QByteArray() : p.toUtf8());
    for (qsizetype i = 0; i < params.size(); ++i) values.push_back(params[i].isNull() ? nullptr : storage[i].constData());
    if (!PQsendQueryParams(m_conn, sql.toUtf8().constData(), int(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0)) {
        out.error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        close();
        co_return out;
    }
    // PQflush returns 1 while output remains queued, so each round waits for writability.
    while (PQflush(m_conn) == 1) {
        if (!co_await waitSocket(true, timeout) || !self) {
            out.error = u"timed out sending to the database"_s;
            if (self) close();
            co_return out;
        }
    }
    for (;;) {
        if (!PQconsumeInput(m_conn)) {
            out.error = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
            close();
            co_return out;
        }
        // Drains every result available without blocking; a null PQgetResult means the statement
        // finished and out is returned.
        while (!PQisBusy(m_conn)) {
            PGresult *r = PQgetResult(m_conn);
            if (!r) co_return out;
            const auto status = PQresultStatus(r);
            if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
                out.error = QString::fromUtf8(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
                if (out.error.isEmpty()) out.error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
                out.sqlState = QString::fromUtf8(PQresultErrorField(r, PG_DIAG_SQLSTATE));
                out.detail = QString::fromUtf8(PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL));
                out.hint = QString::fromUtf8(PQresultErrorField(r, PG_DIAG_MESSAGE_HINT));
            }
            // Once an error is recorded, later non-error results are discarded, so out.result
            // holds the error result.
            if (!out.error.isEmpty() && status != PGRES_FATAL_ERROR && status != PGRES_NONFATAL_ERROR) {
                PQclear(r); // keep the error result, not what follows it
                continue;
            }
            out.result.reset(r); // the last result of the statement wins
        }
        // On timeout the connection is closed rather than left with a statement in flight.
        if (!co_await waitSocket(false, timeout) || !self) {
            out.error = u"timed out waiting for the database"_s;
            if (self) close();
            co_return out;
        }
    }
}

QCoro::Task<std::unique_ptr<Connection>> listenAgain(QString databaseUrl, QString channel, QPointer<QObject> owner) {
    for (int attempt = 0; owner; ++attempt) {
        QTimer delay;
        // Delays run 500, 1000, 2000, 4000, 8000 ms, then stay at the 10000 ms cap from the sixth
        // attempt on; a failed open or listen just tries again, and a destroyed owner yields an
        // empty pointer.
        delay.start(std::chrono::milliseconds(std::min(500 * (1 << std::min(attempt, 5)), 10000)));
        co_await delay;
        if (!owner) break;
        auto conn = std::make_unique<Connection>();
        const QString opened = co_await conn->open(databaseUrl);
        if (!owner) break;
        if (!opened.isEmpty()) continue;
        const QString listening = co_await conn->listen(channel);
        if (!owner) break;
        if (listening.isEmpty()) co_return conn;
    }
    co_return std::unique_ptr<Connection>();
}

} // namespace corvel::server::db
