/*
 * Runs the relay connection as a sequence of attempts, each with its own epoch, so callbacks left
 * over from an earlier attempt do nothing. An attempt opens a websocket first and switches to HTTP
 * long-polling when the websocket fails before the server's open packet. Packets from either
 * transport go through onEnginePacket, which answers pings and passes messages to onSocketPacket.
 * After the open packet the client sends a Socket.IO CONNECT carrying a token; onJoined then sends
 * the buffered emits and runs the connect handlers. Failures go through transportFailed and
 * dropConnection, which tear down, settle acks lost with the connection, and schedule a jittered
 * backoff; settleAck resumes emitWithAck's waiters through the event loop.
 */
#include "relay/relay_client.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebSocket>

#include <coroutine>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcRelay, "corvel.relay")

namespace corvel::relay {
namespace {

// Counted from startAttempt until the open packet arrives; expiry goes through transportFailed, so
// a websocket that hangs falls back to polling.
constexpr auto kOpenTimeout = std::chrono::seconds(10);
// Backoff bounds; kMaxDelayMs also serves in dropConnection as how long a connection must have
// held before the attempt count resets.
constexpr int kMinDelayMs = 500;
constexpr int kMaxDelayMs = 5000;
// Incoming bounds: one packet as large as the server accepts from us (its default
// maxPayload), and a polling answer may carry a batch of them.
constexpr qint64 kMaxPacket = 1'000'000;
constexpr qint64 kMaxPollAnswer = 8 * kMaxPacket;
// Emits waiting for a connection; beyond this the oldest are dropped.
constexpr size_t kMaxBuffered = 200; // well under what the server holds for one socket

// Any JSON value (the Socket.IO payloads include bare strings), or nothing when malformed.
std::optional<QJsonValue> parseJson(QStringView text) {
    QJsonParseError error;
    // QJsonDocument only accepts an object or array at top level, so the text is wrapped: `"hi"`
    // becomes `["hi"]` and yields "hi"; `1,2` becomes `[1,2]`, has two elements and is refused.
    const QByteArray wrapped = "[" + text.toUtf8() + "]";
    const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return std::nullopt;
    return doc.array().at(0);
}

QString compact(const QJsonArray &array) { return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)); }

// Builds a Socket.IO EVENT: "2", the ack id when it is not negative, then the array with the event
// name first. Example: "msg", [1], id 7 → `27["msg",1]`; id -1 → `2["msg",1]`. The Engine.IO "4"
// is added in send.
QString eventPacket(const QString &event, const QJsonArray &args, qint64 ackId) {
    QJsonArray data = args;
    data.prepend(event);
    return u"2"_s + (ackId >= 0 ? QString::number(ackId) : QString()) + compact(data);
}

} // namespace

// One emitWithAck waiting for its answer. Settled at most once; the waiting coroutine is
// resumed through the event loop, never inside the packet handler that settled it.
struct RelayClient::AckWait {
    // Stays empty when the wait ends without an answer (timeout, lost connection, destruction).
    std::optional<QJsonArray> value;
    bool settled = false;
    bool sent = false; // went out on the current connection; its loss settles it
    // Set only when the coroutine actually suspended; resumed once by settleAck or the destructor.
    std::coroutine_handle<> waiter;

    struct Awaiter {
        std::shared_ptr<AckWait> wait;
        // Already settled before the co_await (a dropped or oversized send): the coroutine
        // continues without suspending.
        bool await_ready() const noexcept { return wait->settled; }
        void await_suspend(std::coroutine_handle<> h) noexcept { wait->waiter = h; }
        std::optional<QJsonArray> await_resume() const { return wait->value; }
    };
};

RelayClient::RelayClient(QUrl url, TokenSource tokenSource, QObject *parent)
    : QObject(parent), m_url(std::move(url)), m_tokenSource(std::move(tokenSource)) {
    if (m_url.path().isEmpty() || m_url.path() == u"/") m_url.setPath(u"/socket.io/"_s);
    m_openTimer.setSingleShot(true);
    m_openTimer.setInterval(kOpenTimeout);
    // The lambda passes the current epoch, so transportFailed treats it as belonging to the live
    // attempt.
    connect(&m_openTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcRelay) << "no answer to the handshake";
        transportFailed(m_epoch);
    });
    m_pingTimer.setSingleShot(true);
    // Restarted by every server ping; firing means the server went quiet for longer than
    // m_deadAfter.
    connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcRelay) << "no ping from the server; reconnecting";
        dropConnection(false);
    });
    m_reconnect.setSingleShot(true);
    // Every reconnection tries a websocket again, even when the previous connection had fallen
    // back to polling.
    connect(&m_reconnect, &QTimer::timeout, this, [this] { startAttempt(Transport::WebSocket); });
}

