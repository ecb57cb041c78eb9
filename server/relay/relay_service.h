#pragma once

#include "db/db_connection.h"
#include "db/db_pool.h"
#include "http/http_server.h"
#include "server_settings.h"
#include "support/support_waitlist.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWebSocket>

#include <deque>
#include <memory>

namespace corvel::server::relay {

// One Engine.IO connection and the Socket.IO socket on it (namespace "/" only).
class Session : public QObject {
    Q_OBJECT
public:
    // Waiting polls resume through `service`'s event loop, even if this session is gone by then.
    explicit Session(QObject *service) : polls(service) {}
    QString sid;                    // the engine's id (polling requests and upgrades name it)
    bool webSocket = false;         // the transport in use; long-polling until upgraded
    QPointer<QWebSocket> socket;    // the transport's socket, or the one being probed
    QStringList outbox;             // packets waiting for the next poll
    qsizetype outboxBytes = 0;
    bool pollWaiting = false;
    support::WaitList<bool> polls;  // the waiting poll; released when packets arrive or the session ends
    bool closed = false;
    QTimer pingTimer, pongTimer;

    // Socket.IO
    QString socketId;               // empty until connected
    db::Caller caller;
    QString userId, nickName;
    QSet<QString> chats;            // conversation ids whose typing reaches this socket
    QSet<QString> watching;         // server ids whose voice state reaches this socket
    QString voiceServer, voiceChannel;
    quint64 voiceJoin = 0;          // when it joined, in the service's join count
    struct Pending {
        QString event;
        QJsonArray args;
        std::optional<qint64> ack;
    };
    std::deque<Pending> events;     // handled one at a time, in order
    bool handling = false;
    bool connecting = false;        // a CONNECT is being checked; others wait for its answer
    qint64 typingWindow = 0;        // typing is relayed at most kTypingPerSecond times a second
    int typingCount = 0;

    void wake() {
        if (pollWaiting) polls.release(true);
    }
};

// The relay at "/socket.io/": Socket.IO over Engine.IO (websocket and long-polling, with upgrade)
// for typing, voice-channel occupancy and call signalling. Identity comes from the access token
// in the connection's auth data. Several processes on one database form one relay: occupancy
// lives in corvel_relay.voice, and events for sockets elsewhere travel by NOTIFY.
class RelayService : public QObject {
    Q_OBJECT
public:
    RelayService(const ServerConfig &config, db::Pool &pool, QObject *parent = nullptr);
    ~RelayService() override;

    void attach(http::HttpServer &server);
    // Registers this process and starts listening; empty on success, else the reason.
    QCoro::Task<QString> start();

private:
    // Engine.IO
    QCoro::Task<http::Response> poll(http::Request request);
    QCoro::Task<http::Response> post(http::Request request);
    void acceptSocket(QWebSocket *socket);
    Session *open(bool webSocket);
    void sendEngine(Session *s, QString packet);
    void onEnginePacket(Session *s, const QString &packet);
    void closeSession(Session *s, const QString &reason);

    // Socket.IO
    QCoro::Task<> connectSocket(QPointer<Session> s, QJsonValue auth);
    void emitTo(Session *s, const QString &event, const QJsonArray &args);
    void ack(Session *s, std::optional<qint64> id, const QJsonArray &args);
    QCoro::Task<> pump(QPointer<Session> s);
    QCoro::Task<> handle(QPointer<Session> s, Session::Pending event);
    void typing(Session *s, const QJsonArray &args);
    QCoro::Task<> leaveVoice(QPointer<Session> s, QString socketId, QString serverId, QString channelId);
    QCoro::Task<> sendState(QString serverId, bool toOthers = true);

    // Between processes
    void deliver(const QJsonObject &message);
    void broadcast(QJsonObject message);
    QCoro::Task<> beat();
    QCoro::Task<> revalidate();
    QCoro::Task<> sendQueued();
    QCoro::Task<> receiveQueued();
    QCoro::Task<> onNotified(QString payload);
    QCoro::Task<> reconnect();
    void follow();

    const ServerConfig &m_config;
    db::Pool &m_pool;
    QString m_node;
    std::unique_ptr<db::Connection> m_listener;
    QHash<QString, Session *> m_sessions; // by engine id
    QHash<QString, Session *> m_sockets;  // by Socket.IO id
    QHash<QString, QSet<Session *>> m_chatRooms, m_watchers, m_voiceRooms; // local members
    // Messages between processes keep their order: sent one after another, and received ones
    // handled one after another (one that must be fetched holds back those behind it).
    std::deque<QString> m_outgoing, m_incoming;
    bool m_sending = false, m_receiving = false;
    QHash<QString, bool> m_stateRuns;
    quint64 m_joins = 0; // servers whose state is being read → read again after
    bool m_peers = true; // other processes may be alive: events go out by NOTIFY too (until a beat says none are)
    QTimer m_heartbeat;
};

} // namespace corvel::server::relay
