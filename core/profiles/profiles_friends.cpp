/*
 * Implements friend search, friend requests and friendship lists against the backend's
 * `friendships` and `profiles` tables, and fetches and filters the search screen's animation over
 * HTTP. Sending and accepting a request each call a database procedure as the acting user. Listing
 * and deleting pending requests go through two shared helpers, requests and removePending, which
 * take the user's own column as a parameter. Failures are logged under corvel.friends and become
 * empty lists, false or nullopt. A successful send also queues a friend_request notification for
 * the recipient.
 */
#include "profiles/profiles_friends.h"

#include "backend/backend_query.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace corvel::profiles {
namespace {
Q_LOGGING_CATEGORY(lcFriends, "corvel.friends")

const QStringList kReasons{u"sent"_s, u"self"_s, u"already_friends"_s, u"already_sent"_s, u"incoming_exists"_s, u"error"_s};
}

QCoro::Task<std::optional<backend::UserRecord>> FriendshipService::fetchUserByFriendshipID(QString code) {
    auto query = backend::Query::from(u"profiles"_s);
    query.select().eq(u"friendship_code"_s, code).single();
    const backend::Reply r = co_await m_client.execute(query);
    if (!r.ok()) {
        // A PGRST116 error, which PostgREST returns when a single-row request does not match
        // exactly one row, yields nothing and is not logged; every other error is logged.
        if (r.error->code != u"PGRST116") qCWarning(lcFriends).noquote() << "Error fetching user by friendshipID:" << r.error->message;
        co_return std::nullopt;
    }
    co_return backend::mapProfileRow(r.data);
}

QCoro::Task<FriendRequestResult> FriendshipService::sendFriendRequest(backend::UserRecord sender, QString recipient) {
    QPointer<FriendshipService> self(this);
    if (sender.userID.isEmpty() || recipient.isEmpty()) co_return FriendRequestResult{false, u"error"_s};
    if (sender.userID == recipient) co_return FriendRequestResult{false, u"self"_s};
    // The checks and the request are one step on the database: two requests crossing each
    // other, or an acceptance landing meanwhile, cannot leave a wrong state.
    QJsonObject args{{u"_to"_s, recipient}};
    const backend::Reply r = co_await m_client.rpc(u"send_friend_request"_s, std::move(args), sender.userID);
    // The service may be destroyed while the procedure runs, so this is checked before
    // m_notifications is used.
    if (!self) co_return FriendRequestResult{false, u"error"_s};
    // A non-string answer becomes an empty string. That is not in kReasons, so it is logged as
    // unexpected and reported as "error".
    const QString reason = r.ok() ? r.data.toString() : QString();
    if (!r.ok() || !kReasons.contains(reason)) {
        qCWarning(lcFriends).noquote() << "Error sending friend request:" << (r.ok() ? u"unexpected answer"_s : r.error->message);
        co_return FriendRequestResult{false, u"error"_s};
    }
    // A refusal such as "already_sent" or "incoming_exists" is passed through with ok false, and
    // no notification is created.
    if (reason != u"sent") co_return FriendRequestResult{false, reason};
    notifications::NewNotification n;
    n.type = u"friend_request"_s;
    n.fromUserId = sender.userID;
    // The shown name falls back from nickName to name, and then to a fixed word.
    const QString who = !sender.nickName.isEmpty() ? sender.nickName : !sender.name.isEmpty() ? sender.name : u"Birisi"_s;
    n.data = QJsonObject{{u"user"_s, who}, {u"fromUid"_s, sender.userID}, {u"message"_s, u"Size arkadaşlık isteği gönderdi"_s}};
    // Awaited, so the result comes back only after this notification's turn in the queue is done.
    // The notification cannot turn a sent request into a failure.
    co_await m_notifications.createNotification(recipient, n);
    co_return FriendRequestResult{true, u"sent"_s};
}

// mine is the column that must equal uid; other is the column read back. For incoming, friend_id =
// uid and each row's user_id (the sender) is returned; outgoing swaps the two. Only pending rows
// count.
QCoro::Task<QList<RequestEntry>> FriendshipService::requests(QString mine, QString other, QString uid, const char *failure) {
    auto query = backend::Query::from(u"friendships"_s);
    query.select(other + u", created_at"_s).eq(mine, uid).eq(u"status"_s, u"pending"_s);
    const backend::Reply r = co_await m_client.execute(query);
    QList<RequestEntry> out;
    if (!r.ok()) {
        qCWarning(lcFriends).noquote() << failure << r.error->message;
        co_return out;
    }
    for (const QJsonValue &row : r.data.toArray())
        out.append({row.toObject().value(other).toString(), row.toObject().value(u"created_at").toString()});
    co_return out;
}

QCoro::Task<QList<RequestEntry>> FriendshipService::getIncomingRequests(QString uid) {
    return requests(u"friend_id"_s, u"user_id"_s, std::move(uid), "Error getting incoming requests:");
}

QCoro::Task<QList<RequestEntry>> FriendshipService::getOutgoingRequests(QString uid) {
    return requests(u"user_id"_s, u"friend_id"_s, std::move(uid), "Error getting outgoing requests:");
}

