#include "host/host_notifier.h"

#include "bridge/bridge_core.h"
#include "backend/backend_realtime.h"

#include <QDBusMessage>
#include <QDateTime>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QTextBoundaryFinder>

using namespace Qt::StringLiterals;

namespace corvel::host {
namespace {

constexpr char kInterface[] = "org.freedesktop.Notifications";
// A service that does not answer in this time is taken as absent for that call.
constexpr int kCallTimeoutMs = 5000;

QString friendRequestText() { return u"Size arkadaşlık isteği gönderdi"_s; }

// The name a notification is titled with: the profile's only, never what a sender wrote into
// a notification row, so nobody can pass as someone else.
QString shownName(const std::optional<backend::UserRecord> &user) {
    const QString name = notificationBody(user ? (!user->nickName.isEmpty() ? user->nickName : user->name) : QString(), false, 64);
    return name.isEmpty() ? u"Birisi"_s : name;
}

// What makes a row worth announcing again: the fold of a new message rewrites text and time.
QString signature(const QJsonObject &item) {
    return item.value(u"type").toString() + u'\x1f' + QString::number(item.value(u"createdAt").toInteger()) + u'\x1f' +
           item.value(u"message").toString();
}

} // namespace

QString notificationBody(const QString &text, bool markup, int limit) {
    // Only what is shown is looked at, so a huge message costs what a short one does.
    const QString head = text.left(limit * 8);
    QString flat;
    flat.reserve(head.size());
    bool blank = false;
    for (const QChar c : head) {
        const QChar::Category cat = c.category();
        // Controls, line breaks and direction overrides would break or reorder the popup.
        // Joiners stay: they hold emoji sequences together.
        const bool joiner = c == QChar(0x200C) || c == QChar(0x200D);
        const bool space = c.isSpace() || cat == QChar::Other_Control || (cat == QChar::Other_Format && !joiner) ||
                           cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
        if (space) {
            blank = !flat.isEmpty();
            continue;
        }
        if (blank) flat.append(u' ');
        blank = false;
        flat.append(c);
    }
    // Cut at a character boundary as people count them (an emoji is never split).
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, flat);
    int count = 0;
    while (graphemes.toNextBoundary() >= 0 && graphemes.position() < flat.size()) {
        if (++count == limit) {
            flat = flat.left(graphemes.position()) + u"…"_s;
            break;
        }
    }
    if (count < limit && head.size() < text.size()) flat += u"…"_s;
    return markup ? flat.toHtmlEscaped() : flat;
}

DesktopNotifier::DesktopNotifier(bridge::ClientCore &core, QDBusConnection bus, std::function<bool()> windowActive,
                                 QObject *parent)
    : QObject(parent), m_core(core), m_bus(std::move(bus)), m_windowActive(std::move(windowActive)) {
    m_bus.connect(QString(), QLatin1StringView(kPath), QLatin1StringView(kInterface), u"ActionInvoked"_s, this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString(), QLatin1StringView(kPath), QLatin1StringView(kInterface), u"NotificationClosed"_s, this,
                  SLOT(onClosed(uint, uint)));
    // Another service may take the name later (a desktop restarting its shell).
    auto *watcher = new QDBusServiceWatcher(QLatin1StringView(kService), m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &owner) { ownerChanged(oldOwner, owner); });
    askCapabilities();
    m_core.messages.setListenedWatch([this](const QString &id, bool listened) { conversationListened(id, listened); });
    connect(&m_core.session, &accounts::SessionService::changed, this, &DesktopNotifier::sessionChanged);
    sessionChanged();
}

DesktopNotifier::~DesktopNotifier() {
    m_core.messages.setListenedWatch({});
    if (m_listener) m_core.notifications.stopListening(m_listener);
    if (m_friendships) m_core.realtime.remove(m_friendships);
    if (m_readMarks) m_core.realtime.remove(m_readMarks);
}