RelayClient::~RelayClient() {
    // Deliberate, so the websocket is closed properly and a polling session gets its close packet.
    teardown(true);
    // Moved out so the waits are settled here directly: each keeps an empty value and its
    // coroutine resumes later on the application object, since this object is gone by then.
    // Without an application no coroutine is resumed.
    const auto acks = std::move(m_acks);
    for (const auto &entry : acks) {
        const auto wait = entry.second; // named: a lambda may not capture a structured binding here
        wait->settled = true;
        if (wait->waiter && QCoreApplication::instance())
            QTimer::singleShot(0, QCoreApplication::instance(), [wait] { wait->waiter.resume(); });
    }
}

void RelayClient::open() {
    if (m_opened) return;
    m_opened = true;
    startAttempt(Transport::WebSocket);
}

// --- transports ---

void RelayClient::reconnect() {
    // Unlike dropConnection, every pending ack is settled with nothing, including those still
    // buffered, and the buffer is emptied, so nothing meant for the previous account goes out
    // later.
    if (!m_opened) return;
    const bool wasConnected = m_phase == Phase::Connected;
    teardown(true);
    m_reconnect.stop();
    std::vector<qint64> lost;
    for (const auto &[id, wait] : m_acks) lost.push_back(id);
    for (qint64 id : lost) settleAck(id, std::nullopt);
    m_buffer.clear();
    // Resets the backoff, so a failure of the new connection waits the shortest delay.
    m_attempts = 0;
    startAttempt(Transport::WebSocket);
    // Emitted after the new attempt has started, so handlers already see the Opening phase.
    if (wasConnected) Q_EMIT disconnected();
}

void RelayClient::startAttempt(Transport transport) {
    // The new epoch makes every callback captured by an earlier attempt return at once.
    ++m_epoch;
    m_phase = Phase::Opening;
    m_transport = transport;
    // One open timeout covers both transports; onEngineOpen stops it.
    m_openTimer.start();
    if (transport == Transport::WebSocket) openWebSocket();
    else openPolling();
}

void RelayClient::openWebSocket() {
    QUrl url = m_url;
    url.setScheme(m_url.scheme() == u"https" ? u"wss"_s : u"ws"_s);
    url.setQuery(u"EIO=4&transport=websocket"_s);
    // Parented to this client and deleted in teardown through deleteLater.
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket->setMaxAllowedIncomingMessageSize(kMaxPacket);
    m_socket->setMaxAllowedIncomingFrameSize(kMaxPacket);
    const quint64 epoch = m_epoch;
    // The epoch is copied at connect time; messages still queued from a replaced socket are
    // ignored.
    connect(m_socket, &QWebSocket::textMessageReceived, this, [this, epoch](const QString &text) {
        if (epoch == m_epoch) onEnginePacket(text);
    });
    // Binary frames are only ever attachments of binary events, which are not used: dropped.
    connect(m_socket, &QWebSocket::disconnected, this, [this, epoch] { transportFailed(epoch); });
    // transportFailed checks the epoch itself; the error string is logged only while this socket
    // is still current.
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, epoch](QAbstractSocket::SocketError) {
        if (epoch == m_epoch && m_socket) qCInfo(lcRelay) << "websocket:" << m_socket->errorString();
        transportFailed(epoch);
    });
    m_socket->open(url);
}

// No session id is set yet, so poll sends the handshake request.
void RelayClient::openPolling() {
    // The handshake is a poll without a session id; its answer starts with the open packet.
    poll();
}