QCoro::Task<bool> FriendshipService::acceptFriendRequest(QString uid, QString sender) {
    QJsonObject args{{u"_from"_s, sender}};
    const backend::Reply r = co_await m_client.rpc(u"accept_friend_request"_s, std::move(args), uid);
    if (!r.ok()) {
        qCWarning(lcFriends).noquote() << "Error accepting friend request:" << r.error->message;
        co_return false;
    }
    // True only when the procedure answered a JSON true; any other answer reads as false.
    co_return r.data.toBool();
}

QCoro::Task<bool> FriendshipService::removePending(QString from, QString to, const char *failure) {
    auto query = backend::Query::from(u"friendships"_s);
    // Deletes only the pending row that goes from `from` to `to`. Reject removes sender→uid and
    // cancel removes uid→recipient, so accepted rows are never removed here.
    query.remove(true).eq(u"user_id"_s, from).eq(u"friend_id"_s, to).eq(u"status"_s, u"pending"_s);
    const backend::Reply r = co_await m_client.execute(query);
    if (!r.ok()) {
        qCWarning(lcFriends).noquote() << failure << r.error->message;
        co_return false;
    }
    co_return !r.data.toArray().isEmpty(); // nothing deleted: the request was no longer open
}

QCoro::Task<bool> FriendshipService::rejectFriendRequest(QString uid, QString sender) {
    return removePending(std::move(sender), std::move(uid), "Error rejecting friend request:");
}

QCoro::Task<bool> FriendshipService::cancelFriendRequest(QString uid, QString recipient) {
    return removePending(std::move(uid), std::move(recipient), "Error canceling friend request:");
}

QCoro::Task<QList<FriendEntry>> FriendshipService::getFriendsList(QString uid) {
    auto query = backend::Query::from(u"friendships"_s);
    // Only rows where uid is the user_id column are read. Each entry's relation keeps its default
    // "Friend".
    query.select(u"friend_id, status, created_at"_s).eq(u"user_id"_s, uid).eq(u"status"_s, u"accepted"_s);
    const backend::Reply r = co_await m_client.execute(query);
    QList<FriendEntry> out;
    if (!r.ok()) {
        qCWarning(lcFriends).noquote() << "Error getting friends list:" << r.error->message;
        co_return out;
    }
    for (const QJsonValue &row : r.data.toArray()) {
        FriendEntry e;
        e.uid = row.toObject().value(u"friend_id").toString();
        e.relationDate = row.toObject().value(u"created_at").toString();
        out.append(e);
    }
    co_return out;
}

QCoro::Task<std::optional<QJsonObject>> FriendshipService::fetchSearchAnimation() {
    QPointer<FriendshipService> self(this);
    const QUrl url(m_client.config().animationUrl);
    // An empty address, or one whose scheme is not http or https, yields nothing without sending a
    // request.
    if (url.isEmpty() || (url.scheme() != u"https" && url.scheme() != u"http")) co_return std::nullopt;
    // 2 << 20 is 2,097,152 bytes, that is 2 MiB.
    constexpr qint64 kMaxAnimationBytes = 2 << 20;
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    request.setMaximumRedirectsAllowed(3);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply *reply = m_network.get(request);
    // A body past the bound is cut off while it arrives, not held and then refused.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // Aborting ends the reply with an error, which the error check below turns into nothing.
        if (received > kMaxAnimationBytes) reply->abort();
    });
    co_await qCoro(reply).waitForFinished();
    if (!self) co_return std::nullopt; // the reply went with the service's network manager
    // From here on, every return releases the reply with deleteLater.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owned(reply, [](QNetworkReply *r) { r->deleteLater(); });
    if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
    // Reading one byte past the bound tells an oversized body apart from one exactly at the bound.
    const QByteArray body = reply->read(kMaxAnimationBytes + 1);
    if (body.size() > kMaxAnimationBytes) co_return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject() || !doc.object().value(u"layers").isArray()) co_return std::nullopt;
    // Nothing in it may make the page load from elsewhere or style itself: no fonts or glyphs,
    // and images only when embedded.
    QJsonObject animation = doc.object();
    animation.remove(u"fonts"_s);
    animation.remove(u"chars"_s);
    QJsonArray assets;
    for (const QJsonValue &a : animation.value(u"assets").toArray()) {
        const QJsonObject asset = a.toObject();
        // Together the two filters keep an asset that has a "p" key only if p starts with
        // "data:image/"; assets without "p" are kept unchanged. Example: {"u":"img/","p":"a.png"}
        // is dropped, while {"p":"data:image/png;base64,…"} is kept.
        if (asset.contains(u"p") && !asset.value(u"p").toString().startsWith(u"data:image/")) continue;
        if (asset.contains(u"u") && !asset.value(u"u").toString().isEmpty() && asset.contains(u"p") &&
            !asset.value(u"p").toString().startsWith(u"data:"))
            continue;
        assets.append(asset);
    }
    // Written back only when the key was present, so an animation without assets does not gain an
    // empty array.
    if (animation.contains(u"assets")) animation.insert(u"assets"_s, assets);
    co_return animation;
}

} // namespace corvel::profiles
