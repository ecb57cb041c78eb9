#include "realtime/realtime_service.h"

#include "auth/auth_caller.h"

#include <QCoroTimer>
#include <QJsonDocument>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace corvel::server::realtime {
namespace {

QString jsonText(const QJsonValue &v) {
    if (v.isString()) return v.toString();
    if (v.isBool()) return v.toBool() ? u"true"_s : u"false"_s;
    if (v.isNull() || v.isUndefined()) return u"null"_s;
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

QString callerKey(const db::Caller &c) { return c.role + u'/' + c.claims.value(u"sub").toString(); }

} // namespace

RealtimeService::RealtimeService(const ServerConfig &config, db::Pool &pool, rest::SchemaCache &schema, QObject *parent)
    : QObject(parent), m_config(config), m_pool(pool), m_schema(schema) {
    // The change log only bridges commit and delivery; old entries are dropped.
    m_cleanup.setInterval(std::chrono::minutes(1));
    connect(&m_cleanup, &QTimer::timeout, this, [this] {
        m_pool.run(u"delete from corvel_realtime.changes where committed_at < now() - interval '5 minutes'"_s);
        m_pool.run(u"delete from corvel_realtime.deletions where deleted_at < now() - interval '5 minutes'"_s);
    });
}

RealtimeService::~RealtimeService() {
    for (Client *c : std::as_const(m_clients)) delete c;
}

void RealtimeService::attach(http::HttpServer &server) {
    server.acceptWebSockets(
        u"/realtime/v1/websocket"_s,
        [this](const http::Request &request) {
            return QUrlQuery(request.url).queryItemValue(u"apikey"_s).toUtf8() == m_config.publishableKey ||
                   request.header("apikey") == m_config.publishableKey;
        },
        [this](QWebSocket *socket) { accept(socket); });
}

QCoro::Task<QString> RealtimeService::start() {
    const db::QueryResult sync = co_await m_pool.run(u"select corvel_realtime.sync()"_s);
    if (!sync.ok()) co_return u"change capture is not set up: "_s + sync.error;
    // Changes already committed when we start are not news: those at or after the horizon are
    // kept as delivered id ranges.
    const db::QueryResult horizon = co_await m_pool.run(
        u"select s.xmin::text, c.id from (select pg_snapshot_xmin(pg_current_snapshot()) as xmin) s "
        "left join corvel_realtime.changes c on c.xid >= s.xmin order by c.id"_s);
    if (!horizon.ok()) co_return horizon.error;
    m_horizon = horizon.value(0, 0);
    for (int i = 0; i < horizon.rows(); ++i) {
        if (horizon.isNull(i, 1)) continue;
        const qint64 id = horizon.value(i, 1).toLongLong();
        if (!m_forgotten.empty() && std::prev(m_forgotten.end())->second + 1 == id) std::prev(m_forgotten.end())->second = id;
        else m_forgotten.emplace(id, id);
    }
    m_listener = std::make_unique<db::Connection>();
    const QString open = co_await m_listener->open(m_config.databaseUrl);
    if (!open.isEmpty()) co_return open;
    connect(m_listener.get(), &db::Connection::notified, this, [this] { drain(); });
    connect(m_listener.get(), &db::Connection::lost, this, [this] { reconnect(); });
    const QString listening = co_await m_listener->listen(u"corvel_realtime"_s);
    if (!listening.isEmpty()) co_return listening;
    m_cleanup.start();
    co_return QString();
}

QCoro::Task<> RealtimeService::reconnect() {
    QPointer<RealtimeService> self(this);
    qWarning("live changes: database connection lost, reconnecting");
    std::unique_ptr<db::Connection> conn = co_await db::listenAgain(m_config.databaseUrl, u"corvel_realtime"_s, self.data());
    if (!self || !conn) co_return;
    m_listener = std::move(conn);
    connect(m_listener.get(), &db::Connection::notified, this, [this] { drain(); });
    connect(m_listener.get(), &db::Connection::lost, this, [this] { reconnect(); });
    drain(); // catch up with what was committed meanwhile
}

void RealtimeService::accept(QWebSocket *socket) {
    auto *client = new Client;
    client->id = m_nextClient++;
    client->socket = socket;
    socket->setParent(this);
    // Phoenix frames are small; anything larger is refused by the socket before it is parsed.
    socket->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    client->arrays = QUrlQuery(socket->requestUrl()).queryItemValue(u"vsn"_s) != u"1.0.0";
    m_clients.append(client);
    m_clientsById.insert(client->id, client);
    connect(socket, &QWebSocket::textMessageReceived, this, [this, client](const QString &text) { onMessage(client, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [client] {
        client->socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported, u"text frames only"_s);
    });
    connect(socket, &QWebSocket::disconnected, this, [this, client] {
        m_clients.removeAll(client);
        m_clientsById.remove(client->id);
        if (QWebSocket *gone = client->socket) {
            gone->disconnect(this);
            gone->deleteLater();
        }
        client->socket = nullptr;
        // A send that found the client too slow aborts it from inside a handler that still
        // holds this record; it goes once that handler has returned.
        QTimer::singleShot(0, this, [client] { delete client; });
    });
}

void RealtimeService::send(Client *client, const QString &joinRef, const QString &ref, const QString &topic,
                           const QString &event, const QJsonObject &payload) {
    if (!client->socket) return;
    auto orNull = [](const QString &s) { return s.isEmpty() ? QJsonValue() : QJsonValue(s); };
    const QJsonDocument doc = client->arrays
        ? QJsonDocument(QJsonArray{orNull(joinRef), orNull(ref), topic, event, payload})
        : QJsonDocument(QJsonObject{{u"join_ref"_s, orNull(joinRef)}, {u"ref"_s, orNull(ref)}, {u"topic"_s, topic},
                                    {u"event"_s, event}, {u"payload"_s, payload}});
    // A client that stops reading would make us hold everything sent to it.
    if (client->socket->bytesToWrite() > kMaxUnsentBytes) {
        client->socket->abort();
        return;
    }
    client->socket->sendTextMessage(QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
}

void RealtimeService::reply(Client *client, const QString &joinRef, const QString &ref, const QString &topic,
                            const QString &status, const QJsonObject &response) {
    send(client, joinRef, ref, topic, u"phx_reply"_s, {{u"status"_s, status}, {u"response"_s, response}});
}

void RealtimeService::onMessage(Client *client, const QString &text) {
    const auto frame = parseFrame(text.toUtf8());
    if (!frame) return; // unreadable frames are ignored, as the protocol's server does
    const QString &joinRef = frame->joinRef, &ref = frame->ref, &topic = frame->topic, &event = frame->event;
    const QJsonObject &payload = frame->payload;
    if (topic == u"phoenix" && event == u"heartbeat") return reply(client, {}, ref, topic, u"ok"_s, {});
    if (event == u"phx_join") return join(client, joinRef, ref, topic, payload);
    auto it = client->channels.find(topic);
    if (it == client->channels.end()) return reply(client, joinRef, ref, topic, u"error"_s, {{u"reason"_s, u"unmatched topic"_s}});
    if (event == u"phx_leave") {
        const QString jr = it->joinRef;
        client->channels.erase(it);
        reply(client, joinRef, ref, topic, u"ok"_s, {});
        return send(client, jr, {}, topic, u"phx_close"_s, {});
    }
    if (event == u"access_token") {
        QString reason;
        auto caller = auth::callerForToken(payload.value(u"access_token").toString().toUtf8(), m_config.publishableKey,
                                           m_config.jwtSecret, &reason);
        if (!caller) {
            const QString jr = it->joinRef;
            client->channels.erase(it);
            send(client, jr, {}, topic, u"system"_s,
                 {{u"status"_s, u"error"_s}, {u"message"_s, u"Invalid token: "_s + reason}, {u"extension"_s, u"system"_s}});
            return send(client, jr, {}, topic, u"phx_close"_s, {});
        }
        it->caller = *caller;
        return reply(client, joinRef, ref, topic, u"ok"_s, {});
    }
    reply(client, joinRef, ref, topic, u"ok"_s, {}); // broadcast and presence are not offered
}

void RealtimeService::join(Client *client, const QString &joinRef, const QString &ref, const QString &topic,
                           const QJsonObject &payload) {
    QString reason;
    auto caller = auth::callerForToken(payload.value(u"access_token").toString().toUtf8(), m_config.publishableKey,
                                       m_config.jwtSecret, &reason);
    if (!caller) return reply(client, joinRef, ref, topic, u"error"_s, {{u"reason"_s, u"Invalid token: "_s + reason}});
    if (!client->channels.contains(topic) && client->channels.size() >= kMaxChannels)
        return reply(client, joinRef, ref, topic, u"error"_s, {{u"reason"_s, u"Too many channels (at most %1)"_s.arg(kMaxChannels)}});
    auto parsed = parseBindings(payload, m_schema);
    if (auto *refusal = std::get_if<QString>(&parsed)) return reply(client, joinRef, ref, topic, u"error"_s, {{u"reason"_s, *refusal}});
    Channel channel{topic, joinRef, *caller, std::get<QList<Binding>>(std::move(parsed))};
    QJsonArray accepted;
    for (Binding &b : channel.bindings) {
        b.id = m_nextBinding++;
        QJsonObject echo{{u"id"_s, b.id}, {u"event"_s, b.event}, {u"schema"_s, u"public"_s}, {u"table"_s, b.table}};
        if (!b.filter.isEmpty()) echo.insert(u"filter"_s, b.filter);
        accepted.append(echo);
    }
    client->channels.insert(topic, channel);
    reply(client, joinRef, ref, topic, u"ok"_s, {{u"postgres_changes"_s, accepted}});
    if (!accepted.isEmpty())
        send(client, joinRef, {}, topic, u"system"_s,
             {{u"channel"_s, topic.mid(topic.indexOf(u':') + 1)}, {u"extension"_s, u"postgres_changes"_s},
              {u"message"_s, u"Subscribed to PostgreSQL"_s}, {u"status"_s, u"ok"_s}});
}

// Takes every change that became visible since the last look, in id order, each once. Ids are
// handed out when a change is captured, but transactions commit in another order, so a change
// with a smaller id can appear after a larger one was read: changes newer than the oldest
// running transaction (the horizon) are remembered as delivered instead of being passed by a
// high-water mark, and forgotten once the horizon moves past their transaction.
QCoro::Task<> RealtimeService::drain() {
    if (m_draining) {
        m_pending = true;
        co_return;
    }
    QPointer<RealtimeService> self(this);
    m_draining = true;
    do {
        m_pending = false;
        const QString horizon = m_horizon;
        const QString seen = deliveredRanges();
        const QString trimForgotten = m_forgotten.empty() ? u"false"_s : u"true"_s;
        // The snapshot's xmin comes from the same statement as the rows: a transaction that
        // commits after this read is at or above it, so its changes are read next time.
        const db::QueryResult batch = co_await m_pool.run(
            u"select c.id, c.table_name, c.op, coalesce(c.new_row, '{}')::text, coalesce(c.old_row, '{}')::text, "
            "to_json(c.committed_at) #>> '{}', c.xid::text, s.xmin::text, "
            "case when $3::boolean then (select min(id) from corvel_realtime.changes where xid >= s.xmin) end "
            "from (select pg_snapshot_xmin(pg_current_snapshot()) as xmin) s left join lateral ("
            "  select * from corvel_realtime.changes where xid >= $1::xid8 and schema_name = 'public' "
            "  and not (id <@ $2::int8multirange) order by id limit 500) c on true "
            "order by c.id"_s,
            db::params(horizon, seen, trimForgotten));
        if (!self) co_return;
        if (!batch.ok()) {
            // Nothing is lost: the changes stay in the log; look again shortly.
            qWarning("live changes: reading the change log failed (%s); retrying", qPrintable(batch.error));
            QTimer::singleShot(kRetryDelay, this, [this] { drain(); });
            break;
        }
        if (batch.rows() == 0) break;
        QList<Change> changes;
        for (int i = 0; i < batch.rows(); ++i) {
            if (batch.isNull(i, 0)) continue; // no change: the row only carries the snapshot
            m_delivered.insert(batch.value(i, 0).toLongLong(), batch.value(i, 6));
            changes.append({batch.value(i, 1), batch.value(i, 2), batch.value(i, 5), batch.value(i, 6),
                            QJsonDocument::fromJson(batch.bytes(i, 3)).object(),
                            QJsonDocument::fromJson(batch.bytes(i, 4)).object()});
        }
        // Deletions of one table by one transaction are checked together (a cascade may
        // bring hundreds); everything else one by one, in order.
        for (qsizetype i = 0; i < changes.size();) {
            qsizetype end = i + 1;
            if (changes[i].op == u"DELETE")
                while (end < changes.size() && changes[end].op == u"DELETE" && changes[end].table == changes[i].table &&
                       changes[end].xid == changes[i].xid)
                    ++end;
            QList<Change> group = changes.mid(i, end - i);
            co_await deliver(std::move(group));
            if (!self) co_return;
            i = end;
        }
        if (changes.size() == 500) {
            m_pending = true;
            continue;
        }
        // Everything before the new horizon is final and has been read.
        advanceHorizon(batch.value(0, 7), batch.isNull(0, 8) ? -1 : batch.value(0, 8).toLongLong());
    } while (m_pending);
    m_draining = false;
}

// The ids already delivered, as a multirange literal for the reader's query.
QString RealtimeService::deliveredRanges() const {
    QList<std::pair<qint64, qint64>> ranges; // inclusive
    ranges.reserve(m_delivered.size() + qsizetype(m_forgotten.size()));
    for (auto it = m_delivered.cbegin(); it != m_delivered.cend(); ++it) ranges.append({it.key(), it.key()});
    for (const auto &[lo, hi] : m_forgotten) ranges.append({lo, hi});
    std::sort(ranges.begin(), ranges.end());
    QString out(u'{');
    for (qsizetype i = 0; i < ranges.size();) {
        qint64 lo = ranges[i].first, hi = ranges[i].second;
        for (++i; i < ranges.size() && ranges[i].first <= hi + 1; ++i) hi = std::max(hi, ranges[i].second);
        if (out.size() > 1) out += u',';
        out += u"[%1,%2]"_s.arg(lo).arg(hi);
    }
    return out + u'}';
}

void RealtimeService::advanceHorizon(const QString &next, qint64 oldestOpen) {
    const quint64 horizon = next.toULongLong();
    if (horizon > m_horizon.toULongLong()) m_horizon = next;
    const quint64 current = m_horizon.toULongLong();
    m_delivered.removeIf([&](QHash<qint64, QString>::iterator it) { return it.value().toULongLong() < current; });
    // Ranges below every change still at or after the horizon can no longer be read anyway.
    if (oldestOpen < 0) m_forgotten.clear();
    else
        for (auto it = m_forgotten.begin(); it != m_forgotten.end() && it->second < oldestOpen;) it = m_forgotten.erase(it);
    // A transaction left open for long holds the horizon back. Past this many remembered
    // changes the oldest are kept only as id ranges (their transactions no longer matter):
    // still never read again, while changes of any transaction still running stay readable.
    if (m_delivered.size() > kMaxRemembered) {
        qWarning("live changes: a long-running transaction holds back %lld changes; keeping the oldest as ranges",
                 qlonglong(m_delivered.size()));
        QList<qint64> ids = m_delivered.keys();
        std::sort(ids.begin(), ids.end());
        const qsizetype drop = ids.size() - kMaxRemembered / 2;
        for (qsizetype i = 0; i < drop; ++i) {
            m_delivered.remove(ids[i]);
            auto after = m_forgotten.upper_bound(ids[i]);
            if (after != m_forgotten.begin() && std::prev(after)->second + 1 >= ids[i]) {
                auto before = std::prev(after);
                before->second = std::max(before->second, ids[i]);
            } else {
                m_forgotten.emplace(ids[i], ids[i]);
            }
        }
    }
}

// Which of `changes` `caller` may read: inserts and updates as the row is now; deletions as
// the old rows were, put back for a moment with what their transaction deleted alongside
// them, inside a transaction that is rolled back.
QCoro::Task<std::optional<QList<bool>>> RealtimeService::mayRead(db::Caller caller, const rest::Table *t, QList<Change> changes) {
    QList<bool> readable(changes.size(), false);
    QStringList match;
    for (const QString &k : t->primaryKey) match.append(u"x.\"%1\" = o.\"%1\""_s.arg(k));
    const QString keyMatch = match.join(u" and "_s);
    if (changes.first().op != u"DELETE") {
        QStringList where, values;
        for (qsizetype i = 0; i < t->primaryKey.size(); ++i) {
            const rest::Column *col = t->column(t->primaryKey[i]);
            where.append(u"\"%1\" = $%2::%3"_s.arg(col->name).arg(i + 1).arg(col->type));
            values.append(jsonText(changes.first().newRow.value(col->name)));
        }
        const QString check = u"select 1 from public.\"%1\" where %2"_s.arg(t->name, where.join(u" and "_s));
        const db::QueryResult r = co_await m_pool.runAs(caller, check, values);
        if (!r.ok()) co_return std::nullopt;
        readable[0] = r.rows() == 1;
        co_return readable;
    }
    QJsonArray oldRows;
    for (const Change &c : std::as_const(changes)) oldRows.append(c.oldRow);
    const QString rowsJson = QString::fromUtf8(QJsonDocument(oldRows).toJson(QJsonDocument::Compact));
    // Replica mode skips triggers, so foreign keys and our own capture stay out of it. A row
    // written later under the same key gives way to the old one.
    QList<std::pair<QString, QStringList>> restore;
    restore.append({u"set local session_replication_role = replica"_s, {}});
    restore.append({u"select corvel_realtime.restore_context($1::xid8, $2)"_s, {changes.first().xid, t->name}});
    restore.append({u"delete from public.\"%1\" x using jsonb_populate_recordset(null::public.\"%1\", $1::jsonb) o where %2"_s
                        .arg(t->name, keyMatch),
                    {rowsJson}});
    restore.append({u"insert into public.\"%1\" select * from jsonb_populate_recordset(null::public.\"%1\", $1::jsonb) "
                     "on conflict do nothing"_s.arg(t->name),
                    {rowsJson}});
    const QString check = u"select r.n - 1 from jsonb_array_elements($1::jsonb) with ordinality r(row, n), "
                          "lateral jsonb_populate_record(null::public.\"%1\", r.row) o join public.\"%1\" x on %2"_s
                              .arg(t->name, keyMatch);
    const QStringList checkParams{rowsJson};
    const db::QueryResult r = co_await m_pool.checkAs(caller, restore, check, checkParams);
    if (!r.ok()) co_return std::nullopt;
    for (int i = 0; i < r.rows(); ++i) {
        const qsizetype n = r.value(i, 0).toLongLong();
        if (n >= 0 && n < readable.size()) readable[n] = true;
    }
    co_return readable;
}

QCoro::Task<> RealtimeService::deliver(QList<Change> changes) {
    const rest::Table *t = m_schema.table(changes.first().table);
    if (!t) co_return;
    const QString op = changes.first().op;
    QList<Target> targets;
    for (qsizetype i = 0; i < changes.size(); ++i) {
        const QJsonObject &row = op == u"DELETE" ? changes[i].oldRow : changes[i].newRow;
        for (Client *client : std::as_const(m_clients)) {
            for (const Channel &channel : std::as_const(client->channels)) {
                QJsonArray ids;
                for (const Binding &b : channel.bindings) {
                    if (b.table != t->name || (b.event != u"*" && b.event != op)) continue;
                    if (!b.filterColumn.isEmpty() && jsonText(row.value(b.filterColumn)) != b.filterValue) continue;
                    ids.append(b.id);
                }
                if (!ids.isEmpty()) targets.append({i, client->id, channel.topic, channel.joinRef, ids, channel.caller});
            }
        }
    }
    if (targets.isEmpty()) co_return;
    co_await deliverTo(std::move(changes), std::move(targets), 0);
}

// Sends each change to the targets whose caller may read it, asked once per distinct caller.
// A check that fails (a timeout, no free connection) is not a refusal: those targets are
// tried again a few times before the change is given up for them.
QCoro::Task<> RealtimeService::deliverTo(QList<Change> changes, QList<Target> targets, int attempt) {
    QPointer<RealtimeService> self(this);
    const rest::Table *t = m_schema.table(changes.first().table);
    if (!t) co_return;
    const QString table = t->name;
    const QString op = changes.first().op;
    QHash<QString, std::optional<QList<bool>>> allowed;
    for (const Target &target : std::as_const(targets)) {
        const QString who = callerKey(target.caller);
        if (allowed.contains(who)) continue;
        QList<Change> asked = changes;
        std::optional<QList<bool>> may = co_await mayRead(target.caller, t, std::move(asked));
        if (!self) co_return;
        allowed.insert(who, std::move(may));
    }
    QList<Target> failed;
    for (const Target &target : std::as_const(targets)) {
        const std::optional<QList<bool>> &may = allowed[callerKey(target.caller)];
        if (!may) {
            failed.append(target);
            continue;
        }
        if (!may->value(target.change)) continue;
        // Looked up again by id: the client may have left, and a new one may live at its address.
        Client *client = m_clientsById.value(target.client);
        if (!client) continue;
        // The channel may have been left or re-joined as someone else meanwhile.
        const auto channel = client->channels.constFind(target.topic);
        if (channel == client->channels.constEnd() || callerKey(channel->caller) != callerKey(target.caller)) continue;
        const Change &c = changes[target.change];
        // A deletion carries only the old row's key.
        QJsonObject key;
        for (const QString &k : t->primaryKey) key.insert(k, c.oldRow.value(k));
        QJsonObject data{{u"schema"_s, u"public"_s}, {u"table"_s, table}, {u"commit_timestamp"_s, c.committedAt},
                         {u"type"_s, op}, {u"columns"_s, QJsonArray{}}, {u"errors"_s, QJsonValue()}};
        if (op != u"DELETE") data.insert(u"record"_s, c.newRow);
        if (op != u"INSERT") data.insert(u"old_record"_s, key);
        send(client, target.joinRef, {}, target.topic, u"postgres_changes"_s, {{u"ids"_s, target.ids}, {u"data"_s, data}});
    }
    if (failed.isEmpty()) co_return;
    if (attempt + 1 >= kCheckAttempts) {
        qWarning("live changes: a %s on %s could not be checked for %lld listeners; given up", qPrintable(op),
                 qPrintable(table), qlonglong(failed.size()));
        co_return;
    }
    qWarning("live changes: a read check failed; trying again");
    QTimer::singleShot(kRetryDelay * (1 << attempt), this, [this, changes, failed, attempt] {
        deliverTo(changes, failed, attempt + 1);
    });
}

} // namespace corvel::server::realtime