void DesktopNotifier::ownerChanged(const QString &oldOwner, const QString &owner) {
    // A service that went away took its ids along; what was on its way to it goes to the next
    // one. A first owner (one started for our call) answers the calls made meanwhile itself.
    if (!oldOwner.isEmpty()) {
        ++m_owner;
        for (auto it = m_shown.cbegin(); it != m_shown.cend(); ++it)
            if (it->pending && !it->closing) m_unsent.insert(it.key(), *it);
        m_shown.clear();
    }
    if (owner.isEmpty()) return;
    askCapabilities();
    const QHash<QString, Shown> unsent = std::exchange(m_unsent, {});
    for (auto it = unsent.cbegin(); it != unsent.cend(); ++it) {
        Shown &shown = m_shown[it.key()];
        shown.path = it->path;
        shown.userId = it->userId;
        sendNotify(it.key(), it->next.value_or(it->sent));
    }
}

void DesktopNotifier::askCapabilities() {
    auto message = QDBusMessage::createMethodCall(QLatin1StringView(kService), QLatin1StringView(kPath),
                                                  QLatin1StringView(kInterface), u"GetCapabilities"_s);
    auto *watch = new QDBusPendingCallWatcher(m_bus.asyncCall(message, kCallTimeoutMs), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isValid()) m_markup = reply.value().contains(u"body-markup"_s);
    });
}

void DesktopNotifier::sessionChanged() {
    const QString uid = m_core.session.uid();
    if (uid == m_uid) return;
    if (m_listener) m_core.notifications.stopListening(m_listener);
    if (m_friendships) m_core.realtime.remove(m_friendships);
    if (m_readMarks) m_core.realtime.remove(m_readMarks);
    m_listener = m_friendships = m_readMarks = 0;
    // Another account's notifications are not this one's business.
    for (auto it = m_shown.cbegin(); it != m_shown.cend(); ++it)
        if (it->id) closeId(it->id);
    m_shown.clear();
    m_unsent.clear();
    m_seen.clear();
    m_channelOf.clear();
    m_baseline = false;
    m_uid = uid;
    if (!uid.isEmpty()) {
        m_listener = m_core.notifications.listenNotifications(uid, [this](const QJsonArray &items) { takeItems(items); });
        // The own row of a request turns "accepted" only when the other side accepts it.
        const QString topic = u"friendships:%1:%2"_s.arg(uid).arg(QDateTime::currentMSecsSinceEpoch());
        m_friendships = m_core.realtime.subscribe(topic, {{u"UPDATE"_s, u"friendships"_s, u"user_id=eq."_s + uid}},
                                                  [this](const backend::Change &change) {
                                                      if (change.row.value(u"status").toString() != u"accepted") return;
                                                      if (change.row.value(u"user_id").toString() != m_uid) return;
                                                      announceAccepted(change.row.value(u"friend_id").toString());
                                                  });
        // Conversations read (or left) on another device stop counting here too.
        m_readMarks = m_core.realtime.subscribe(u"read-marks:%1:%2"_s.arg(uid).arg(QDateTime::currentMSecsSinceEpoch()),
                                                {{u"UPDATE"_s, u"channel_members"_s, u"user_id=eq."_s + uid},
                                                 {u"DELETE"_s, u"channel_members"_s, u"user_id=eq."_s + uid}},
                                                [this](const backend::Change &) { refreshUnread(); });
    }
    refreshUnread();
}

QCoro::Task<> DesktopNotifier::announceAccepted(QString friendId) {
    QPointer<DesktopNotifier> self(this);
    const QString uid = m_uid;
    if (friendId.isEmpty() || friendId == uid || m_windowActive()) co_return;
    const std::optional<backend::UserRecord> other = co_await m_core.session.fetchUserByUid(friendId);
    if (!self || m_uid != uid) co_return;
    show(u"friend:"_s + friendId, shownName(other), notificationBody(u"Arkadaşlık isteğinizi kabul etti"_s, m_markup), u"/AddFriends"_s, QString());
}

