/*
 * Serves Socket.IO over Engine.IO at /socket.io for chat typing and voice-room signalling, and
 * links several server processes through PostgreSQL notifications. An HTTP poll, a POST or a
 * WebSocket frame each ends in onEnginePacket, which answers pings, parses Socket.IO packets and
 * queues events per session; pump then runs them one at a time through handle, which checks rights
 * with queries run as the socket's user. The room and watcher maps are shared by all sessions of
 * the process and keep no empty entries. deliver reaches local members and broadcast forwards to
 * other processes, whose notifications come back through follow, receiveQueued and onNotified,
 * while beat marks the process alive, clears voice rows of silent processes and revalidates
 * memberships.
 */
#include "relay/relay_service.h"

#include "auth/auth_caller.h"
#include "relay/relay_protocol.h"
#include "support/support_random.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>
#include <QUuid>

using namespace Qt::StringLiterals;
using Method = QHttpServerRequest::Method;

namespace corvel::server::relay {
namespace {

Q_LOGGING_CATEGORY(lcRelay, "corvel.relay")

constexpr qint64 kMaxPayload = 1000000;       // advertised to clients; larger messages end the connection
// 4 << 20 is 4194304. A WebSocket's limit is measured in unsent bytes, while the polling outbox
// counts packet lengths in UTF-16 code units.
constexpr qsizetype kMaxQueued = 4 << 20;     // bytes held for a client that does not take them
constexpr size_t kMaxPendingEvents = 1000;    // events waiting to be handled for one socket
// A message longer than this in UTF-8 goes through the parcels table, and only its id travels in
// the notification (see sendQueued).
constexpr qsizetype kMaxNotify = 7900;        // NOTIFY payloads stay under PostgreSQL's 8000 bytes
// Counted per wall-clock second in typing().
constexpr int kTypingPerSecond = 20;          // more typing events than this from one socket are dropped

// Every Engine.IO transport error is answered with HTTP 400; `code` carries the protocol's own
// error number.
http::Response engineError(int code, const QString &message) {
    http::Response r = http::Response::json(400, {{u"code"_s, code}, {u"message"_s, message}});
    return r;
}

http::Response text(const QString &body) {
    http::Response r;
    r.contentType = "text/plain; charset=UTF-8";
    r.body = body.toUtf8();
    return r;
}

QString compact(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// Ids as the database writes them (lower case), so that rooms and watchers match whatever the
// client's spelling; empty when not an id.
QString canonicalId(const QString &s) {
    // A braceless UUID is exactly 36 characters, so braced or otherwise sized text is refused
    // before parsing.
    if (s.size() != 36) return {};
    const QUuid id = QUuid::fromString(s);
    // Re-serialising gives the lower-case braceless form, so ids that differ only in letter case
    // map to the same room key.
    return id.isNull() ? QString() : id.toString(QUuid::WithoutBraces);
}
bool isUuid(const QString &s) { return !canonicalId(s).isEmpty(); }

// Membership maps keep no empty entries: a storm of joins and leaves leaves nothing behind.
void removeMember(QHash<QString, QSet<Session *>> &map, const QString &key, Session *s) {
    const auto it = map.find(key);
    if (it == map.end()) return;
    it->remove(s);
    if (it->isEmpty()) map.erase(it);
}

// The first argument as a string, or one field of it when it is an object.
QString field(const QJsonArray &args, const QString &key) {
    // Both ["abc"] and [{"channelId":"abc"}] give "abc" for key channelId; a missing key, a
    // non-string value or empty args give an empty string.
    const QJsonValue first = args.isEmpty() ? QJsonValue() : args.first();
    return first.isObject() ? first.toObject().value(key).toString() : first.toString();
}

QJsonObject object(const QJsonArray &args) { return args.isEmpty() ? QJsonObject() : args.first().toObject(); }

// Voice rooms are keyed as "server:channel"; voice:join splits the client's roomId on the first
// colon in the same way.
QString roomOf(const QString &serverId, const QString &channelId) { return serverId + u':' + channelId; }

} // namespace

// m_node is a fresh random id for this process. It is its row in corvel_relay.nodes and its stamp
// "n" on every notification, which is how its own notifications are recognised and skipped.
RelayService::RelayService(const ServerConfig &config, db::Pool &pool, QObject *parent)
    : QObject(parent), m_config(config), m_pool(pool), m_node(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    // Others take this process for dead after three fifths of the ping timeout without a beat,
    // so its sockets leave their rooms within the ping timeout.
    m_heartbeat.setInterval(std::max(100, m_config.relayPingTimeoutMs / 5));
    connect(&m_heartbeat, &QTimer::timeout, this, [this] { beat(); });
}

RelayService::~RelayService() {
    // Sessions are also children of this object. Deleting one here detaches it from the parent
    // first, so Qt's own child cleanup does not delete it again.
    for (Session *s : std::as_const(m_sessions)) delete s;
}

void RelayService::attach(http::HttpServer &server) {
    // Both spellings of the path get the same polling, posting and WebSocket handlers.
    for (const QString &path : {u"/socket.io/"_s, u"/socket.io"_s}) {
        server.route(Method::Get, path, [this](http::Request r) { return poll(std::move(r)); });
        // kMaxPayload bounds the accepted POST body and matches the maxPayload advertised in the
        // open packet.
        server.route(Method::Post, path, [this](http::Request r) { return post(std::move(r)); }, kMaxPayload);
        server.acceptWebSockets(
            path,
            [this](const http::Request &request) {
                const QUrlQuery q(request.url);
                // A WebSocket is taken either as a new session (no sid) or as the upgrade of a
                // known polling session that has not switched yet; every other request is refused
                // before the handshake.
                if (q.queryItemValue(u"EIO"_s) != u"4" || q.queryItemValue(u"transport"_s) != u"websocket") return false;
                const QString sid = q.queryItemValue(u"sid"_s);
                return sid.isEmpty() || (m_sessions.contains(sid) && !m_sessions.value(sid)->webSocket);
            },
            [this](QWebSocket *socket) { acceptSocket(socket); });
    }
}

QCoro::Task<QString> RelayService::start() {
    // Registering first also checks that the relay's tables exist before anything else starts.
    const db::QueryResult registered = co_await m_pool.run(
        u"insert into corvel_relay.nodes (id) values ($1::uuid) on conflict (id) do update set seen_at = now()"_s,
        db::params(m_node));
    if (!registered.ok()) co_return u"the relay's tables are missing: "_s + registered.error;
    // LISTEN runs on a connection of its own rather than one borrowed from the pool.
    m_listener = std::make_unique<db::Connection>();
    const QString opened = co_await m_listener->open(m_config.databaseUrl);
    if (!opened.isEmpty()) co_return opened;
    // Handlers are connected before LISTEN is sent, so the first notification already finds them.
    follow();
    const QString listening = co_await m_listener->listen(u"corvel_relay"_s);
    if (!listening.isEmpty()) co_return listening;
    // The first beat records this process and clears voice rows left by dead processes before any
    // event is broadcast.
    co_await beat();
    // Processes already running learn of this one at once, not at their next beat.
    m_peers = true;
    broadcast({{u"k"_s, u"hello"_s}});
    m_heartbeat.start();
    co_return QString();
}

QCoro::Task<> RelayService::reconnect() {
    // Every resumption checks self before touching members, since the service may be destroyed
    // while awaiting.
    QPointer<RelayService> self(this);
    qCWarning(lcRelay) << "database connection lost, reconnecting";
    std::unique_ptr<db::Connection> conn = co_await db::listenAgain(m_config.databaseUrl, u"corvel_relay"_s, self.data());
    // A null connection ends this attempt without replacing the listener.
    if (!self || !conn) co_return;
    m_listener = std::move(conn);
    // The new connection needs its own handlers; the old one's connections ended when it was
    // destroyed by the assignment above.
    follow();
}

// Notifications are handled one at a time, in order; a lost connection is opened again.
void RelayService::follow() {
    connect(m_listener.get(), &db::Connection::notified, this, [this](const QString &, const QString &payload) {
        // Payloads are queued, and m_receiving keeps a second drain from starting while one is
        // awaiting, so they are handled strictly in arrival order.
        m_incoming.push_back(payload);
        if (!m_receiving) receiveQueued();
    });
    connect(m_listener.get(), &db::Connection::lost, this, [this] { reconnect(); });
}

// ---- Engine.IO ----------------------------------------------------------------------------

Session *RelayService::open(bool webSocket) {
    // Parented to this service, the session lives until closeSession's deleteLater or the
    // destructor.
    auto *s = new Session(this);
    s->setParent(this);
    s->sid = QString::fromLatin1(support::randomToken(15));
    s->webSocket = webSocket;
    m_sessions.insert(s->sid, s);
    // Each ping interval sends a ping and starts the pong timer unless it is already running. A
    // pong stops the timer; otherwise the session closes when the timeout runs out. With an
    // interval of 25000 and a timeout of 20000, a silent client is closed 20 s after its first
    // unanswered ping.
    s->pingTimer.setInterval(m_config.relayPingIntervalMs);
    s->pongTimer.setSingleShot(true);
    s->pongTimer.setInterval(m_config.relayPingTimeoutMs);
    // The session is the context object, so these lambdas are disconnected once the session is
    // deleted.
    connect(&s->pingTimer, &QTimer::timeout, s, [this, s] {
        sendEngine(s, u"2"_s);
        if (!s->pongTimer.isActive()) s->pongTimer.start();
    });
    connect(&s->pongTimer, &QTimer::timeout, s, [this, s] { closeSession(s, u"ping timeout"_s); });
    s->pingTimer.start();
    return s;
}

namespace {
QString openPacket(const Session *s, const ServerConfig &config) {
    // A session already on a WebSocket is offered no upgrade; a polling one is offered websocket.
    const QJsonObject o{{u"sid"_s, s->sid},
                        {u"upgrades"_s, s->webSocket ? QJsonArray{} : QJsonArray{u"websocket"_s}},
                        {u"pingInterval"_s, config.relayPingIntervalMs},
                        {u"pingTimeout"_s, config.relayPingTimeoutMs},
                        {u"maxPayload"_s, kMaxPayload}};
    return u"0"_s + compact(o);
}
} // namespace

QCoro::Task<http::Response> RelayService::poll(http::Request request) {
    const QUrlQuery q(request.url);
    // These are Engine.IO's error codes: 0 unknown transport, 1 unknown session, 3 bad request and
    // 5 unsupported protocol version.
    if (q.queryItemValue(u"EIO"_s) != u"4") co_return engineError(5, u"Unsupported protocol version"_s);
    if (q.queryItemValue(u"transport"_s) != u"polling") co_return engineError(0, u"Transport unknown"_s);
    const QString sid = q.queryItemValue(u"sid"_s);
    // A poll without sid is the handshake: it opens a session and answers with the open packet.
    if (sid.isEmpty()) {
        Session *s = open(false);
        co_return text(openPacket(s, m_config));
    }
    // QPointer, because the session can be deleted while this request waits below.
    QPointer<Session> s = m_sessions.value(sid);
    if (!s || s->closed) co_return engineError(1, u"Session ID unknown"_s);
    if (s->webSocket) co_return engineError(3, u"Bad request"_s); // upgraded: no more polling
    if (s->pollWaiting) {
        // Two polls at once break the transport's order.
        closeSession(s, u"overlapping polls"_s);
        co_return engineError(3, u"Bad request"_s);
    }
    if (s->outbox.isEmpty() && !s->webSocket) {
        s->pollWaiting = true;
        // Held until packets come or a ping interval and timeout pass; the timer is the session's,
        // so it goes with it (closing releases the poll too).
        QTimer::singleShot(m_config.relayPingIntervalMs + m_config.relayPingTimeoutMs, s.data(), [session = s.data()] {
            session->wake();
        });
        // wake() ends the wait. It is called by the timer above, by sendEngine, by the probe, by
        // the upgrade and by closeSession.
        co_await s->polls.wait();
        // The session was deleted meanwhile, so the client gets an Engine.IO close packet.
        if (!s) co_return text(u"1"_s);
        s->pollWaiting = false;
    }
    if (s->closed) co_return text(u"1"_s);
    // Upgraded meanwhile: this poll ends with a no-op and everything else goes by the socket.
    if (s->webSocket) co_return text(u"6"_s);
    if (s->outbox.isEmpty()) co_return text(u"6"_s);
    // All queued packets go out in one body, joined by the record separator, and the outbox count
    // resets with them.
    const QString body = s->outbox.join(kSeparator);
    s->outbox.clear();
    s->outboxBytes = 0;
    co_return text(body);
}

QCoro::Task<http::Response> RelayService::post(http::Request request) {
    const QUrlQuery q(request.url);
    if (q.queryItemValue(u"EIO"_s) != u"4") co_return engineError(5, u"Unsupported protocol version"_s);
    if (q.queryItemValue(u"transport"_s) != u"polling") co_return engineError(0, u"Transport unknown"_s);
    Session *s = m_sessions.value(q.queryItemValue(u"sid"_s));
    if (!s || s->closed) co_return engineError(1, u"Session ID unknown"_s);
    if (s->webSocket) co_return engineError(3, u"Bad request"_s);
    // Packets are handled in order; once one of them closes the session, the rest are skipped.
    const QStringList packets = splitPayload(QString::fromUtf8(request.body));
    for (const QString &packet : packets) {
        if (s->closed) break;
        onEnginePacket(s, packet);
    }
    co_return text(u"ok"_s);
}

void RelayService::acceptSocket(QWebSocket *socket) {
    // The service owns the socket until its disconnected handler or closeSession schedules its
    // deletion.
    socket->setParent(this);
    // Messages or frames larger than kMaxPayload end the connection instead of being buffered.
    socket->setMaxAllowedIncomingMessageSize(kMaxPayload);
    socket->setMaxAllowedIncomingFrameSize(kMaxPayload);
    const QString sid = QUrlQuery(socket->requestUrl()).queryItemValue(u"sid"_s);
    QPointer<Session> s;
    if (sid.isEmpty()) {
        // A WebSocket-first session gets the open packet on the socket itself and needs no probe.
        s = open(true);
        s->socket = socket;
        socket->sendTextMessage(openPacket(s, m_config));
    } else {
        s = m_sessions.value(sid);
        if (!s || s->webSocket || s->closed) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, u"Session ID unknown"_s);
            socket->deleteLater();
            return;
        }
        if (s->socket) s->socket->close(); // a newer probe replaces an unfinished one
        s->socket = socket; // probing: polling carries on until the client sends "5"
    }
    connect(socket, &QWebSocket::textMessageReceived, this, [this, s, socket](const QString &packet) {
        // A socket replaced by a newer probe or cut off by closeSession no longer equals
        // s->socket, so its late messages are ignored.
        if (!s || s->socket != socket) return;
        if (!s->webSocket) {
            // The upgrade: "2probe" is answered on this socket, "5" switches transports.
            if (packet == u"2probe") {
                socket->sendTextMessage(u"3probe"_s);
                s->wake(); // the pending poll ends with a no-op
            } else if (packet == u"5") {
                s->webSocket = true;
                // Packets queued for polling go out first, in their order, ahead of anything sent
                // after the switch.
                const QStringList queued = std::exchange(s->outbox, {});
                s->outboxBytes = 0;
                for (const QString &p : queued) socket->sendTextMessage(p);
                s->wake();
            }
            return;
        }
        onEnginePacket(s, packet);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, s, socket] {
        // Binary frames close the session only after the upgrade; during a probe they are ignored.
        if (s && s->socket == socket && s->webSocket) closeSession(s, u"binary frames are not accepted"_s);
    });
    connect(socket, &QWebSocket::disconnected, this, [this, s, socket] {
        socket->deleteLater();
        if (!s || s->socket != socket) return;
        if (s->webSocket) closeSession(s, u"transport close"_s);
        else s->socket = nullptr; // a failed probe: polling goes on
    });
}

