#include "notifications/notifications_service.h"

#include "backend/backend_query.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace corvel::notifications {
namespace {
Q_LOGGING_CATEGORY(lcNotifications, "corvel.notifications")
}

QCoro::Task<> NotificationService::createNotification(QString recipient, NewNotification notification) {
    QPointer<NotificationService> self(this);
    if (m_busy) co_await Turn{this};
    if (!self) co_return;
    m_busy = true;
    co_await run(std::move(recipient), std::move(notification));
    if (!self) co_return;
    if (m_waiting.empty()) {
        m_busy = false;
        co_return;
    }
    // The next job starts from the event loop, not inside this one's completion.
    const std::coroutine_handle<> next = m_waiting.front();
    m_waiting.pop_front();
    QTimer::singleShot(0, this, [next] { next.resume(); });
}

QCoro::Task<> NotificationService::run(QString recipient, NewNotification n) {
    if (n.type == u"message" && !n.fromUserId.isEmpty()) {
        // Folded on the database into the recipient's unread one from this sender, if any.
        QJsonObject args{{u"_to"_s, recipient}, {u"_data"_s, n.data}};
        const backend::Reply r = co_await m_client.rpc(u"notify_message"_s, std::move(args));
        if (!r.ok()) qCWarning(lcNotifications).noquote() << "Error creating notification:" << r.error->message;
        co_return;
    }
    QJsonObject row{{u"user_id"_s, recipient}, {u"type"_s, n.type}, {u"data"_s, n.data}, {u"read"_s, n.read}};
    row.insert(u"from_user_id"_s, n.fromUserId.isEmpty() ? QJsonValue() : QJsonValue(n.fromUserId));
    backend::Query insert = backend::Query::from(u"notifications"_s);
    insert.insert(row);
    const backend::Reply r = co_await m_client.execute(std::move(insert));
    if (!r.ok()) qCWarning(lcNotifications).noquote() << "Error creating notification:" << r.error->message;
}

} // namespace corvel::notifications
