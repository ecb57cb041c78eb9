#pragma once

#include "backend/backend_client.h"
#include "backend/backend_realtime.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QHash>
#include <QObject>

#include <coroutine>
#include <deque>

namespace corvel::notifications {

struct NewNotification {
    QString type;       // "friend_request" or "message"
    QString fromUserId; // the sender: the signed-in user
    QJsonObject data;
    bool read = false;
};

// "friend_request" → "friend"; "server_invite" and "mention" → "app"; empty → "app"; others as they are.
QString normalizeNotificationType(const QString &type);
// A stored row as the panel shows it. The row's own fields always win: the payload (written
// by the sender) contributes only display fields, never id, sender, kind, state or time.
QJsonObject mapNotificationRow(const QJsonObject &row);
// "şimdi", "N dk önce", "N sa önce", "N gün önce", else the date; `now` is the clock.
QString formatRelativeTime(const QString &timestamp, const QDateTime &now = QDateTime::currentDateTimeUtc());

// Notifications this client writes for other users. Jobs run one after another in call order
// through one queue for the whole client; a "message" notification folds into the recipient's
// unread one from the same sender on the database, so two devices of one sender fold too.
class NotificationService : public QObject {
public:
    NotificationService(backend::BackendClient &client, backend::RealtimeClient &realtime)
        : m_client(client), m_realtime(realtime) {}
    ~NotificationService() override;

    // Completes when this notification's turn is done; never fails (failures are logged).
    QCoro::Task<> createNotification(QString recipient, NewNotification notification);

    // The user's notifications, newest first, handed over whole after the first read and after
    // every live change. Changes that arrive during the first read are applied after it, by id.
    // Returns a handle for stopListening().
    int listenNotifications(QString uid, std::function<void(const QJsonArray &items)> handler);
    void stopListening(int handle);
    QCoro::Task<> updateNotification(QString uid, QString id, QJsonObject changes);
    QCoro::Task<> markNotificationRead(QString uid, QString id);
    QCoro::Task<> deleteNotification(QString uid, QString id);

private:
    QCoro::Task<> run(QString recipient, NewNotification notification);
    struct Listener {
        QString uid;
        int channel = 0;
        bool loaded = false;               // the latest read is in
        bool reading = false, readAgain = false, everRead = false;
        QList<backend::Change> early;      // changes that came before it
        QJsonArray items;
        std::function<void(const QJsonArray &)> handler;
    };
    QCoro::Task<> firstRead(int handle);
    void apply(Listener &l, const backend::Change &change);

    // Waits for the running job to hand over its turn.
    struct Turn {
        NotificationService *service;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { service->m_waiting.push_back(h); }
        void await_resume() const noexcept {}
    };

    backend::BackendClient &m_client;
    backend::RealtimeClient &m_realtime;
    QHash<int, Listener> m_listeners;
    int m_nextListener = 1;
    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiting;
};

} // namespace corvel::notifications