void RelayService::sendEngine(Session *s, QString packet) {
    if (s->closed) return;
    // After the upgrade packets go straight out. bytesToWrite is what the client has not yet
    // taken, and it is checked before this packet is added.
    if (s->webSocket && s->socket) {
        // A client that stops reading would make us hold everything sent to it.
        if (s->socket->bytesToWrite() > kMaxQueued) return closeSession(s, u"client too slow"_s);
        s->socket->sendTextMessage(packet);
        return;
    }
    // Before the upgrade packets wait for the next poll. The check comes after appending, so the
    // packet that crosses the limit closes the session.
    s->outboxBytes += packet.size();
    s->outbox.append(std::move(packet));
    if (s->outboxBytes > kMaxQueued) return closeSession(s, u"client too slow"_s);
    s->wake();
}

void RelayService::onEnginePacket(Session *s, const QString &packet) {
    if (packet.isEmpty()) return closeSession(s, u"empty packet"_s);
    // The first character picks the Engine.IO type. Any character that is not a known type, such
    // as '7', closes the session.
    switch (Engine(packet[0].toLatin1())) {
    case Engine::Ping:
        // The ping's payload, such as "probe", is echoed back in the pong.
        return sendEngine(s, u"3"_s + packet.mid(1));
    case Engine::Pong:
        s->pongTimer.stop();
        return;
    case Engine::Close:
        return closeSession(s, u"client close"_s);
    case Engine::Noop:
    case Engine::Upgrade:
        return;
    case Engine::Message:
        break;
    default:
        return closeSession(s, u"unknown packet type"_s);
    }
    QString error;
    // The Socket.IO packet starts after the leading "4".
    const auto sio = parseSio(QStringView(packet).mid(1), &error);
    if (!sio) {
        // A malformed packet is dropped, but the session stays open.
        qCDebug(lcRelay) << "dropped a malformed packet:" << error;
        return;
    }
    // Only the default namespace is served. A CONNECT to another one gets a connect error, and
    // other packets to it are ignored.
    if (sio->nsp != u"/") {
        if (sio->type == SioType::Connect) sendEngine(s, u"4"_s + encodeConnectError(u"Invalid namespace"_s, sio->nsp));
        return;
    }
    switch (sio->type) {
    case SioType::Connect:
        // A further CONNECT is ignored while the first one is pending or has succeeded.
        if (s->socketId.isEmpty() && !s->connecting) connectSocket(s, sio->data);
        return;
    case SioType::Disconnect:
        return closeSession(s, u"client namespace disconnect"_s);
    case SioType::Event: {
        if (s->socketId.isEmpty()) return;
        // At 1000 queued events the session closes instead of queueing more.
        if (s->events.size() >= kMaxPendingEvents) return closeSession(s, u"too many events at once"_s);
        QJsonArray args = sio->data.toArray();
        // parseSio guarantees a non-empty array whose first element is a string, so the name is
        // always there.
        const QString name = args.takeAt(0).toString();
        // Typing needs no database: handled at once when nothing is queued before it.
        if (name == u"chat:typing" && !s->handling && s->events.empty()) return typing(s, args);
        // pump is started without awaiting. If a loop is already running it returns at once, and
        // that loop picks up this event.
        s->events.push_back({name, args, sio->ackId});
        pump(s);
        return;
    }
    default:
        return; // acknowledgements are never asked for by this server
    }
}

