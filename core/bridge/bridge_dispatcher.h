#pragma once

#include "bridge/bridge_schema.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <functional>

namespace corvel::bridge {

// The largest message a page may send; file bytes travel through the file drop instead.
constexpr qsizetype kMaxMessageBytes = 1 << 20;

// Builds {"@type":"error","code":…,"message":…}.
QJsonObject makeError(int code, const QString &message);
// {"@type":"ok"}, and an answer that is ready at once, for handlers that do not suspend.
QJsonObject okAnswer();
QCoro::Task<QJsonObject> answerNow(QJsonObject answer);

// Routes page requests to their handlers and answers them. Handlers stay thin: they check
// nothing the schema already checks and call one service.
class Dispatcher : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<QJsonObject>(QJsonObject request)>;
    using Reply = std::function<void(const QByteArray &message)>;

    explicit Dispatcher(const Schema &schema, QObject *parent = nullptr);

    void registerHandler(const QString &type, Handler handler);
    QStringList handlerNames() const { return m_handlers.keys(); }

    // Handles one raw message from a page. `reply` is called once with the answer, unless
    // `receiver` is gone by then (a page that disconnected gets nothing).
    void receive(const QByteArray &message, QObject *receiver, Reply reply);

    // Sends an update to every connected page.
    void publish(const QJsonObject &update);

Q_SIGNALS:
    void updatePublished(const QByteArray &message);

private:
    const Schema &m_schema;
    QHash<QString, Handler> m_handlers;
};

} // namespace corvel::bridge