void RelayClient::poll() {
    QUrl url = m_url;
    QUrlQuery query;
    query.addQueryItem(u"EIO"_s, u"4"_s);
    query.addQueryItem(u"transport"_s, u"polling"_s);
    // m_requests is shared with the POSTs, so every request URL differs.
    query.addQueryItem(u"t"_s, QString::number(++m_requests)); // against caches on the way
    if (!m_engineId.isEmpty()) query.addQueryItem(u"sid"_s, m_engineId);
    url.setQuery(query);
    m_poll = m_http.get(QNetworkRequest(url));
    const quint64 epoch = m_epoch;
    // Both values are checked because the total can be unknown; received bytes alone still catch
    // an oversized answer.
    connect(m_poll, &QNetworkReply::downloadProgress, this, [this, epoch](qint64 received, qint64 total) {
        if (epoch != m_epoch || (received <= kMaxPollAnswer && total <= kMaxPollAnswer)) return;
        qCWarning(lcRelay) << "polling answer over" << kMaxPollAnswer << "bytes; reconnecting";
        dropConnection(false);
    });
    connect(m_poll, &QNetworkReply::finished, this, [this, epoch] {
        if (epoch != m_epoch) return;
        // Cleared first so that teardown, reached from a packet below, does not abort this
        // finished reply.
        QNetworkReply *reply = std::exchange(m_poll, nullptr);
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            qCInfo(lcRelay) << "poll failed:" << status << reply->errorString();
            transportFailed(epoch);
            return;
        }
        const QByteArray payload = reply->readAll();
        // A packet can run handlers that delete the client; self tells the loop to stop touching
        // it.
        QPointer<RelayClient> self(this);
        // Engine.IO v4 separates packets in a polling payload with the 0x1e record separator.
        for (const QByteArray &packet : payload.split('\x1e')) {
            if (packet.size() > kMaxPacket) {
                // Bounded like a websocket message: the connection ends over it.
                qCWarning(lcRelay) << "packet over" << kMaxPacket << "bytes; reconnecting";
                dropConnection(false);
                return;
            }
            onEnginePacket(QString::fromUtf8(packet));
            if (!self || epoch != m_epoch) return; // the packet ended this connection
        }
        // Reached only when the handshake answer had no open packet at all; a malformed one
        // already ended the attempt at the epoch check above.
        if (m_phase == Phase::Opening) {
            qCWarning(lcRelay) << "polling handshake without an open packet";
            transportFailed(epoch);
            return;
        }
        // The next long poll starts at once, so exactly one GET is outstanding while the session
        // lives.
        poll();
    });
}

void RelayClient::flushPosts() {
    // Nothing is posted before the open packet, because the session id is needed; queued packets
    // wait until then.
    if (m_post || m_postQueue.isEmpty() || m_engineId.isEmpty()) return;
    // One POST at a time (the server ends a session with overlapping ones), as many queued
    // packets as fit into the server's maxPayload.
    QByteArray body;
    while (!m_postQueue.isEmpty()) {
        const QByteArray packet = m_postQueue.first().toUtf8();
        // Size with the separator. Example: maxPayload 100, packets of 60 and 50 bytes: 60 goes
        // in, then 60+1+50=111 > 100 stops the loop and the second waits for the next POST.
        const qint64 size = body.size() + (body.isEmpty() ? 0 : 1) + packet.size();
        // The first packet is always taken, even when alone it exceeds maxPayload, so the queue
        // keeps moving.
        if (!body.isEmpty() && size > m_maxPayload) break;
        if (!body.isEmpty()) body += '\x1e';
        body += packet;
        m_postQueue.removeFirst();
    }
    QUrl url = m_url;
    QUrlQuery query;
    query.addQueryItem(u"EIO"_s, u"4"_s);
    query.addQueryItem(u"transport"_s, u"polling"_s);
    query.addQueryItem(u"t"_s, QString::number(++m_requests));
    query.addQueryItem(u"sid"_s, m_engineId);
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"text/plain;charset=UTF-8"_s);
    m_post = m_http.post(request, body);
    const quint64 epoch = m_epoch;
    connect(m_post, &QNetworkReply::finished, this, [this, epoch] {
        if (epoch != m_epoch) return;
        QNetworkReply *reply = std::exchange(m_post, nullptr);
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            qCInfo(lcRelay) << "post failed:" << status << reply->errorString();
            transportFailed(epoch);
            return;
        }
        // A successful POST sends whatever queued up meanwhile, keeping one POST in flight.
        flushPosts();
    });
}

void RelayClient::writeEngine(const QString &packet) {
    if (m_transport == Transport::WebSocket) {
        // With no socket the packet is dropped rather than queued.
        if (m_socket) m_socket->sendTextMessage(packet);
        return;
    }
    m_postQueue.append(packet);
    flushPosts();
}