void RelayService::closeSession(Session *s, const QString &reason) {
    // Every path may call this; a second call returns here.
    if (s->closed) return;
    qCDebug(lcRelay) << "session" << s->sid << "closed:" << reason;
    s->closed = true;
    s->pingTimer.stop();
    s->pongTimer.stop();
    s->events.clear();
    m_sessions.remove(s->sid);
    // The session leaves every shared map so that no room, watcher list or socket table keeps its
    // pointer once it is deleted.
    if (!s->socketId.isEmpty()) m_sockets.remove(s->socketId);
    for (const QString &c : std::as_const(s->chats)) removeMember(m_chatRooms, c, s);
    for (const QString &w : std::as_const(s->watching)) removeMember(m_watchers, w, s);
    if (!s->voiceServer.isEmpty()) {
        removeMember(m_voiceRooms, roomOf(s->voiceServer, s->voiceChannel), s);
        // Runs detached with no session: it deletes the row and tells the room and watchers by
        // socket id alone.
        leaveVoice(nullptr, s->socketId, s->voiceServer, s->voiceChannel);
    }
    if (s->socket) {
        // Disconnecting first keeps the socket's own disconnected handler from running for this
        // session again.
        s->socket->disconnect(this);
        s->socket->abort();
        s->socket->deleteLater();
    }
    // Releases a held poll, which then finds the session closed or deleted and answers with a
    // close packet.
    s->wake();
    s->deleteLater();
}