void DesktopNotifier::takeItems(const QJsonArray &items) {
    QHash<QString, QString> seen;
    QList<QJsonObject> fresh;
    for (const QJsonValue &v : items) {
        const QJsonObject item = v.toObject();
        const QString id = item.value(u"id").toString();
        const QString sig = signature(item);
        seen.insert(id, sig);
        if (item.value(u"read").toBool() || m_seen.value(id) == sig) continue;
        fresh.append(item);
    }
    m_seen = seen;
    // What was there before this sign-in's first list is old news.
    if (std::exchange(m_baseline, true))
        for (const QJsonObject &item : std::as_const(fresh)) announce(item);
    refreshUnread();
}

QCoro::Task<> DesktopNotifier::announce(QJsonObject item) {
    QPointer<DesktopNotifier> self(this);
    const QString type = item.value(u"type").toString();
    const QString from = item.value(u"fromUid").toString();
    const QString uid = m_uid;
    if (from.isEmpty() || from == uid || (type != u"message" && type != u"friend")) co_return;
    if (type == u"friend" && m_windowActive()) co_return; // the panel shows it
    // The row holds the sender's short preview; the conversation's newest message, when it is
    // the sender's text, is the message itself.
    QString text = item.value(u"message").toString();
    if (type == u"message") {
        const std::optional<QJsonObject> overview = co_await m_core.direct.getDmOverview(uid);
        if (!self || m_uid != uid) co_return;
        if (overview) {
            for (auto it = overview->constBegin(); it != overview->constEnd(); ++it)
                m_channelOf.insert(it.key(), it.value().toObject().value(u"channelId").toString());
            const QJsonObject last = overview->value(from).toObject();
            if (last.value(u"lastSenderId").toString() == from && last.value(u"lastType").toString() == u"text")
                text = last.value(u"lastContent").toString();
        }
        if (m_windowActive() && m_core.messages.isListened(m_channelOf.value(from))) co_return;
    }
    const std::optional<backend::UserRecord> sender = co_await m_core.session.fetchUserByUid(from);
    if (!self || m_uid != uid) co_return;
    const QString name = shownName(sender);
    if (type == u"message") {
        // Looked at again: the conversation may have been opened during the reads.
        if (m_windowActive() && m_core.messages.isListened(m_channelOf.value(from))) co_return;
        show(u"dm:"_s + from, name, notificationBody(text, m_markup), u"/DirectMessaging"_s, from);
    } else {
        show(u"friend:"_s + from, name, notificationBody(friendRequestText(), m_markup), u"/AddFriends"_s, QString());
    }
}

void DesktopNotifier::show(const QString &key, const QString &summary, const QString &body, const QString &path,
                           const QString &userId) {
    const QVariantMap hints{{u"desktop-entry"_s, m_desktopEntry}, {u"category"_s, u"im.received"_s}};
    QVariantList args{u"Corvel"_s, uint(0), u"corvel"_s, summary, body, QStringList{u"default"_s, u"Aç"_s}, hints, int(-1)};
    // Between two services: the newest text waits for the next one with the rest.
    if (const auto waiting = m_unsent.find(key); waiting != m_unsent.end()) {
        waiting->next = args;
        waiting->path = path;
        waiting->userId = userId;
        return;
    }
    Shown &shown = m_shown[key];
    shown.closing = false;
    shown.path = path;
    shown.userId = userId;
    // A second message waits for the first one's id, so it replaces it instead of adding one.
    if (shown.pending) {
        shown.next = args;
        return;
    }
    sendNotify(key, args);
}

void DesktopNotifier::sendNotify(const QString &key, QVariantList args) {
    Shown &shown = m_shown[key];
    args[1] = shown.id;
    shown.pending = true;
    shown.sent = args;
    auto message = QDBusMessage::createMethodCall(QLatin1StringView(kService), QLatin1StringView(kPath),
                                                  QLatin1StringView(kInterface), u"Notify"_s);
    message.setArguments(args);
    const QString uid = m_uid;
    const int owner = m_owner;
    auto *watch = new QDBusPendingCallWatcher(m_bus.asyncCall(message, kCallTimeoutMs), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this, key, uid, owner](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (owner != m_owner) return; // a service gone since: its id means nothing now
        const auto it = m_shown.find(key);
        if (it == m_shown.end() || uid != m_uid) {
            // Signed out (or clicked) meanwhile: nothing would open it now, so it goes.
            if (reply.isValid() && reply.value()) closeId(reply.value());
            return;
        }
        it->pending = false;
        if (reply.isValid()) it->id = reply.value();
        else qWarning("corvel: desktop notification not shown: %s", qPrintable(reply.error().message().left(200)));
        if (it->closing) close(key);
        else if (it->next) sendNotify(key, *std::exchange(it->next, std::nullopt));
    });
}