void RelayClient::transportFailed(quint64 epoch) {
    // Idle or Waiting means the connection was already torn down and any reconnect is already
    // scheduled; a second call would schedule another.
    if (epoch != m_epoch || m_phase == Phase::Idle || m_phase == Phase::Waiting) return;
    // Any websocket failure before the open packet, the open timeout included, switches to polling
    // at once with no backoff; a polling failure in the same phase goes to dropConnection and
    // waits.
    if (m_phase == Phase::Opening && m_transport == Transport::WebSocket) {
        // No websocket to this server (a proxy, a polling-only server): long-polling at once.
        qCInfo(lcRelay) << "websocket unavailable; falling back to polling";
        teardown(false);
        startAttempt(Transport::Polling);
        return;
    }
    dropConnection(false);
}

void RelayClient::teardown(bool deliberate) {
    // Bumped first so that signals raised by closing or aborting below are ignored as stale.
    ++m_epoch;
    m_openTimer.stop();
    m_pingTimer.stop();
    if (m_socket) {
        QWebSocket *socket = std::exchange(m_socket, nullptr);
        // Disconnected before closing so the socket's disconnected signal does not reach
        // transportFailed.
        socket->disconnect(this);
        if (deliberate) socket->close();
        else socket->abort();
        socket->deleteLater();
    }
    // Both pending HTTP requests are aborted after disconnecting, so their finished handlers do
    // not run.
    for (QNetworkReply *reply : {std::exchange(m_poll, nullptr), std::exchange(m_post, nullptr)}) {
        if (!reply) continue;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (deliberate && m_transport == Transport::Polling && !m_engineId.isEmpty()) {
        // Tells the server the session is over instead of leaving it to its ping timeout.
        QUrl url = m_url;
        url.setQuery(u"EIO=4&transport=polling&sid="_s + QString::fromLatin1(QUrl::toPercentEncoding(m_engineId)));
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"text/plain;charset=UTF-8"_s);
        QNetworkReply *close = m_http.post(request, QByteArray("1"));
        // The close request is not tracked; it deletes itself when it finishes and is not aborted
        // by later teardowns.
        connect(close, &QNetworkReply::finished, close, &QObject::deleteLater);
    }
    m_postQueue.clear();
    m_engineId.clear();
    m_socketId.clear();
    // Idle until the caller sets the next phase (Opening in startAttempt, Waiting in
    // scheduleReconnect).
    m_phase = Phase::Idle;
}

void RelayClient::dropConnection(bool deliberate) {
    const bool wasConnected = m_phase == Phase::Connected;
    // A connection that held for a while starts the backoff again; one ended right after it
    // was made keeps counting, so a server that keeps refusing is not hammered.
    if (wasConnected && m_connectedFor.isValid() && m_connectedFor.elapsed() >= kMaxDelayMs) m_attempts = 0;
    teardown(deliberate);
    // Answers to what went out on this connection can no longer come.
    std::vector<qint64> lost;
    // Only acks already written on this connection are settled; those still buffered go out after
    // the next connection.
    for (const auto &[id, wait] : m_acks)
        if (wait->sent) lost.push_back(id);
    for (qint64 id : lost) settleAck(id, std::nullopt);
    // Scheduled before disconnected() is emitted, so handlers see the Waiting phase.
    scheduleReconnect();
    if (wasConnected) Q_EMIT disconnected();
}

void RelayClient::scheduleReconnect() {
    m_phase = Phase::Waiting;
    // Doubling from 500 ms per attempt, capped at 5000: attempts 0,1,2,3 → 500, 1000, 2000, 4000;
    // from 4 on → 5000. The shift is capped at 8 so it cannot grow without bound.
    const int base = std::min(kMinDelayMs << std::min(m_attempts, 8), kMaxDelayMs);
    ++m_attempts;
    // Spread over the upper half, so clients dropped together do not all come back at once.
    const int delay = base / 2 + int(QRandomGenerator::global()->bounded(base / 2 + 1));
    m_reconnect.start(delay);
}

// --- Engine.IO ---