// ---- Socket.IO ----------------------------------------------------------------------------

QCoro::Task<> RelayService::connectSocket(QPointer<Session> s, QJsonValue auth) {
    // auth is the CONNECT payload; a missing or non-object value gives an empty token.
    const QString token = auth.toObject().value(u"token"_s).toString();
    // Set before any await, so further CONNECT packets are ignored until this one finishes.
    s->connecting = true;
    // refuse clears connecting so that a later CONNECT can try again. It does nothing once the
    // session has gone.
    auto refuse = [this, &s](const QString &message) {
        if (!s || s->closed) return;
        s->connecting = false;
        sendEngine(s, u"4"_s + encodeConnectError(message));
    };
    if (token.isEmpty()) co_return refuse(u"Authentication required: connect with your access token"_s);
    QString reason;
    const auto caller = auth::callerForToken(token.toUtf8(), m_config.publishableKey, m_config.jwtSecret, &reason);
    const QString uid = caller ? caller->claims.value(u"sub").toString() : QString();
    // Only tokens of signed-in users whose subject is a UUID are accepted; any other role is
    // refused.
    if (!caller || caller->role != u"authenticated" || !isUuid(uid))
        co_return refuse(u"Invalid token: "_s + (reason.isEmpty() ? u"not a signed-in user's token"_s : reason));
    // The account must still exist. Its profile nickname, empty when there is no profile, becomes
    // the socket's name.
    const db::QueryResult user = co_await m_pool.run(
        u"select coalesce(p.nickname, '') from auth.users u left join public.profiles p on p.id = u.id where u.id = $1::uuid"_s,
        db::params(uid));
    if (!s || s->closed) co_return;
    if (!user.ok()) co_return refuse(u"The relay cannot check the account right now; try again"_s);
    if (user.rows() != 1) co_return refuse(u"Invalid token: the account does not exist"_s);
    if (!s->socketId.isEmpty()) co_return; // a second CONNECT raced this one
    s->connecting = false;
    s->caller = *caller;
    s->userId = uid;
    s->nickName = user.value(0, 0);
    // The Socket.IO socket id is separate from the engine sid; it is the id peers see in voice
    // lists and use as "to".
    s->socketId = QString::fromLatin1(support::randomToken(15));
    m_sockets.insert(s->socketId, s);
    sendEngine(s, u"4"_s + encodeConnect(s->socketId));
}

void RelayService::emitTo(Session *s, const QString &event, const QJsonArray &args) {
    sendEngine(s, u"4"_s + encodeEvent(event, args));
}

void RelayService::ack(Session *s, std::optional<qint64> id, const QJsonArray &args) {
    // Events sent without an acknowledgement id get no reply.
    if (id && !s->closed) sendEngine(s, u"4"_s + encodeAck(*id, args));
}

QCoro::Task<> RelayService::pump(QPointer<Session> s) {
    // One loop per session, so events are handled strictly in arrival order even across awaits.
    if (s->handling) co_return;
    s->handling = true;
    while (s && !s->closed && !s->events.empty()) {
        Session::Pending next = std::move(s->events.front());
        s->events.pop_front();
        co_await handle(s, std::move(next));
    }
    if (s) s->handling = false;
}

