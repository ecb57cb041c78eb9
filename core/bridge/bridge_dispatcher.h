#pragma once

#include "bridge/bridge_schema.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>

namespace corvel::bridge {

// The largest message a page may send; file bytes travel through the file drop instead.
constexpr qsizetype kMaxMessageBytes = 1 << 20;

// Builds {"@type":"error","code":…,"message":…}.
QJsonObject makeError(int code, const QString &message);
// {"@type":"ok"}, and an answer that is ready at once, for handlers that do not suspend.
QJsonObject okAnswer();
QCoro::Task<QJsonObject> answerNow(QJsonObject answer);

// One live subscription of one page: what the service sends through it reaches only the page
// that asked, tagged with the listener's id, and it ends when that page goes away.
class Listener {
public:
    int id() const { return m_id; }
    // Sends an update ({"@type":"update…", …}) to the page, with "listener" set.
    void send(QJsonObject update) const;
    // Called once when the listener ends (unsubscribe, or the page went away).
    void onEnd(std::function<void()> stop) const;

private:
    friend class Dispatcher;
    QPointer<class Dispatcher> m_dispatcher;
    int m_id = 0;
};

// Routes page requests to their handlers and answers them. Handlers stay thin: they check
// nothing the schema already checks and call one service.
class Dispatcher : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<QJsonObject>(QJsonObject request)>;
    using Reply = std::function<void(const QByteArray &message)>;
    // A listen… operation: starts a subscription for the page that asked.
    using ListenHandler = std::function<QCoro::Task<QJsonObject>(QJsonObject request, Listener listener)>;

    explicit Dispatcher(const Schema &schema, QObject *parent = nullptr);

    void registerHandler(const QString &type, Handler handler);
    void registerListener(const QString &type, ListenHandler handler);
    QStringList handlerNames() const { return m_handlers.keys(); }

    // Handles one raw message from a page. `reply` is called once with the answer, unless
    // `receiver` is gone by then (a page that disconnected gets nothing).
    void receive(const QByteArray &message, QObject *receiver, Reply reply);

    // Sends an update to every connected page.
    void publish(const QJsonObject &update);
    // Ends a listener of `page`; false when it has none of that id.
    bool unsubscribe(QObject *page, int listener);
    int listenerCount() const { return int(m_listeners.size()); }

Q_SIGNALS:
    void updatePublished(const QByteArray &message);

private:
    friend class Listener;
    struct Subscription {
        QPointer<QObject> page;
        Reply send;
        std::function<void()> stop;
    };
    void endListener(int id);
    void endListenersOf(QObject *page);

    const Schema &m_schema;
    QHash<QString, Handler> m_handlers;
    QHash<QString, ListenHandler> m_listenHandlers;
    QHash<int, Subscription> m_listeners;
    QSet<QObject *> m_watchedPages;
    int m_nextListener = 0;
};

} // namespace corvel::bridge
