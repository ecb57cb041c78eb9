#pragma once

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QNetworkReply;
class QWebSocket;

namespace corvel::relay {

// The relay's client: Socket.IO (revision 5) on the namespace "/" over Engine.IO (revision 4),
// websocket first and HTTP long-polling when a websocket cannot be opened. Nothing connects
// until open(); from then on it stays connected for its whole life: every loss (network, dead
// heartbeat, the server's DISCONNECT or close, a refused CONNECT) is followed by a new
// connection after a backoff, and every connection sends a freshly asked token.
class RelayClient : public QObject {
    Q_OBJECT
public:
    // The current access token; empty when signed out. Asked again for every connection.
    using TokenSource = std::function<QCoro::Task<QString>()>;
    using Handler = std::function<void(const QJsonArray &args)>;
    // Answers a server's event that asked for an acknowledgement; only the first call counts.
    using Reply = std::function<void(const QJsonArray &args)>;
    using AckHandler = std::function<void(const QJsonArray &args, const Reply &reply)>;

    // `url`: the relay's address; an empty path or "/" means "/socket.io/".
    RelayClient(QUrl url, TokenSource tokenSource, QObject *parent = nullptr);
    ~RelayClient() override;

    // Starts connecting; later calls do nothing.
    void open();
    // The signed-in account changed: a new connection at once with the current token (when
    // opened). What was buffered for the previous account is dropped.
    void reconnect();

    // Sends an event; while not connected it waits in a buffer and goes out, in order, right
    // after the next connection is made.
    void emit(const QString &event, const QJsonArray &args);
    // Sends an event asking for an acknowledgement: the server's answer, or nothing when
    // `timeout` passes first (counted from the call, buffering included) or the connection it
    // went out on is lost before the answer came.
    QCoro::Task<std::optional<QJsonArray>> emitWithAck(QString event, QJsonArray args, std::chrono::milliseconds timeout);

    // Handlers run in the order they were added. Handles are shared by on, onWithAck and
    // onConnect; a handler removed during a dispatch does not run when its turn would come,
    // one added during it waits for the next.
    int on(const QString &event, Handler handler);
    // Like on(), for events the server sends with an acknowledgement to be answered.
    int onWithAck(const QString &event, AckHandler handler);
    // Runs after every successful connection, reconnections included.
    int onConnect(std::function<void()> handler);
    void off(int handle);
    void off(const QString &event);

    bool isConnected() const { return m_phase == Phase::Connected; }
    // The Socket.IO id of the current connection; empty while not connected.
    QString socketId() const { return m_socketId; }

Q_SIGNALS:
    void connected();
    void disconnected();
    // The server refused the CONNECT (its message); a new attempt follows after a backoff.
    void connectError(const QString &message);

private:
    enum class Phase { Idle, Opening, Joining, Connected, Waiting };
    enum class Transport { WebSocket, Polling };

    struct Listener {
        QString event;
        Handler handler;
        AckHandler ackHandler;
    };
    struct Outgoing {
        QString packet; // a Socket.IO packet
        qint64 ackId = -1;
    };
    struct AckWait;

    void startAttempt(Transport transport);
    void openWebSocket();
    void openPolling();
    void poll();
    void flushPosts();
    void transportFailed(quint64 epoch);
    // Ends the current connection; a new one follows after a backoff.
    void dropConnection(bool deliberate);
    void teardown(bool deliberate);
    void scheduleReconnect();

    void onEnginePacket(const QString &packet);
    void onEngineOpen(QStringView json);
    void onSocketPacket(QStringView packet);
    void onJoined(const QString &sid);
    QCoro::Task<> sendConnect(quint64 epoch);
    void dispatch(const QString &event, const QJsonArray &args, std::optional<qint64> ackId);

    void writeEngine(const QString &packet);
    void send(Outgoing out);
    void settleAck(qint64 id, std::optional<QJsonArray> value);

    QUrl m_url;
    TokenSource m_tokenSource;
    bool m_opened = false;
    Phase m_phase = Phase::Idle;
    Transport m_transport = Transport::WebSocket;
    quint64 m_epoch = 0; // one per connection attempt: callbacks of an earlier one do nothing

    QWebSocket *m_socket = nullptr;
    QNetworkAccessManager m_http;
    QNetworkReply *m_poll = nullptr;
    QNetworkReply *m_post = nullptr;
    QStringList m_postQueue;
    quint64 m_requests = 0;

    QString m_engineId;
    QString m_socketId;
    qint64 m_maxPayload = 0;
    std::chrono::milliseconds m_deadAfter{0};
    QTimer m_openTimer;  // an attempt that never gets the server's open packet
    QTimer m_pingTimer;  // a connection the server stopped pinging
    QTimer m_reconnect;
    int m_attempts = 0;
    QElapsedTimer m_connectedFor;

    int m_nextHandle = 1;
    std::map<int, Listener> m_listeners;
    std::map<int, std::function<void()>> m_connectHandlers;

    std::deque<Outgoing> m_buffer;
    qint64 m_nextAckId = 0;
    std::map<qint64, std::shared_ptr<AckWait>> m_acks;
};

} // namespace corvel::relay