void RelayClient::onEnginePacket(const QString &packet) {
    if (packet.isEmpty()) return;
    const QStringView data = QStringView(packet).mid(1);
    // The first character is the Engine.IO packet type; the rest is its data.
    switch (packet.front().unicode()) {
    case '0':
        if (m_phase == Phase::Opening) onEngineOpen(data);
        return;
    case '1':
        // Before the open packet a close is ignored; the open timer or transport failure ends the
        // attempt.
        if (m_phase == Phase::Opening) return;
        qCInfo(lcRelay) << "the server closed the connection";
        dropConnection(false);
        return;
    case '2':
        if (m_phase == Phase::Opening) return;
        // Each ping restarts the dead-connection timer and is echoed as a pong with the same data.
        m_pingTimer.start(m_deadAfter);
        writeEngine(u"3"_s + data.toString());
        return;
    case '4':
        if (m_phase != Phase::Opening) onSocketPacket(data);
        return;
    default:
        // "3" pong, "5" upgrade, "6" noop, "b…" binary over polling, anything unknown: nothing
        // this client acts on.
        return;
    }
}

void RelayClient::onEngineOpen(QStringView json) {
    const std::optional<QJsonValue> value = parseJson(json);
    const QJsonObject open = value ? value->toObject() : QJsonObject();
    const QString sid = open.value(u"sid").toString();
    const qint64 interval = open.value(u"pingInterval").toInteger();
    const qint64 timeout = open.value(u"pingTimeout").toInteger();
    // Without maxPayload in the packet, kMaxPacket is used.
    const qint64 maxPayload = open.value(u"maxPayload").toInteger(kMaxPacket);
    if (sid.isEmpty() || interval <= 0 || timeout <= 0 || maxPayload <= 0) {
        qCWarning(lcRelay) << "malformed open packet";
        // Treated like a transport failure, so a malformed open over a websocket still falls back
        // to polling.
        transportFailed(m_epoch);
        return;
    }
    m_engineId = sid;
    m_maxPayload = maxPayload;
    // Example: pingInterval 25000 and pingTimeout 20000 → no ping for 45000 ms drops the
    // connection; the sum is capped at one day.
    m_deadAfter = std::chrono::milliseconds(std::min<qint64>(interval + timeout, 24 * 3600 * 1000));
    m_openTimer.stop();
    m_pingTimer.start(m_deadAfter);
    m_phase = Phase::Joining;
    // Started without being awaited; sendConnect checks on its own whether the connection is still
    // current.
    sendConnect(m_epoch);
}

// --- Socket.IO ---

QCoro::Task<> RelayClient::sendConnect(quint64 epoch) {
    QPointer<RelayClient> self(this);
    QString token;
    if (m_tokenSource) {
        QCoro::Task<QString> fetch = m_tokenSource();
        token = co_await fetch;
    }
    // The token fetch can outlast the client, the attempt or the Joining phase; in any of those
    // cases nothing is sent.
    if (!self || epoch != m_epoch || m_phase != Phase::Joining) co_return;
    const QJsonObject auth{{u"token"_s, token}};
    // "4" is the Engine.IO message, "0" the Socket.IO CONNECT; an empty token is still sent as an
    // empty string.
    writeEngine(u"40"_s + QString::fromUtf8(QJsonDocument(auth).toJson(QJsonDocument::Compact)));
}