QCoro::Task<> RelayService::handle(QPointer<Session> s, Session::Pending ev) {
    const QString &name = ev.event;
    const QJsonArray &args = ev.args;
    const QJsonArray refused{QJsonObject{{u"error"_s, u"not allowed"_s}}};
    const QJsonArray done{true};

    // Reached only when typing was queued behind other events.
    if (name == u"chat:typing") co_return typing(s, args);
    if (name == u"chat:join" || name == u"chat:leave") {
        // Canonical ids make room keys match whatever letter case the client sent.
        const QString channel = canonicalId(field(args, u"channelId"_s));
        if (channel.isEmpty()) co_return ack(s, ev.ack, refused);
        if (name == u"chat:leave") {
            s->chats.remove(channel);
            removeMember(m_chatRooms, channel, s);
            co_return ack(s, ev.ack, done);
        }
        // Readable conversations only: the table's own read rule decides.
        const db::QueryResult r = co_await m_pool.runAs(s->caller, u"select 1 from public.channels where id = $1::uuid"_s,
                                                        db::params(channel));
        if (!s || s->closed) co_return;
        // A query error is refused just like a missing row.
        if (!r.ok() || r.rows() != 1) co_return ack(s, ev.ack, refused);
        s->chats.insert(channel);
        m_chatRooms[channel].insert(s);
        co_return ack(s, ev.ack, done);
    }
    if (name == u"voice:watch" || name == u"voice:unwatch") {
        const QString server = canonicalId(field(args, u"serverId"_s));
        if (server.isEmpty()) co_return ack(s, ev.ack, refused);
        if (name == u"voice:unwatch") {
            s->watching.remove(server);
            removeMember(m_watchers, server, s);
            co_return ack(s, ev.ack, done);
        }
        // Rights come from the database functions run as the caller. The boolean comes back as
        // PostgreSQL text, where true is "t".
        const db::QueryResult r = co_await m_pool.runAs(
            s->caller, u"select corvel.is_server_member($1::uuid) or corvel.is_server_owner($1::uuid)"_s, db::params(server));
        if (!s || s->closed) co_return;
        if (!r.ok() || r.value(0, 0) != u"t") co_return ack(s, ev.ack, refused);
        s->watching.insert(server);
        m_watchers[server].insert(s);
        ack(s, ev.ack, done);
        co_await sendState(server); // now, and on every change from here on
        co_return;
    }
    if (name == u"voice:join") {
        const QString me = s->socketId, uid = s->userId;
        const QString raw = object(args).value(u"roomId"_s).toString();
        // For roomId "S:C", the server comes from before the first colon and the channel from the
        // rest. A roomId with no colon leaves the channel empty and is refused.
        const QString server = canonicalId(raw.section(u':', 0, 0)), channel = canonicalId(raw.section(u':', 1));
        if (server.isEmpty() || channel.isEmpty()) co_return ack(s, ev.ack, refused);
        const QString room = roomOf(server, channel);
        // The channel must be a voice channel of that server and readable by the caller.
        const db::QueryResult allowed = co_await m_pool.runAs(
            s->caller, u"select 1 from public.channels where id = $2::uuid and server_id = $1::uuid and type = 'voice'"_s,
            db::params(server, channel));
        if (!s || s->closed) co_return;
        if (!allowed.ok() || allowed.rows() != 1) co_return ack(s, ev.ack, refused);
        // One voice room at a time: joining another leaves the first.
        if (!s->voiceServer.isEmpty()) {
            const QString oldServer = std::exchange(s->voiceServer, {}), oldChannel = std::exchange(s->voiceChannel, {});
            removeMember(m_voiceRooms, roomOf(oldServer, oldChannel), s);
            // The old row is deleted before the new one is written, so the socket is never in two
            // rooms.
            co_await leaveVoice(s, s->socketId, oldServer, oldChannel);
            if (!s || s->closed) co_return;
        }
        // The client's name, cut to 64 characters, is only a fallback handed to the database
        // function.
        const QString fallback = object(args).value(u"nickName"_s).toString().left(64);
        // The own row first, then the members who joined before, in joining order.
        const db::QueryResult joined = co_await m_pool.run(
            u"select socket_id, user_id, nick_name, muted, sharing, is_self from corvel_relay.join_voice($1, $2::uuid, $3::uuid, $4::uuid, $5::uuid, $6)"_s,
            db::params(me, m_node, server, channel, uid, fallback));
        if (!s || s->closed) {
            // Gone while joining: the row must not outlive it.
            if (joined.ok()) co_await leaveVoice(nullptr, me, server, channel);
            co_return;
        }
        // The first row must be the socket's own (is_self "t"); otherwise the join is refused.
        if (!joined.ok() || joined.rows() < 1 || joined.value(0, 5) != u"t") co_return ack(s, ev.ack, refused);
        s->nickName = joined.value(0, 2);
        s->voiceServer = server;
        s->voiceChannel = channel;
        // The rising counter lets beat() tell joins made during its queries from older ones.
        s->voiceJoin = ++m_joins;
        m_voiceRooms[room].insert(s);
        QJsonArray list;
        // Rows from index 1 on are the members already in the room, sent to the joiner as its
        // peers.
        for (int i = 1; i < joined.rows(); ++i)
            list.append(QJsonObject{{u"socketId"_s, joined.value(i, 0)}, {u"userId"_s, joined.value(i, 1)},
                                    {u"nickName"_s, joined.value(i, 2)}, {u"muted"_s, joined.value(i, 3) == u"t"},
                                    {u"sharing"_s, joined.value(i, 4) == u"t"}});
        emitTo(s, u"voice:peers"_s, QJsonArray{list});
        ack(s, ev.ack, done);
        co_await sendState(server);
        co_return;
    }
    if (name == u"voice:leave") {
        // Leaving when not in a room still acknowledges success.
        if (s->voiceServer.isEmpty()) co_return ack(s, ev.ack, done);
        const QString server = std::exchange(s->voiceServer, {}), channel = std::exchange(s->voiceChannel, {});
        removeMember(m_voiceRooms, roomOf(server, channel), s);
        co_await leaveVoice(s, s->socketId, server, channel);
        if (s) ack(s, ev.ack, done);
        co_return;
    }
    if (name == u"voice:mute" || name == u"screen:start" || name == u"screen:stop") {
        if (s->voiceServer.isEmpty()) co_return ack(s, ev.ack, refused);
        const bool mute = name == u"voice:mute";
        // Mute accepts a bare boolean or {"muted": …}, and anything missing gives false. For the
        // screen events the value is true only for screen:start.
        const bool value = mute ? (args.isEmpty() ? false : (args.first().isObject() ? object(args).value(u"muted"_s).toBool() : args.first().toBool()))
                                : name == u"screen:start";
        const QString server = s->voiceServer, room = roomOf(s->voiceServer, s->voiceChannel), me = s->socketId;
        // Only one of two fixed column names enters the statement text; the socket id and the flag
        // go as parameters.
        const QString update = u"update corvel_relay.voice set %1 = $2::boolean where socket_id = $1"_s.arg(mute ? u"muted"_s : u"sharing"_s);
        const QString flag = value ? u"true"_s : u"false"_s;
        const db::QueryResult r = co_await m_pool.run(update, db::params(me, flag));
        // A failed update sends no event and no acknowledgement.
        if (!r.ok()) co_return;
        const QJsonObject out = mute ? QJsonObject{{u"socketId"_s, me}, {u"muted"_s, value}} : QJsonObject{{u"socketId"_s, me}};
        const QString event = mute ? u"voice:peer-mute"_s : value ? u"screen:started"_s : u"screen:stopped"_s;
        // Everyone in the room except the sender hears it, here and in the other processes.
        deliver({{u"k"_s, u"room"_s}, {u"r"_s, room}, {u"x"_s, me}, {u"e"_s, event}, {u"a"_s, QJsonArray{out}}});
        if (s) ack(s, ev.ack, done);
        co_await sendState(server);
        co_return;
    }
    // Signalling: only to a socket in the sender's voice room, with the sender named.
    static const QSet<QString> signalling{u"voice:offer"_s, u"voice:answer"_s, u"voice:ice-candidate"_s, u"screen:offer"_s,
                                          u"screen:answer"_s, u"screen:ice-candidate"_s, u"screen:watch"_s, u"screen:unwatch"_s};
    if (signalling.contains(name)) {
        const QJsonObject in = object(args);
        // The target is a socket id given either as a plain string or as {"to": …}.
        const QString to = args.isEmpty() ? QString() : args.first().isObject() ? in.value(u"to"_s).toString() : args.first().toString();
        if (s->voiceServer.isEmpty() || to.isEmpty() || to == s->socketId) co_return ack(s, ev.ack, refused);
        QJsonObject out{{u"from"_s, s->socketId}};
        QString event = name;
        if (name == u"screen:watch") event = u"screen:watch-request"_s;
        else if (name == u"screen:unwatch") event = u"screen:unwatch-request"_s;
        else if (name.endsWith(u"ice-candidate")) out.insert(u"candidate"_s, in.value(u"candidate"_s));
        else out.insert(u"sdp"_s, in.value(u"sdp"_s));
        if (name == u"voice:offer") {
            out.insert(u"userId"_s, s->userId);
            out.insert(u"nickName"_s, s->nickName);
        }
        const QString server = s->voiceServer, channel = s->voiceChannel;
        // A target on this process is checked against the sender's room without any query.
        if (Session *local = m_sockets.value(to)) {
            if (local->voiceServer != server || local->voiceChannel != channel) co_return ack(s, ev.ack, refused);
            emitTo(local, event, QJsonArray{out});
            co_return ack(s, ev.ack, done);
        }
        // Otherwise the target's row must place it in the same room. The event then goes out as
        // "to", and only the process holding that socket emits it.
        const db::QueryResult there = co_await m_pool.run(
            u"select 1 from corvel_relay.voice where socket_id = $1 and server_id = $2::uuid and channel_id = $3::uuid"_s,
            db::params(to, server, channel));
        if (!s || s->closed) co_return;
        if (!there.ok() || there.rows() != 1) co_return ack(s, ev.ack, refused);
        broadcast({{u"k"_s, u"to"_s}, {u"s"_s, to}, {u"e"_s, event}, {u"a"_s, QJsonArray{out}}});
        co_return ack(s, ev.ack, done);
    }
    // Any other event name is acknowledged with an error.
    ack(s, ev.ack, QJsonArray{QJsonObject{{u"error"_s, u"unknown event"_s}}});
}

