#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <optional>

namespace corvel::bridge { struct ClientCore; }

namespace corvel::host {

// The body of a desktop notification: control characters out, blanks collapsed, cut to
// `limit` characters with "…", and with <, > and & escaped when the server reads markup.
QString notificationBody(const QString &text, bool markup, int limit = 200);

// Raises desktop notifications through the freedesktop notification service for what comes
// in while the user is elsewhere: a direct message (one notification per sender, replaced by
// the next message), a friend request and the acceptance of one the user sent. Messages and
// requests come from the user's live notification rows (they exist only for what others
// sent, folded per sender), acceptances from the user's own friendship rows. Also counts the
// conversations with unread messages for the window title. Every D-Bus call is asynchronous,
// so an absent or stuck service never holds the window.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr char kService[] = "org.freedesktop.Notifications";
    static constexpr char kPath[] = "/org/freedesktop/Notifications";

    // `windowActive`: whether the user is looking at the window now.
    DesktopNotifier(bridge::ClientCore &core, QDBusConnection bus, std::function<bool()> windowActive,
                    QObject *parent = nullptr);
    ~DesktopNotifier() override;

    // The installed desktop file's name without ".desktop" (the application id), so the desktop
    // files the notifications under the app.
    void setDesktopEntry(const QString &entry) { m_desktopEntry = entry; }

    // The window came to the front: notifications of the conversations open in it are read.
    void windowActivated();

    // The first list of the signed-in user's notifications is in: what comes now is new.
    bool listening() const { return m_baseline; }
    // Conversations with unread messages, not counting the ones open in the window.
    int unreadConversations() const { return m_unread; }

Q_SIGNALS:
    void unreadChanged(int count);
    // The user clicked a notification: show `path` (with `userId` as the navigation's userID,
    // or "" for none).
    void openRequested(const QString &path, const QString &userId);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    struct Shown {
        uint id = 0;              // the server's id, 0 until Notify answers
        bool pending = false;     // a Notify is out
        bool closing = false;     // to be closed once that Notify answers
        std::optional<QVariantList> next; // Notify arguments waiting for the id
        QVariantList sent;                // those of the Notify out
        QString path, userId;
    };
    void sessionChanged();
    void takeItems(const QJsonArray &items);
    QCoro::Task<> announce(QJsonObject item);
    QCoro::Task<> announceAccepted(QString friendId);
    QCoro::Task<> refreshUnread();
    void conversationListened(const QString &conversationId, bool listened);
    void show(const QString &key, const QString &summary, const QString &body, const QString &path, const QString &userId);
    void sendNotify(const QString &key, QVariantList args);
    void close(const QString &key);
    void closeId(uint id);
    void askCapabilities();
    void ownerChanged(const QString &oldOwner, const QString &owner);

    bridge::ClientCore &m_core;
    QDBusConnection m_bus;
    std::function<bool()> m_windowActive;
    QString m_uid;
    int m_listener = 0;
    int m_friendships = 0;                 // live changes of the own friendship rows
    int m_readMarks = 0;                   // live changes of the own conversation memberships
    bool m_baseline = false;               // the first list of this sign-in is in
    QHash<QString, QString> m_seen;        // notification row id → what it said last
    QHash<QString, Shown> m_shown;         // "dm:<uid>" or "friend:<uid>" → its notification
    QHash<QString, Shown> m_unsent;        // on their way to a service that went away
    QHash<QString, QString> m_channelOf;   // other user → one-to-one conversation id
    QString m_desktopEntry = QStringLiteral("app.corvel.desktop");
    bool m_markup = true;                  // escape until the server says it reads plain text
    int m_owner = 0;                       // changes of the service's owner, whose ids are its own
    int m_unread = 0;
    bool m_refreshing = false, m_refreshAgain = false;
};

} // namespace corvel::host