void RelayClient::onSocketPacket(QStringView packet) {
    if (packet.isEmpty()) return;
    const char16_t type = packet.front().unicode();
    // Binary events and acks ("5", "6") and their attachments are not used: dropped.
    if (type < '0' || type > '4') return;
    qsizetype i = 1;
    // Example: `2/,["a"]` passes as the main namespace; `2/chat,[…]` is dropped; without a "/" the
    // main namespace is assumed.
    if (i < packet.size() && packet[i] == u'/') {
        const qsizetype comma = packet.indexOf(u',', i);
        const QStringView nsp = packet.mid(i, comma < 0 ? -1 : comma - i);
        if (nsp != u"/") return; // only the main namespace is used
        i = comma < 0 ? packet.size() : comma + 1;
    }
    std::optional<qint64> ackId;
    const qsizetype digits = i;
    while (i < packet.size() && packet[i].isDigit() && packet[i].unicode() < 128) ++i;
    if (i > digits) {
        if (i - digits > 15) return;
        ackId = packet.mid(digits, i - digits).toLongLong();
    }
    const QStringView body = packet.mid(i);
    // An empty body becomes a null value. Example: `312["ok"]` → type 3, ack id 12, payload ["ok"]
    // → settleAck(12, ["ok"]).
    const std::optional<QJsonValue> payload = body.isEmpty() ? std::optional<QJsonValue>(QJsonValue()) : parseJson(body);
    if (!payload) {
        qCWarning(lcRelay) << "malformed packet dropped";
        return;
    }
    switch (type) {
    case '0': { // CONNECT answered
        const QString sid = payload->toObject().value(u"sid").toString();
        if (m_phase == Phase::Joining && !sid.isEmpty()) onJoined(sid);
        return;
    }
    case '1': // DISCONNECT: the server ended this socket; this client never gives up
        if (m_phase != Phase::Joining && m_phase != Phase::Connected) return;
        qCInfo(lcRelay) << "disconnected by the server";
        // Deliberate, so the websocket is closed properly or a polling session gets its close
        // packet before the backoff.
        dropConnection(true);
        return;
    case '2': { // EVENT
        const QJsonArray data = payload->toArray();
        if (m_phase != Phase::Connected || data.isEmpty() || !data.first().isString()) return;
        const QString event = data.first().toString();
        QJsonArray args = data;
        args.removeFirst();
        dispatch(event, args, ackId);
        return;
    }
    case '3': // ACK
        // Ids that are no longer waiting, because they timed out or were already answered, are
        // ignored in settleAck.
        if (ackId && payload->isArray()) settleAck(*ackId, payload->toArray());
        return;
    case '4': { // CONNECT_ERROR
        if (m_phase != Phase::Joining) return;
        const QString message = payload->isString() ? payload->toString() : payload->toObject().value(u"message").toString();
        qCInfo(lcRelay) << "connection refused:" << message;
        // dropConnection can run handlers that delete the client, so the signal is emitted only if
        // it still exists.
        QPointer<RelayClient> self(this);
        dropConnection(true);
        if (self) Q_EMIT connectError(message);
        return;
    }
    }
}

void RelayClient::onJoined(const QString &sid) {
    QPointer<RelayClient> self(this);
    const quint64 epoch = m_epoch;
    m_phase = Phase::Connected;
    m_socketId = sid;
    m_connectedFor.start();
    qCInfo(lcRelay) << "connected" << (m_transport == Transport::WebSocket ? "over websocket" : "over polling");
    // Buffered emits are sent first, in order, now that the phase is Connected; connect handlers
    // run after them.
    std::deque<Outgoing> buffered;
    buffered.swap(m_buffer);
    for (Outgoing &out : buffered) send(std::move(out));
    std::vector<int> handles;
    for (const auto &[handle, handler] : m_connectHandlers) handles.push_back(handle);
    // Iterates over a snapshot of handles: one removed by an earlier handler is skipped, one added
    // meanwhile is not run.
    for (int handle : handles) {
        const auto it = m_connectHandlers.find(handle);
        if (it == m_connectHandlers.end()) continue;
        const std::function<void()> handler = it->second; // a copy: it may remove itself
        handler();
        // Stops if a handler deleted the client or ended this connection; connected() is then not
        // emitted.
        if (!self || epoch != m_epoch) return;
    }
    Q_EMIT connected();
}

void RelayClient::dispatch(const QString &event, const QJsonArray &args, std::optional<qint64> ackId) {
    QPointer<RelayClient> self(this);
    // Without an ack id, calling the reply does nothing.
    Reply reply = [](const QJsonArray &) {};
    if (ackId) {
        auto answered = std::make_shared<bool>(false);
        // Only the first call writes, and only on the connection the event came in on. Example: id
        // 5, args ["ok"] → `435["ok"]` ("4" message, "3" ACK).
        reply = [self, epoch = m_epoch, id = *ackId, answered](const QJsonArray &args) {
            if (*answered || !self || epoch != self->m_epoch || !self->isConnected()) return;
            *answered = true;
            self->writeEngine(u"43"_s + QString::number(id) + compact(args));
        };
    }
    std::vector<int> handles;
    for (const auto &[handle, listener] : m_listeners)
        if (listener.event == event) handles.push_back(handle);
    for (int handle : handles) {
        const auto it = m_listeners.find(handle);
        if (it == m_listeners.end()) continue;
        const Listener listener = it->second; // a copy: handlers may add or remove handlers
        if (listener.handler) listener.handler(args);
        else if (listener.ackHandler) listener.ackHandler(args, reply);
        if (!self) return;
    }
}

