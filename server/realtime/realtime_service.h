#pragma once

#include "db/db_pool.h"
#include "realtime/realtime_protocol.h"
#include "http/http_server.h"
#include "rest/rest_schema.h"
#include "server_settings.h"

#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <map>
#include <optional>

namespace corvel::server::realtime {

struct Channel {
    QString topic;
    QString joinRef;
    db::Caller caller;
    QList<Binding> bindings;
};

struct Client {
    quint64 id = 0; // never reused, unlike the object's address
    QPointer<QWebSocket> socket;
    bool arrays = true; // protocol 2.0.0 sends [join_ref, ref, topic, event, payload]
    QHash<QString, Channel> channels;
};

// The live-change endpoint /realtime/v1/websocket (Phoenix channel protocol). Row changes are
// captured by triggers into corvel_realtime.changes and signalled by NOTIFY; each one is sent
// to the subscribers whose listener matches and who may read the row.
class RealtimeService : public QObject {
    Q_OBJECT
public:
    RealtimeService(const ServerConfig &config, db::Pool &pool, rest::SchemaCache &schema, QObject *parent = nullptr);
    ~RealtimeService() override;

    void attach(http::HttpServer &server);
    // Attaches change capture and starts listening; empty on success, else the reason.
    QCoro::Task<QString> start();

private:
    void accept(QWebSocket *socket);
    void onMessage(Client *client, const QString &text);
    void send(Client *client, const QString &joinRef, const QString &ref, const QString &topic, const QString &event,
              const QJsonObject &payload);
    void reply(Client *client, const QString &joinRef, const QString &ref, const QString &topic, const QString &status,
               const QJsonObject &response);
    void join(Client *client, const QString &joinRef, const QString &ref, const QString &topic, const QJsonObject &payload);
    QCoro::Task<> drain();
    struct Change {
        QString table, op, committedAt, xid;
        QJsonObject newRow, oldRow;
    };
    struct Target {
        qsizetype change; // index into the changes
        quint64 client;
        QString topic;
        QString joinRef;
        QJsonArray ids;
        db::Caller caller;
    };
    // `changes` share table, operation and transaction (more than one only for deletions).
    QCoro::Task<> deliver(QList<Change> changes);
    QCoro::Task<> deliverTo(QList<Change> changes, QList<Target> targets, int attempt);
    // Per change, whether `caller` may read it; nothing when the check itself failed.
    QCoro::Task<std::optional<QList<bool>>> mayRead(db::Caller caller, const rest::Table *table, QList<Change> changes);
    QString deliveredRanges() const;
    QCoro::Task<> reconnect();
    void advanceHorizon(const QString &next, qint64 oldestOpen);
    static constexpr qsizetype kMaxRemembered = 20000;
    static constexpr int kCheckAttempts = 5;
    static constexpr std::chrono::milliseconds kRetryDelay{500};

    const ServerConfig &m_config;
    db::Pool &m_pool;
    rest::SchemaCache &m_schema;
    std::unique_ptr<db::Connection> m_listener;
    QList<Client *> m_clients;
    QHash<quint64, Client *> m_clientsById;
    quint64 m_nextClient = 1;
    int m_nextBinding = 1;
    // Changes of transactions older than the horizon are final; newer ones are delivered as
    // they become visible and remembered until the horizon passes them.
    QString m_horizon = QStringLiteral("0");
    QHash<qint64, QString> m_delivered; // change id → its transaction (xid8 as text)
    std::map<qint64, qint64> m_forgotten; // delivered id ranges (first → last) whose transactions no longer matter
    bool m_draining = false;
    bool m_pending = false;
    QTimer m_cleanup;
};

} // namespace corvel::server::realtime