// Relays typing to the conversation's other members, as the socket's verified user.
void RelayService::typing(Session *s, const QJsonArray &args) {
    const QJsonObject in = object(args);
    const QString channel = canonicalId(in.value(u"channelId"_s).toString());
    // A bad id gives an empty string, which is never among the joined chats, so such events are
    // dropped.
    if (!s->chats.contains(channel)) return; // only conversations this socket joined
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    // Counts reset with each new wall-clock second. The 21st typing event within one second, and
    // all later ones in that second, are dropped.
    if (second != s->typingWindow) s->typingWindow = second, s->typingCount = 0;
    if (++s->typingCount > kTypingPerSecond) return;
    // The conversation goes along: one connection may watch several.
    const QJsonObject out{{u"channelId"_s, channel}, {u"userId"_s, s->userId},
                          {u"nickName"_s, s->nickName.isEmpty() ? in.value(u"nickName"_s).toString().left(64) : s->nickName},
                          {u"isTyping"_s, in.value(u"isTyping"_s).toBool()}};
    deliver({{u"k"_s, u"chat"_s}, {u"c"_s, channel}, {u"x"_s, s->socketId}, {u"e"_s, u"chat:typing"_s}, {u"a"_s, QJsonArray{out}}});
}

// Takes a socket out of its voice room everywhere: its row goes, the room hears it left, and
// the server's watchers get the new state. `s` may be gone already (a closed connection).
QCoro::Task<> RelayService::leaveVoice(QPointer<Session> s, QString socketId, QString serverId, QString channelId) {
    Q_UNUSED(s);
    QPointer<RelayService> self(this);
    if (!socketId.isEmpty()) {
        // Deletes by socket id alone, whichever room the row is in.
        const db::QueryResult r = co_await m_pool.run(u"delete from corvel_relay.voice where socket_id = $1"_s, db::params(socketId));
        if (!self) co_return;
        // The room and the watchers are told even when the deletion failed.
        if (!r.ok()) qCWarning(lcRelay) << "leaving a voice room failed:" << r.error;
    }
    deliver({{u"k"_s, u"room"_s}, {u"r"_s, roomOf(serverId, channelId)}, {u"x"_s, socketId}, {u"e"_s, u"voice:peer-left"_s},
             {u"a"_s, QJsonArray{QJsonObject{{u"socketId"_s, socketId}}}}});
    co_await sendState(serverId);
}

// The server's voice state as stored, to this process's watchers of it and, through the
// others, to theirs.
QCoro::Task<> RelayService::sendState(QString serverId, bool toOthers) {
    QPointer<RelayService> self(this);
    // Other processes are asked to read the state for their own watchers, even when this process
    // has none.
    if (toOthers) broadcast({{u"k"_s, u"state"_s}, {u"s"_s, serverId}});
    if (m_watchers.value(serverId).isEmpty()) co_return;
    // One read at a time per server, again after it if anything changed meanwhile: answers
    // to reads running side by side could arrive out of order and leave an old state last.
    if (m_stateRuns.contains(serverId)) {
        // An entry in m_stateRuns means a read is running; true means another read must follow it.
        m_stateRuns[serverId] = true;
        co_return;
    }
    do {
        m_stateRuns[serverId] = false;
        const db::QueryResult rows = co_await m_pool.run(
            u"select channel_id::text, socket_id, user_id::text, nick_name, muted, sharing from corvel_relay.voice "
            "where server_id = $1::uuid order by joined_at"_s,
            db::params(serverId));
        if (!self) co_return;
        // A failed read publishes nothing, and continue still goes to the loop's condition, so a
        // flagged change is read again.
        if (!rows.ok()) continue;
        QJsonObject state;
        for (int i = 0; i < rows.rows(); ++i) {
            // Occupants are grouped by channel id and kept in joining order.
            QJsonArray occupants = state.value(rows.value(i, 0)).toArray();
            occupants.append(QJsonObject{{u"socketId"_s, rows.value(i, 1)}, {u"userId"_s, rows.value(i, 2)},
                                         {u"nickName"_s, rows.value(i, 3)}, {u"muted"_s, rows.value(i, 4) == u"t"},
                                         {u"sharing"_s, rows.value(i, 5) == u"t"}});
            state.insert(rows.value(i, 0), occupants);
        }
        const QJsonArray args{QJsonObject{{u"serverId"_s, serverId}, {u"state"_s, state}}};
        // A copy, because emitTo can close a slow client, and closing changes m_watchers during
        // the loop.
        const QSet<Session *> watchers = m_watchers.value(serverId);
        for (Session *w : watchers)
            if (!w->closed) emitTo(w, u"voice:state"_s, args);
    } while (m_stateRuns.value(serverId));
    m_stateRuns.remove(serverId);
}

