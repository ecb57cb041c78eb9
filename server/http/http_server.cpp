#include "http/http_server.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaEnum>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcRequest, "corvel.server.request", QtInfoMsg)

namespace corvel::server::http {

// Linear and case-insensitive, and the first match wins; an absent header gives an empty array,
// the same as an empty value.
QByteArray Request::header(QByteArrayView name) const {
    for (const auto &[key, value] : headers)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

Response Response::json(int status, const QJsonObject &body) {
    return {status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), {}};
}

HttpServer::HttpServer(QObject *parent) : QAbstractHttpServer(parent) {}

void HttpServer::route(QHttpServerRequest::Method method, QString path, Handler handler) {
    const bool prefix = path.endsWith(u"/*");
    if (prefix) path.chop(1);
    m_routes.append({method, std::move(path), prefix, std::move(handler)});
}

const HttpServer::Route *HttpServer::find(QHttpServerRequest::Method method, const QString &path) const {
    // Routes are tried in registration order, so an earlier prefix route shadows later ones that
    // it covers.
    for (const Route &r : m_routes)
        if (r.method == method && (r.prefix ? path.startsWith(r.path) : path == r.path)) return &r;
    return nullptr;
}

bool HttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    Request copy{request.method(), {}, request.url(), request.headers(), request.body(), request.remoteAddress()};
    // The name is the enum key in upper case, for example Get becomes "GET", and is kept for the
    // 404 message and the log line.
    copy.methodName = QString::fromLatin1(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(request.method()))).toUpper();
    const Route *route = find(request.method(), request.url().path());
    Handler handler = route ? route->handler : Handler([](Request r) -> QCoro::Task<Response> {
        co_return Response::json(404, {{u"message"_s, u"no route for %1 %2"_s.arg(r.methodName, r.url.path())}});
    });
    respond(makeResponder(request, socket), std::move(handler), std::move(copy));
    // Returns at once; the responder was moved into the coroutine, which writes the answer when
    // the handler finishes.
    return true;
}

void HttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

QCoro::Task<> HttpServer::respond(QHttpServerResponder responder, Handler handler, Request request) {
    QElapsedTimer timer;
    timer.start();
    const QString method = request.methodName;
    const QString path = request.url.path();
    Response response = co_await handler(std::move(request));
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
    // Content-Type and Content-Length are written before any header the handler supplied.
    responder.writeHeader("Content-Type", response.contentType);
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    for (const auto &[key, value] : std::as_const(response.headers)) responder.writeHeader(key, value);
    responder.writeBody(response.body);
    qCDebug(lcRequest).noquote() << method << path << response.status
                                 << QString::number(timer.nsecsElapsed() / 1e6, 'f', 1) + u" ms"_s;
}

} // namespace corvel::server::http
