#include "http/http_server.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaEnum>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcRequest, "corvel.http.request", QtInfoMsg)

namespace corvel::http {

QByteArray Request::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

Response Response::json(int status, const QJsonObject &body) {
    return {status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), {}};
}

HttpServer::HttpServer(QObject *parent) : QAbstractHttpServer(parent) {}

void HttpServer::route(QHttpServerRequest::Method method, QString path, Handler handler, qsizetype maxBody) {
    const bool prefix = path.endsWith(u"/*");
    if (prefix) path.chop(1);
    m_routes.append({method, std::move(path), prefix, std::move(handler), maxBody});
}

const HttpServer::Route *HttpServer::find(QHttpServerRequest::Method method, const QString &path) const {
    for (const Route &r : m_routes)
        if (r.method == method && (r.prefix ? path.startsWith(r.path) : path == r.path)) return &r;
    return nullptr;
}

void HttpServer::acceptWebSockets(QString path, std::function<bool(const QHttpServerRequest &)> accept) {
    m_socketPaths.insert(std::move(path), std::move(accept));
}

bool HttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        // true without a response hands the socket over; false refuses (missingHandler).
        const auto accept = m_socketPaths.constFind(request.url().path());
        return accept != m_socketPaths.constEnd() && (*accept)(request);
    }
    Request copy{request.method(), {}, request.url(), request.headers(), request.body(), request.remoteAddress()};
    copy.methodName = QString::fromLatin1(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(request.method()))).toUpper();
    const Route *route = find(request.method(), request.url().path());
    Handler handler = route ? route->handler : Handler([](Request r) -> QCoro::Task<Response> {
        co_return Response::json(404, {{u"message"_s, u"no route for %1 %2"_s.arg(r.methodName, r.url.path())}});
    });
    if (route && copy.body.size() > route->maxBody) {
        copy.body.clear();
        handler = [](Request) -> QCoro::Task<Response> {
            co_return Response::json(413, {{u"code"_s, u"PGRST413"_s}, {u"message"_s, u"Payload Too Large"_s}});
        };
    }
    const bool keepAlive = request.value("connection").compare("close", Qt::CaseInsensitive) != 0;
    respond(QPointer<QTcpSocket>(socket), keepAlive, std::move(handler), std::move(copy));
    return true;
}

void HttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    const bool known = m_socketPaths.contains(request.url().path());
    makeResponder(request, socket).write(QJsonDocument(QJsonObject{{u"message"_s, known ? u"Invalid API key"_s : u"no route"_s}}),
                                         known ? QHttpServerResponder::StatusCode::Unauthorized
                                               : QHttpServerResponder::StatusCode::NotFound);
}

// Answers are written straight to the socket: the library's responder refers to the request
// object of the read loop, which is gone by the time a suspended handler finishes.
QCoro::Task<> HttpServer::respond(QPointer<QTcpSocket> socket, bool keepAlive, Handler handler, Request request) {
    QElapsedTimer timer;
    timer.start();
    const QString method = request.methodName;
    const QString path = request.url.path();
    const bool head = request.method == QHttpServerRequest::Method::Head;
    Response response = co_await handler(std::move(request));
    qCDebug(lcRequest).noquote() << method << path << response.status
                                 << QString::number(timer.nsecsElapsed() / 1e6, 'f', 1) + u" ms"_s;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) co_return;
    const QByteArray reason = QMetaEnum::fromType<QHttpServerResponder::StatusCode>()
                                  .valueToKey(response.status);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + (reason.isEmpty() ? QByteArray("Status") : reason) + "\r\n";
    if (!response.contentType.isEmpty() && response.status != 204) out += "Content-Type: " + response.contentType + "\r\n";
    if (response.status != 204) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto &[key, value] : std::as_const(response.headers)) out += key + ": " + value + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head && response.status != 204) out += response.body;
    socket->write(out);
    if (!keepAlive) socket->disconnectFromHost();
}

} // namespace corvel::http
