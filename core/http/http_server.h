#pragma once

#include <QAbstractHttpServer>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

namespace corvel::http {

// A request copied out of the server's parser, so handlers may suspend.
struct Request {
    QHttpServerRequest::Method method;
    QString methodName;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QHostAddress remote;

    QByteArray header(QByteArrayView name) const;
};

struct Response {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    static Response json(int status, const QJsonObject &body);
};

// Routes requests by method and path prefix to coroutine handlers and logs one line per
// request at debug level.
class HttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<Response>(Request)>;

    explicit HttpServer(QObject *parent = nullptr);

    // `path` matches exactly; a path ending in "/*" matches everything below it. Bodies larger
    // than `maxBody` bytes are refused with 413 before the handler runs.
    void route(QHttpServerRequest::Method method, QString path, Handler handler, qsizetype maxBody = 1 << 20);
    // WebSocket upgrades to `path` are accepted when `accept` agrees; the sockets then arrive
    // through newWebSocketConnection().
    void acceptWebSockets(QString path, std::function<bool(const QHttpServerRequest &)> accept);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Route {
        QHttpServerRequest::Method method;
        QString path;
        bool prefix;
        Handler handler;
        qsizetype maxBody;
    };
    const Route *find(QHttpServerRequest::Method method, const QString &path) const;
    QCoro::Task<> respond(QPointer<QTcpSocket> socket, bool keepAlive, Handler handler, Request request);

    QList<Route> m_routes;
    QHash<QString, std::function<bool(const QHttpServerRequest &)>> m_socketPaths;
};

} // namespace corvel::http