void RelayClient::emit(const QString &event, const QJsonArray &args) { send({eventPacket(event, args, -1), -1}); }

QCoro::Task<std::optional<QJsonArray>> RelayClient::emitWithAck(QString event, QJsonArray args, std::chrono::milliseconds timeout) {
    // Ids only increase and are never reused within one client, so a late answer cannot match a
    // newer wait.
    const qint64 id = m_nextAckId++;
    auto wait = std::make_shared<AckWait>();
    m_acks.emplace(id, wait);
    // The timer runs from this call, buffering included; its context is this client, so after
    // destruction it never fires and the destructor settles the wait instead.
    QTimer::singleShot(timeout, this, [this, id] { settleAck(id, std::nullopt); });
    Outgoing out{eventPacket(event, args, id), id};
    send(std::move(out));
    // Only the wait is touched after resuming: the client may be gone by then.
    AckWait::Awaiter awaiter{wait};
    // Resumes through the event loop once settled; nothing of the client is touched afterwards.
    std::optional<QJsonArray> result = co_await awaiter;
    co_return result;
}

void RelayClient::send(Outgoing out) {
    if (m_phase != Phase::Connected) {
        m_buffer.push_back(std::move(out));
        // Example: the 201st buffered emit pushes out the oldest; if that one wanted an ack, its
        // wait ends with nothing.
        if (m_buffer.size() > kMaxBuffered) {
            qCWarning(lcRelay) << "send buffer full; dropping the oldest event";
            const qint64 dropped = m_buffer.front().ackId;
            m_buffer.pop_front();
            if (dropped >= 0) settleAck(dropped, std::nullopt);
        }
        return;
    }
    // The +1 counts the Engine.IO "4" prefix added below.
    if (out.packet.toUtf8().size() + 1 > m_maxPayload) {
        // The server would close the connection over it.
        qCWarning(lcRelay) << "event larger than the server's maxPayload dropped";
        if (out.ackId >= 0) settleAck(out.ackId, std::nullopt);
        return;
    }
    if (out.ackId >= 0) {
        const auto it = m_acks.find(out.ackId);
        // An ack that already timed out is not sent at all.
        if (it == m_acks.end()) return; // timed out while buffered
        it->second->sent = true;
    }
    writeEngine(u"4"_s + out.packet);
}

void RelayClient::settleAck(qint64 id, std::optional<QJsonArray> value) {
    const auto it = m_acks.find(id);
    // Unknown ids do nothing, so the second of two settlements (an answer, then the timeout) is
    // ignored.
    if (it == m_acks.end()) return;
    const std::shared_ptr<AckWait> wait = it->second;
    m_acks.erase(it);
    wait->settled = true;
    wait->value = std::move(value);
    // The resumption is posted to the event loop, so the waiting coroutine never runs inside the
    // packet handler or send call that settled it.
    if (wait->waiter) QTimer::singleShot(0, QCoreApplication::instance(), [wait] { wait->waiter.resume(); });
}

// --- handlers ---

int RelayClient::on(const QString &event, Handler handler) {
    // Handles come from one increasing counter and the maps are ordered, so dispatch runs
    // listeners in the order they were added.
    const int handle = m_nextHandle++;
    m_listeners.emplace(handle, Listener{event, std::move(handler), {}});
    return handle;
}

int RelayClient::onWithAck(const QString &event, AckHandler handler) {
    const int handle = m_nextHandle++;
    m_listeners.emplace(handle, Listener{event, {}, std::move(handler)});
    return handle;
}

int RelayClient::onConnect(std::function<void()> handler) {
    const int handle = m_nextHandle++;
    m_connectHandlers.emplace(handle, std::move(handler));
    return handle;
}

void RelayClient::off(int handle) {
    // Handles are shared, so the handle is removed from both maps; at most one of them holds it.
    m_listeners.erase(handle);
    m_connectHandlers.erase(handle);
}

void RelayClient::off(const QString &event) {
    // Removes every listener for the event; connect handlers are untouched.
    std::erase_if(m_listeners, [&](const auto &entry) { return entry.second.event == event; });
}

} // namespace corvel::relay
