#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QSocketNotifier;
struct pg_conn;
struct pg_result;

namespace corvel::server::db {

struct ResultDeleter { void operator()(pg_result *r) const; };
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

// The outcome of one statement: rows, or an error with PostgreSQL's SQLSTATE.
struct QueryResult {
    ResultPtr result;
    QString error;    // primary message; empty on success
    QString sqlState; // empty for failures outside the server (connection, timeout)
    QString detail;
    QString hint;
    bool ok() const { return error.isEmpty(); }
    int rows() const;
    bool isNull(int row, int column) const;
    QString value(int row, int column) const;
    QByteArray bytes(int row, int column) const;
    qint64 affected() const; // rows changed by INSERT/UPDATE/DELETE
};

// One PostgreSQL connection driven from the Qt event loop through libpq's asynchronous API.
class Connection : public QObject {
    Q_OBJECT
public:
    explicit Connection(QObject *parent = nullptr);
    ~Connection() override;

    // Connects; returns an empty string on success, else the reason.
    QCoro::Task<QString> open(QString conninfo, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Runs one parameterised statement (text parameters, $1 …).
    // A statement that gets no answer within `timeout` (default: timeout()) closes the
    // connection: libpq would still be busy with it, so it cannot serve another statement.
    QCoro::Task<QueryResult> query(QString sql, QStringList params = {},
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }
    bool isOpen() const;
    // Subscribes to a notification channel; notifications then arrive as notified() for as
    // long as the connection lives. Use a connection of its own for this.
    QCoro::Task<QString> listen(QString channel);

Q_SIGNALS:
    void notified(const QString &channel, const QString &payload);
    void lost();

private:
    QCoro::Task<bool> waitSocket(bool forWrite, std::chrono::milliseconds timeout);
    void close();

    void drainNotifications();

    pg_conn *m_conn = nullptr;
    std::chrono::milliseconds m_timeout{30000};
    QSocketNotifier *m_listener = nullptr;
};

// A new connection listening on `channel`, opened again and again with growing pauses until it
// works; nothing when `owner` went away meanwhile. For listeners whose connection was lost.
QCoro::Task<std::unique_ptr<Connection>> listenAgain(QString databaseUrl, QString channel, QPointer<QObject> owner);

} // namespace corvel::server::db
