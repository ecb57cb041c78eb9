#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace corvel::http {

using Method = QHttpServerRequest::Method;
using Headers = QList<QPair<QByteArray, QByteArray>>;

// A request as handlers see it: complete, owned, safe to keep across suspensions.
struct Request {
    Method method = Method::Unknown;
    QString methodName;
    QUrl url;
    Headers headers;
    QByteArray body;
    QHostAddress remote;

    QByteArray header(QByteArrayView name) const;
};

struct Response {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    Headers headers;

    static Response json(int status, const QJsonObject &body);
};

// A request body that must be one JSON object; nothing, with the reason in `error`, otherwise.
std::optional<QJsonObject> jsonObjectBody(const QByteArray &body, QString *error);

// What one connection may make the server hold or wait for. Every bound answers with its own
// status; none is close to what a real client sends.
struct Limits {
    qsizetype maxTarget = 128 * 1024;     // the request line's path and query (414 beyond)
    qsizetype maxHeaderBytes = 64 * 1024; // all header lines together (431 beyond)
    int maxHeaders = 100;                 // header lines (431 beyond)
    std::chrono::milliseconds readTimeout{10000}; // for a request's head, and for each pause in its body (408)
    std::chrono::milliseconds idleTimeout{60000}; // a kept-alive connection with no request is closed
    int maxConnections = 10000;                   // further connections are closed at once
};

// The head of a request, parsed in one pass over complete bytes.
struct Head {
    Method method = Method::Unknown;
    QByteArray methodName;
    QByteArray target;
    Headers headers;
    qint64 contentLength = 0;
    bool chunked = false;
    bool keepAlive = true;
    QByteArray header(QByteArrayView name) const;
};

struct HeadError {
    int status = 400;
    QString message;
};

// Parses "METHOD target HTTP/1.x" and the header lines of `head` (which ends at the blank line).
// Refuses whatever a well-behaved client never sends: spaces or control bytes in the target,
// malformed or folded header lines, conflicting lengths, unknown transfer codings.
std::variant<Head, HeadError> parseHead(QByteArrayView head, const Limits &limits);

// Decodes a chunked body incrementally; each byte is looked at once.
class ChunkedDecoder {
public:
    explicit ChunkedDecoder(qint64 maxBody) : m_maxBody(maxBody) {}
    // Takes bytes until the body ends; returns how many it used (the rest belongs to the next
    // request). After an error, error() is set and nothing more is taken.
    qsizetype feed(QByteArrayView data);
    bool done() const { return m_state == State::Done; }
    const QByteArray &body() const { return m_body; }
    QByteArray takeBody() { return std::move(m_body); }
    std::optional<HeadError> error() const { return m_error; }

private:
    enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done, Failed };
    State m_state = State::Size;
    qint64 m_maxBody;
    qint64 m_chunkLeft = 0;
    int m_sizeDigits = 0;
    qsizetype m_trailerLine = 0, m_trailerBytes = 0;
    QByteArray m_body;
    std::optional<HeadError> m_error;
};

// HTTP/1.1 for corvel-server and the client's loopback endpoints. Routes requests by method
// and path to coroutine handlers, hands WebSocket upgrades to the service registered for their
// path, and keeps every connection within `Limits`. Logs one line per request at debug level.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<Response>(Request)>;
    using SocketHandler = std::function<void(QWebSocket *socket)>;

    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    void setLimits(const Limits &limits) { m_limits = limits; }
    const Limits &limits() const { return m_limits; }

    // `path` matches exactly; a path ending in "/*" matches everything below it. Bodies larger
    // than `maxBody` bytes are refused with 413 before they are read.
    void route(Method method, QString path, Handler handler, qsizetype maxBody = 1 << 20);
    // WebSocket upgrades to `path` are taken when `accept` agrees; the socket then goes to
    // `onSocket`, which owns it.
    void acceptWebSockets(QString path, std::function<bool(const Request &)> accept, SocketHandler onSocket);
    // Serves the connections of `server` (takes ownership).
    void bind(QTcpServer *server);
    int openConnections() const { return m_connections; }

private:
    friend class Connection;
    struct Route {
        Method method;
        QString path;
        bool prefix;
        Handler handler;
        qsizetype maxBody;
    };
    struct SocketRoute {
        std::function<bool(const Request &)> accept;
        SocketHandler onSocket;
    };
    const Route *find(Method method, const QString &path) const;
    const SocketRoute *socketRoute(const QString &path) const;
    void takeUpgrade(QTcpSocket *socket);
    void onWebSocket();

    Limits m_limits;
    QList<Route> m_routes;
    QHash<QString, SocketRoute> m_socketRoutes;
    QWebSocketServer *m_webSockets = nullptr;
    int m_connections = 0;
};

} // namespace corvel::http