// ---- Between processes --------------------------------------------------------------------

// Delivers an event to this process's sockets and sends it on to the others.
void RelayService::deliver(const QJsonObject &message) {
    const QString kind = message.value(u"k"_s).toString();
    const QString event = message.value(u"e"_s).toString();
    const QJsonArray args = message.value(u"a"_s).toArray();
    const QString except = message.value(u"x"_s).toString();
    // Encoded lazily, at most once, and only if some member receives it.
    QString packet; // encoded once for all members
    auto toMembers = [&](const QSet<Session *> &members) {
        for (Session *m : members) {
            // The sender, named in "x", never gets its own event back.
            if (m->closed || m->socketId == except) continue;
            if (packet.isEmpty()) packet = u"4"_s + encodeEvent(event, args);
            sendEngine(m, packet);
        }
    };
    if (kind == u"chat") toMembers(m_chatRooms.value(message.value(u"c"_s).toString()));
    else if (kind == u"room") toMembers(m_voiceRooms.value(message.value(u"r"_s).toString()));
    // A message carrying "n" came from another process and stops here; one without it is this
    // process's own and is forwarded.
    if (!message.contains(u"n"_s)) broadcast(message); // our own: the other processes' members too
}

void RelayService::broadcast(QJsonObject message) {
    // With no other processes nothing is queued. A message that is already stamped is never sent
    // again, so it cannot bounce between processes.
    if (!m_peers || message.contains(u"n"_s)) return;
    message.insert(u"n"_s, m_node);
    m_outgoing.push_back(compact(message));
    // Sending is serialised like receiving, which keeps the notifications of this process in
    // order.
    if (!m_sending) sendQueued();
}

QCoro::Task<> RelayService::sendQueued() {
    QPointer<RelayService> self(this);
    m_sending = true;
    while (!m_outgoing.empty()) {
        const QString payload = std::move(m_outgoing.front());
        m_outgoing.pop_front();
        db::QueryResult sent;
        // The limit is checked in UTF-8 bytes, the unit PostgreSQL measures the payload in.
        if (payload.toUtf8().size() <= kMaxNotify) {
            sent = co_await m_pool.run(u"select pg_notify('corvel_relay', $1)"_s, db::params(payload));
        } else {
            // Too large for a notification (a long session description): by reference.
            sent = co_await m_pool.run(u"with p as (insert into corvel_relay.parcels (body) values ($1) returning id) "
                                       "select pg_notify('corvel_relay', json_build_object('n', $2::text, 'p', p.id)::text) from p"_s,
                                       db::params(payload, m_node));
        }
        if (!self) co_return;
        // A failed send is logged and the queue carries on.
        if (!sent.ok()) qCWarning(lcRelay) << "an event for the other relay processes was lost:" << sent.error;
    }
    m_sending = false;
}

QCoro::Task<> RelayService::receiveQueued() {
    QPointer<RelayService> self(this);
    m_receiving = true;
    while (!m_incoming.empty()) {
        const QString payload = std::move(m_incoming.front());
        m_incoming.pop_front();
        co_await onNotified(payload);
        if (!self) co_return;
    }
    m_receiving = false;
}

QCoro::Task<> RelayService::onNotified(QString payload) {
    QPointer<RelayService> self(this);
    QJsonObject message = QJsonDocument::fromJson(payload.toUtf8()).object();
    // This process's own notifications reach its listener too, and are ignored here.
    if (message.value(u"n"_s).toString() == m_node) co_return;
    // Hearing from another process turns broadcasting on without waiting for the next beat.
    m_peers = true;
    if (message.contains(u"p"_s)) {
        // A parcel reference is replaced by its stored body; if the row is gone or unreadable the
        // event is dropped.
        const QString parcel = QString::number(message.value(u"p"_s).toInteger());
        const db::QueryResult r = co_await m_pool.run(u"select body from corvel_relay.parcels where id = $1::bigint"_s,
                                                      db::params(parcel));
        if (!self || !r.ok() || r.rows() != 1) co_return;
        message = QJsonDocument::fromJson(r.value(0, 0).toUtf8()).object();
    }
    const QString kind = message.value(u"k"_s).toString();
    // A direct message goes only to the named socket, and only if it lives on this process.
    if (kind == u"to") {
        if (Session *s = m_sockets.value(message.value(u"s"_s).toString()); s && !s->closed)
            emitTo(s, message.value(u"e"_s).toString(), message.value(u"a"_s).toArray());
        co_return;
    }
    if (kind == u"state") {
        // Read here, for this process's watchers only.
        co_await sendState(message.value(u"s"_s).toString(), false);
        co_return;
    }
    // Chat and room messages reach local members; their "n" stamp keeps deliver from forwarding
    // them again.
    deliver(message);
}

