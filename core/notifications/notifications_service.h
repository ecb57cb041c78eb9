#pragma once

#include "backend/backend_client.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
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

// Notifications this client writes for other users. Jobs run one after another in call order
// through one queue for the whole client; a "message" notification folds into the recipient's
// unread one from the same sender on the database, so two devices of one sender fold too.
class NotificationService : public QObject {
public:
    explicit NotificationService(backend::BackendClient &client) : m_client(client) {}

    // Completes when this notification's turn is done; never fails (failures are logged).
    QCoro::Task<> createNotification(QString recipient, NewNotification notification);

private:
    QCoro::Task<> run(QString recipient, NewNotification notification);

    // Waits for the running job to hand over its turn.
    struct Turn {
        NotificationService *service;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { service->m_waiting.push_back(h); }
        void await_resume() const noexcept {}
    };

    backend::BackendClient &m_client;
    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiting;
};

} // namespace corvel::notifications
