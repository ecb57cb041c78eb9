#pragma once

#include "backend/backend_client.h"
#include "backend/backend_records.h"
#include "notifications/notifications_service.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QObject>

#include <optional>

namespace corvel::profiles {

struct FriendRequestResult {
    bool ok = false; // true only when sent
    QString reason;  // "sent", "self", "already_friends", "already_sent", "incoming_exists" or "error"
};

struct RequestEntry {
    QString uid;       // the other account
    QString createdAt; // when the request was made
};

struct FriendEntry {
    QString uid;
    QString relation = QStringLiteral("Friend");
    QString relationDate;
};

// Friend requests and friendships over the `friendships` table. A request is sent and
// accepted by one database step each; declining and withdrawing delete open requests only.
// Every operation logs its failure and yields its neutral value.
class FriendshipService : public QObject {
public:
    FriendshipService(backend::BackendClient &client, notifications::NotificationService &notifications)
        : m_client(client), m_notifications(notifications) {}

    QCoro::Task<std::optional<backend::UserRecord>> fetchUserByFriendshipID(QString code);
    // `sender` is the signed-in user's record.
    QCoro::Task<FriendRequestResult> sendFriendRequest(backend::UserRecord sender, QString recipient);
    QCoro::Task<QList<RequestEntry>> getIncomingRequests(QString uid);
    QCoro::Task<QList<RequestEntry>> getOutgoingRequests(QString uid);
    // Whether the request was still open and is now a friendship.
    QCoro::Task<bool> acceptFriendRequest(QString uid, QString sender);
    QCoro::Task<bool> rejectFriendRequest(QString uid, QString sender);
    QCoro::Task<bool> cancelFriendRequest(QString uid, QString recipient);
    QCoro::Task<QList<FriendEntry>> getFriendsList(QString uid);
    // The search screen's idle animation from the configured address, when there is one and it
    // reads as an animation (a JSON object with layers, at most 2 MiB); nothing otherwise.
    QCoro::Task<std::optional<QJsonObject>> fetchSearchAnimation();

private:
    QCoro::Task<QList<RequestEntry>> requests(QString mine, QString other, QString uid, const char *failure);
    QCoro::Task<bool> removePending(QString from, QString to, const char *failure);

    backend::BackendClient &m_client;
    notifications::NotificationService &m_notifications;
    QNetworkAccessManager m_network;
};

} // namespace corvel::profiles