void DesktopNotifier::close(const QString &key) {
    m_unsent.remove(key);
    const auto it = m_shown.find(key);
    if (it == m_shown.end()) return;
    // Still being shown: closed as soon as its id is known.
    if (it->pending) {
        it->closing = true;
        it->next.reset();
        return;
    }
    const Shown shown = m_shown.take(key);
    if (shown.id) closeId(shown.id);
}

void DesktopNotifier::closeId(uint id) {
    auto message = QDBusMessage::createMethodCall(QLatin1StringView(kService), QLatin1StringView(kPath),
                                                  QLatin1StringView(kInterface), u"CloseNotification"_s);
    message << id;
    m_bus.asyncCall(message, kCallTimeoutMs);
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action) {
    if (!id || action != u"default") return;
    for (auto it = m_shown.cbegin(); it != m_shown.cend(); ++it) {
        if (it->id != id) continue;
        const QString path = it->path, userId = it->userId;
        m_shown.erase(it);
        Q_EMIT openRequested(path, userId);
        return;
    }
}

void DesktopNotifier::onClosed(uint id, uint) {
    for (auto it = m_shown.begin(); it != m_shown.end(); ++it) {
        // One still being replaced keeps its entry; the next Notify makes a new one.
        if (it->id != id) continue;
        if (it->pending) it->id = 0;
        else m_shown.erase(it);
        return;
    }
}

void DesktopNotifier::conversationListened(const QString &conversationId, bool listened) {
    if (listened) {
        // Opened in the window: what the notification said is on screen now.
        for (auto it = m_channelOf.cbegin(); it != m_channelOf.cend(); ++it)
            if (it.value() == conversationId) close(u"dm:"_s + it.key());
    }
    refreshUnread();
}

void DesktopNotifier::windowActivated() {
    for (auto it = m_channelOf.cbegin(); it != m_channelOf.cend(); ++it)
        if (m_core.messages.isListened(it.value())) close(u"dm:"_s + it.key());
}

QCoro::Task<> DesktopNotifier::refreshUnread() {
    // One read at a time; changes meanwhile ask for one more.
    if (m_refreshing) {
        m_refreshAgain = true;
        co_return;
    }
    QPointer<DesktopNotifier> self(this);
    m_refreshing = true;
    int count = 0;
    QStringList read; // others whose conversation has nothing unread, and is not open here
    do {
        m_refreshAgain = false;
        const QString uid = m_uid;
        count = 0;
        read.clear();
        if (uid.isEmpty()) break;
        const std::optional<QJsonObject> overview = co_await m_core.direct.getDmOverview(uid);
        if (!self) co_return;
        if (!overview) {
            count = m_unread; // unreadable now: keep what was shown
            continue;
        }
        for (auto it = overview->constBegin(); it != overview->constEnd(); ++it) {
            const QJsonObject entry = it.value().toObject();
            const QString channel = entry.value(u"channelId").toString();
            m_channelOf.insert(it.key(), channel);
            if (m_core.messages.isListened(channel)) continue;
            if (entry.value(u"unread").toInteger() > 0) ++count;
            else read.append(it.key());
        }
    } while (m_refreshAgain);
    m_refreshing = false;
    // Read on another device: its notification has been seen. Only the last read counts, as it
    // began after every change it was asked for (a message in a notification among them).
    for (const QString &other : std::as_const(read)) close(u"dm:"_s + other);
    if (count != m_unread) {
        m_unread = count;
        Q_EMIT unreadChanged(count);
    }
}

} // namespace corvel::host
