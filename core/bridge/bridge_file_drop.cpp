/*
 * Runs a loopback HTTP endpoint through which the page uploads file bytes instead of sending them
 * inside bridge messages. expect registers a one-use slot holding the exact size and a receiver,
 * and returns that slot's URL. A PUT to the URL is checked for origin, slot and size, then the
 * body goes to the receiver and the response carries the receiver's JSON. listen must succeed
 * before expect, or the URL carries port 0; OPTIONS requests get the CORS preflight answer.
 */
#include "bridge/bridge_file_drop.h"

#include "support/support_random.h"

using namespace Qt::StringLiterals;

namespace corvel::bridge {
namespace {

http::Response failure(int status, const QString &error) {
    return http::Response::json(status, {{u"ok"_s, false}, {u"error"_s, error}});
}

} // namespace

FileDrop::FileDrop(QObject *parent) : QObject(parent) {
    m_http.route(QHttpServerRequest::Method::Put, u"/drop/*"_s, [this](http::Request r) { return take(std::move(r)); },
                 kMaxBytes);
    // The page's origin differs from ours, so the browser asks first.
    m_http.route(QHttpServerRequest::Method::Options, u"/drop/*"_s, [this](http::Request r) { return preflight(std::move(r)); });
}

bool FileDrop::listen(QString *error) {
    auto *tcp = new QTcpServer(&m_http);
    // Port 0 lets the system pick a free port on the loopback address; serverPort later reports
    // which one it chose.
    if (!tcp->listen(QHostAddress::LocalHost, 0)) {
        if (error) *error = tcp->errorString();
        delete tcp;
        return false;
    }
    m_http.bind(tcp); // takes ownership
    m_tcp = tcp;
    return true;
}

QString FileDrop::expect(qint64 size, Receiver receiver) {
    // Forget slots nobody used.
    for (auto it = m_slots.begin(); it != m_slots.end();)
        it = it->deadline.hasExpired() ? m_slots.erase(it) : std::next(it);
    // The token is both the slot's key and the last path segment of the URL.
    const QString token = QString::fromLatin1(support::randomToken());
    m_slots.insert(token, Slot{size, std::move(receiver), QDeadlineTimer(kSlotLifetimeMs)});
    return u"http://127.0.0.1:%1/drop/%2"_s.arg(m_tcp ? m_tcp->serverPort() : 0).arg(token);
}

QCoro::Task<http::Response> FileDrop::preflight(http::Request request) const {
    // Answers 204 with no body; the Allow-Origin header appears only for a known page origin.
    http::Response r = withCors(http::Response{204, {}, {}, {}}, request.header("origin"));
    r.headers.append(QPair<QByteArray, QByteArray>("Access-Control-Allow-Methods", "PUT"));
    r.headers.append(QPair<QByteArray, QByteArray>("Access-Control-Allow-Headers", "content-type"));
    r.headers.append(QPair<QByteArray, QByteArray>("Access-Control-Allow-Private-Network", "true"));
    // The browser may cache this preflight for 600 seconds.
    r.headers.append(QPair<QByteArray, QByteArray>("Access-Control-Max-Age", "600"));
    co_return r;
}

http::Response FileDrop::withCors(http::Response response, const QByteArray &origin) const {
    if (m_pageOrigins.contains(origin))
        response.headers.append(QPair<QByteArray, QByteArray>("Access-Control-Allow-Origin", origin));
    // Vary: Origin is always added because the Allow-Origin header depends on the request's
    // origin.
    response.headers.append(QPair<QByteArray, QByteArray>("Vary", "Origin"));
    return response;
}

QCoro::Task<http::Response> FileDrop::take(http::Request request) {
    const QByteArray origin = request.header("origin");
    // A request with no Origin header passes this check; a foreign origin is refused before its
    // slot is touched, and without CORS headers.
    if (!origin.isEmpty() && !m_pageOrigins.contains(origin)) co_return failure(403, u"foreign origin"_s);
    // Single use: the slot is gone whatever happens next.
    const auto it = m_slots.constFind(request.url.path().mid(6));
    if (it == m_slots.constEnd() || it->deadline.hasExpired()) {
        if (it != m_slots.constEnd()) m_slots.erase(it);
        co_return withCors(failure(404, u"unknown or expired upload address"_s), origin);
    }
    // The slot is copied before erase, which invalidates the iterator.
    const Slot slot = *it;
    m_slots.erase(it);
    // A file that changed or vanished while the browser read it arrives short.
    if (request.body.size() != slot.size) co_return withCors(failure(400, u"the file changed while it was read"_s), origin);
    QCoro::Task<QJsonObject> receiving = slot.receiver(std::move(request.body));
    const QJsonObject answer = co_await std::move(receiving);
    co_return withCors(http::Response::json(200, answer), origin);
}

} // namespace corvel::bridge