// Says this process is alive, learns whether others are, and takes the occupants of processes
// that stopped beating out of their rooms.
QCoro::Task<> RelayService::beat() {
    QPointer<RelayService> self(this);
    // With a 20000 ms ping timeout, processes silent for more than 12000 ms count as dead.
    const QString dead = u"%1 milliseconds"_s.arg(m_config.relayPingTimeoutMs * 3 / 5);
    // One statement updates this process's seen_at and counts the other processes seen within the
    // last minute.
    const db::QueryResult alive = co_await m_pool.run(
        u"with me as (insert into corvel_relay.nodes (id) values ($1::uuid) on conflict (id) do update set seen_at = now()) "
        "select count(*) from corvel_relay.nodes where id <> $1::uuid and seen_at > now() - interval '1 minute'"_s,
        db::params(m_node));
    if (!self || !alive.ok()) co_return;
    // Events go out to every process seen lately, not only those beating on time: a process
    // that stalls for a moment must not miss them.
    m_peers = alive.value(0, 0).toInt() > 0;
    // Never this process's own rows: it knows it is alive, however late its beat.
    const db::QueryResult gone = co_await m_pool.run(
        u"delete from corvel_relay.voice v where v.node_id <> $2::uuid and not exists (select 1 from corvel_relay.nodes n "
        "where n.id = v.node_id and n.seen_at > now() - $1::interval) "
        "returning socket_id, server_id::text, channel_id::text"_s,
        db::params(dead, m_node));
    if (!self || !gone.ok()) co_return;
    QSet<QString> servers;
    for (int i = 0; i < gone.rows(); ++i) {
        const QString socketId = gone.value(i, 0), server = gone.value(i, 1), channel = gone.value(i, 2);
        servers.insert(server);
        if (Session *local = m_sockets.value(socketId); local && local->voiceServer == server) {
            // Our own row went while this process stalled: it is out of the room now, and told,
            // so it joins again.
            removeMember(m_voiceRooms, roomOf(server, channel), local);
            local->voiceServer.clear();
            local->voiceChannel.clear();
            emitTo(local, u"voice:removed"_s, QJsonArray{QJsonObject{{u"reason"_s, u"stale"_s}}});
        }
        // Each removed row's room hears that the socket left, here and in the other processes.
        deliver({{u"k"_s, u"room"_s}, {u"r"_s, roomOf(server, channel)}, {u"x"_s, socketId}, {u"e"_s, u"voice:peer-left"_s},
                 {u"a"_s, QJsonArray{QJsonObject{{u"socketId"_s, socketId}}}}});
    }
    // Watchers get the new state once for each affected server.
    for (const QString &server : std::as_const(servers)) {
        co_await sendState(server);
        if (!self) co_return;
    }
    // This process's own rows may have gone while it stalled (the others took it for dead and
    // told the rooms): its sockets are out of those rooms now here too.
    const quint64 joinsBefore = m_joins;
    const db::QueryResult mine = co_await m_pool.run(u"select socket_id from corvel_relay.voice where node_id = $1::uuid"_s,
                                                     db::params(m_node));
    if (!self || !mine.ok()) co_return;
    QSet<QString> present;
    for (int i = 0; i < mine.rows(); ++i) present.insert(mine.value(i, 0));
    const QList<Session *> sockets = m_sockets.values();
    for (Session *local : sockets) {
        // A socket that still holds a room here but has no row in the table is taken out and told,
        // so that it joins again.
        if (local->closed || local->voiceServer.isEmpty() || local->voiceJoin > joinsBefore || present.contains(local->socketId))
            continue;
        removeMember(m_voiceRooms, roomOf(local->voiceServer, local->voiceChannel), local);
        local->voiceServer.clear();
        local->voiceChannel.clear();
        emitTo(local, u"voice:removed"_s, QJsonArray{QJsonObject{{u"reason"_s, u"stale"_s}}});
    }
    co_await revalidate();
    if (!self) co_return;
    // Old nodes and parcels are pruned without waiting for the result.
    m_pool.run(u"delete from corvel_relay.nodes where seen_at < now() - interval '1 hour'"_s);
    m_pool.run(u"delete from corvel_relay.parcels where sent_at < now() - interval '1 minute'"_s);
}

// Rights are checked at join; a member removed since (kicked, left, the conversation gone)
// is taken out of what it joined at the next beat, all local sockets in two statements.
QCoro::Task<> RelayService::revalidate() {
    QPointer<RelayService> self(this);
    QStringList serverUsers, servers, chatUsers, chats;
    for (Session *s : std::as_const(m_sockets)) {
        if (s->closed) continue;
        // A voice room counts as holding its server, so a member who loses the server loses the
        // room too.
        QSet<QString> held = s->watching;
        if (!s->voiceServer.isEmpty()) held.insert(s->voiceServer);
        // Two parallel lists of user and id pairs; unnest zips the two arrays back into pairs.
        for (const QString &server : std::as_const(held)) serverUsers.append(s->userId), servers.append(server);
        for (const QString &chat : std::as_const(s->chats)) chatUsers.append(s->userId), chats.append(chat);
    }
    if (servers.isEmpty() && chats.isEmpty()) co_return;
    // Builds a PostgreSQL array literal such as {id1,id2}.
    auto array = [](const QStringList &ids) { return u'{' + ids.join(u',') + u'}'; };
    // Pairs whose user is neither a member nor the owner of the server.
    const db::QueryResult lostServers = co_await m_pool.run(
        u"select t.u::text, t.s::text from unnest($1::uuid[], $2::uuid[]) as t(u, s) "
        "where not exists (select 1 from public.server_members m where m.server_id = t.s and m.user_id = t.u) "
        "and not exists (select 1 from public.servers v where v.id = t.s and v.owner_id = t.u)"_s,
        db::params(array(serverUsers), array(servers)));
    if (!self) co_return;
    // Pairs whose channel is gone, or whose user is no longer in the direct conversation or no
    // longer belongs to the channel's server.
    const db::QueryResult lostChats = co_await m_pool.run(
        u"select t.u::text, t.c::text from unnest($1::uuid[], $2::uuid[]) as t(u, c) "
        "left join public.channels ch on ch.id = t.c "
        "where ch.id is null "
        "or (ch.server_id is null and not exists (select 1 from public.channel_members cm where cm.channel_id = t.c and cm.user_id = t.u)) "
        "or (ch.server_id is not null and not exists (select 1 from public.server_members m where m.server_id = ch.server_id and m.user_id = t.u) "
        "    and not exists (select 1 from public.servers v where v.id = ch.server_id and v.owner_id = t.u))"_s,
        db::params(array(chatUsers), array(chats)));
    if (!self) co_return;
    QSet<std::pair<QString, QString>> goneServers, goneChats;
    // A failed query yields no removals.
    for (int i = 0; lostServers.ok() && i < lostServers.rows(); ++i) goneServers.insert({lostServers.value(i, 0), lostServers.value(i, 1)});
    for (int i = 0; lostChats.ok() && i < lostChats.rows(); ++i) goneChats.insert({lostChats.value(i, 0), lostChats.value(i, 1)});
    if (goneServers.isEmpty() && goneChats.isEmpty()) co_return;
    const QList<Session *> sockets = m_sockets.values();
    for (Session *s : sockets) {
        if (s->closed) continue;
        // Iterates over a copy, because entries are removed from the set inside the loop.
        for (const QString &chat : QSet<QString>(s->chats))
            if (goneChats.contains({s->userId, chat})) s->chats.remove(chat), removeMember(m_chatRooms, chat, s);
        for (const QString &server : QSet<QString>(s->watching))
            if (goneServers.contains({s->userId, server})) s->watching.remove(server), removeMember(m_watchers, server, s);
        if (!s->voiceServer.isEmpty() && goneServers.contains({s->userId, s->voiceServer})) {
            const QString server = std::exchange(s->voiceServer, {}), channel = std::exchange(s->voiceChannel, {});
            removeMember(m_voiceRooms, roomOf(server, channel), s);
            // Runs without awaiting, so one slow deletion does not hold up the other sockets.
            leaveVoice(nullptr, s->socketId, server, channel);
            emitTo(s, u"voice:removed"_s, QJsonArray{QJsonObject{{u"reason"_s, u"access"_s}}});
        }
    }
}

} // namespace corvel::server::relay
