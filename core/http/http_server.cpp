/*
 * A small HTTP/1.1 server over TCP sockets handed in through bind, plus WebSocket upgrades. Each
 * accepted socket gets a Connection. The Connection reads one head at a time through parseHead,
 * then a body by Content-Length or through ChunkedDecoder, then finds a route and awaits its
 * coroutine handler. Last it writes the answer and waits for the next request or closes. Limits on
 * connection count, head size, body size and read and idle time are enforced throughout. An
 * upgrade request leaves the socket unread and goes through takeUpgrade to a QWebSocketServer,
 * whose connections are matched against the socket routes.
 */
#include "http/http_server.h"

#include "support/support_memory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstring>

using namespace Qt::StringLiterals;

// Request lines are logged with qCDebug, below this category's default threshold, so they appear
// only when debug output for it is enabled.
Q_LOGGING_CATEGORY(lcRequest, "corvel.http.request", QtInfoMsg)

namespace corvel::http {
namespace {

// Case-insensitive linear scan that returns the first match. An absent header and an empty value
// both give an empty array.
QByteArray findHeader(const Headers &headers, QByteArrayView name) {
    for (const auto &[key, value] : headers)
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

// The character set HTTP allows in method and header names. The NUL test is needed because strchr
// finds the string's own terminator when searching for '\0'.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Strips only spaces and tabs. Line ends are already gone when lines are split.
QByteArrayView trimmed(QByteArrayView v) {
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t')) v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t')) v.chop(1);
    return v;
}

// Codes missing from the list still get a well-formed status line, with "Status" as the phrase.
const char *reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

// Names outside the table give Method::Unknown, which dispatch answers with 501.
Method methodFromName(QByteArrayView name) {
    static const QHash<QByteArray, Method> methods = {
        {"GET", Method::Get},     {"HEAD", Method::Head},   {"POST", Method::Post},       {"PUT", Method::Put},
        {"PATCH", Method::Patch}, {"DELETE", Method::Delete}, {"OPTIONS", Method::Options}};
    return methods.value(name.toByteArray(), Method::Unknown);
}

// Returns -1 for a non-hex byte, so callers can tell it from the digit 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

HeadError headError(int status, QString message) { return HeadError{status, std::move(message)}; }

// Large request and answer buffers go back to the system instead of staying in the heap.
void releaseMemorySoon(QObject *context) {
    // The flag folds many large requests within one event-loop pass into a single trim. It runs
    // once control returns to the event loop.
    static bool pending = false;
    if (pending) return;
    pending = true;
    QTimer::singleShot(0, context, [] {
        pending = false;
        support::trimHeap();
    });
}

// 1 MiB: a request or answer body at least this large schedules a heap trim.
constexpr qsizetype kLargeBuffer = 1 << 20;

} // namespace

QByteArray Request::header(QByteArrayView name) const { return findHeader(headers, name); }
QByteArray Head::header(QByteArrayView name) const { return findHeader(headers, name); }

// Compact JSON with no extra headers.
Response Response::json(int status, const QJsonObject &body) {
    return {status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), {}};
}

// A syntax error yields the parser's message. Valid JSON that is not an object, such as [1],
// yields "not a JSON object".
std::optional<QJsonObject> jsonObjectBody(const QByteArray &body, QString *error) {
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
    if (doc.isObject()) return doc.object();
    *error = doc.isNull() ? perr.errorString() : u"not a JSON object"_s;
    return std::nullopt;
}

// Parses a complete head, meaning the request line, headers and blank line, into a Head. Otherwise
// it returns the status and message to answer with. It checks framing strictly: token names,
// character ranges, the HTTP version, the Content-Length form, and the mix of Content-Length with
// Transfer-Encoding.
std::variant<Head, HeadError> parseHead(QByteArrayView text, const Limits &limits) {
    const char *data = text.data();
    const qsizetype size = text.size();
    qsizetype pos = 0;
    // One line without its line end; false at the end of the text.
    auto nextLine = [&](QByteArrayView *line) {
        // pos moves past each line end, so it reaches size once the last line is read.
        if (pos >= size) return false;
        const void *nl = std::memchr(data + pos, '\n', size_t(size - pos));
        const qsizetype end = nl ? static_cast<const char *>(nl) - data : size;
        QByteArrayView l(data + pos, end - pos);
        // Both CRLF and a bare LF end a line.
        if (l.endsWith('\r')) l.chop(1);
        *line = l;
        pos = end + 1;
        return true;
    };

    QByteArrayView line;
    do { // a client may send empty lines before the request line
        if (!nextLine(&line)) return headError(400, u"empty request"_s);
    } while (line.isEmpty());

    Head head;
    const qsizetype sp1 = line.indexOf(' ');
    // A value of 0 means a leading space, and -1 means no space at all; both are malformed.
    if (sp1 <= 0) return headError(400, u"malformed request line"_s);
    head.methodName = line.first(sp1).toByteArray();
    // Method names over 16 bytes get 501 rather than 400.
    if (head.methodName.size() > 16) return headError(501, u"unsupported method"_s);
    for (char c : head.methodName)
        if (!isTokenChar(c)) return headError(400, u"malformed request line"_s);
    const QByteArrayView afterMethod = line.sliced(sp1 + 1);
    // The last space splits off the version, so a target holding a space stays in the target. For
    // example, "GET /a b HTTP/1.1" gives the target "/a b", which the character check below then
    // refuses.
    const qsizetype sp2 = afterMethod.lastIndexOf(' ');
    if (sp2 < 0) return headError(400, u"malformed request line"_s);
    const QByteArrayView target = afterMethod.first(sp2);
    const QByteArrayView version = afterMethod.sliced(sp2 + 1);
    // Length is checked before the byte-by-byte scan.
    if (target.size() > limits.maxTarget)
        return headError(414, u"request target exceeds %1 bytes"_s.arg(limits.maxTarget));
    if (target.isEmpty()) return headError(400, u"malformed request line"_s);
    // Spaces, control bytes and raw non-ASCII bytes never appear in a well-formed target.
    for (char c : target)
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7f) return headError(400, u"invalid character in request target"_s);
    if (target.front() != '/' && !(target == "*" && head.methodName == "OPTIONS"))
        return headError(400, u"request target must be a path"_s);
    bool http10 = false;
    // "HTTP/2.0" (8 bytes) gives 505, while "HTTP/1.1x" or "HTP/1.1" gives 400.
    if (version == "HTTP/1.0") http10 = true;
    else if (version.startsWith("HTTP/") && version.size() == 8 && version != "HTTP/1.1")
        return headError(505, u"HTTP version not supported"_s);
    else if (version != "HTTP/1.1") return headError(400, u"malformed request line"_s);
    head.target = target.toByteArray();
    head.method = methodFromName(head.methodName);

    // Each header line counts its length plus 2, as if it ended in CRLF, even when it ended in a
    // bare LF.
    qsizetype headerBytes = 0;
    bool sawLength = false;
    while (nextLine(&line)) {
        if (line.isEmpty()) break;
        headerBytes += line.size() + 2;
        if (headerBytes > limits.maxHeaderBytes)
            return headError(431, u"request headers exceed %1 bytes"_s.arg(limits.maxHeaderBytes));
        // Checked before appending, so exactly maxHeaders headers are accepted.
        if (head.headers.size() >= limits.maxHeaders)
            return headError(431, u"more than %1 request headers"_s.arg(limits.maxHeaders));
        // Obsolete line folding is refused.
        if (line.front() == ' ' || line.front() == '\t') return headError(400, u"folded header line"_s);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return headError(400, u"malformed header line"_s);
        const QByteArrayView name = line.first(colon);
        for (char c : name)
            if (!isTokenChar(c)) return headError(400, u"malformed header name"_s);
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        for (char c : value)
            if ((uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f) return headError(400, u"invalid character in header value"_s);
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            // At most 15 decimal digits keeps the value below 10^15, well inside qint64.
            if (value.isEmpty() || value.size() > 15) return headError(400, u"invalid Content-Length"_s);
            for (char c : value)
                if (c < '0' || c > '9') return headError(400, u"invalid Content-Length"_s);
            const qint64 length = value.toLongLong();
            // A repeated Content-Length with the same value is accepted; differing values are
            // refused.
            if (sawLength && length != head.contentLength) return headError(400, u"conflicting Content-Length"_s);
            sawLength = true;
            head.contentLength = length;
        }
        head.headers.append({name.toByteArray(), value.toByteArray()});
    }

    int codings = 0;
    for (const auto &[key, value] : head.headers) codings += key.compare("transfer-encoding", Qt::CaseInsensitive) == 0;
    if (codings > 1) return headError(400, u"repeated Transfer-Encoding"_s);
    // header() returns the first value only. A coding list such as "gzip, chunked" is not
    // "chunked" and gets 501.
    const QByteArray coding = head.header("transfer-encoding").trimmed().toLower();
    if (!coding.isEmpty()) {
        // Both framings at once is how requests are smuggled past proxies.
        if (sawLength || http10) return headError(400, u"Transfer-Encoding not allowed here"_s);
        if (coding != "chunked") return headError(501, u"transfer coding not supported"_s);
        head.chunked = true;
    }
    const QByteArray connection = head.header("connection").toLower();
    // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is asked
    // for. Both checks match substrings of the header.
    head.keepAlive = http10 ? connection.contains("keep-alive") : !connection.contains("close");
    return head;
}

// Runs the chunked-body state machine over data and returns how many bytes it consumed. It stops
// at Done or Failed, so bytes after the body, such as a pipelined request, stay with the caller.
// The decoded body never exceeds m_maxBody.
qsizetype ChunkedDecoder::feed(QByteArrayView data) {
    auto fail = [&](int status, const QString &message) {
        m_state = State::Failed;
        m_error = HeadError{status, message};
    };
    // Runs at the end of each size line. A size of 0 moves to the trailers. Otherwise the chunk
    // must fit the space left: with a 1 MiB limit (1048576) and 1000000 bytes decoded, a 0x10000
    // (65536) chunk exceeds the 48576 left and gets 413.
    auto endOfSizeLine = [&] {
        if (m_chunkLeft == 0) m_state = State::Trailer, m_trailerLine = 0;
        else if (m_chunkLeft > m_maxBody - m_body.size()) fail(413, u"request body exceeds %1 bytes"_s.arg(m_maxBody));
        else m_state = State::Data;
    };
    qsizetype i = 0;
    while (i < data.size() && m_state != State::Done && m_state != State::Failed) {
        const char c = data[i];
        switch (m_state) {
        case State::Size:
            if (const int d = hexValue(c); d >= 0) {
                // At most 15 hex digits (60 bits) keeps m_chunkLeft inside qint64.
                if (++m_sizeDigits > 15) return fail(400, u"invalid chunk size"_s), i;
                m_chunkLeft = m_chunkLeft * 16 + d;
            } else if (m_sizeDigits == 0) {
                return fail(400, u"invalid chunk size"_s), i;
            } else if (c == ';') {
                // m_trailerLine is reused here to count extension bytes.
                m_state = State::Extension, m_trailerLine = 0;
            } else if (c == '\r') {
                m_state = State::SizeLf;
            } else {
                return fail(400, u"invalid chunk size"_s), i;
            }
            ++i;
            break;
        case State::Extension:
            // An extension runs to LF, and its bytes, including any CR, are skipped.
            if (c == '\n') endOfSizeLine();
            else if (++m_trailerLine > 1024) return fail(400, u"chunk extension too long"_s), i;
            ++i;
            break;
        case State::SizeLf:
            if (c != '\n') return fail(400, u"invalid chunk size"_s), i;
            endOfSizeLine();
            ++i;
            break;
        case State::Data: {
            // Takes as much of the chunk as this data holds, so one chunk may span several feeds.
            const qsizetype n = qMin<qint64>(m_chunkLeft, data.size() - i);
            m_body.append(data.sliced(i, n));
            m_chunkLeft -= n;
            i += n;
            if (m_chunkLeft == 0) m_state = State::DataCr;
            break;
        }
        case State::DataCr:
        case State::DataLf:
            // Chunk framing takes CRLF only: proxies that read a bare LF differently could
            // otherwise be made to see another request.
            if (c == '\r' && m_state == State::DataCr) m_state = State::DataLf;
            else if (c == '\n' && m_state == State::DataLf) m_state = State::Size, m_sizeDigits = 0;
            else return fail(400, u"malformed chunk"_s), i;
            ++i;
            break;
        // m_trailerLine counts the bytes of the current trailer line and m_trailerBytes counts all
        // trailer bytes. A bare LF is refused here as in the data framing.
        case State::Trailer:
            if (c == '\r') m_state = State::TrailerLf;
            else if (c == '\n') return fail(400, u"malformed chunk trailer"_s), i;
            else if (++m_trailerLine, ++m_trailerBytes > 8192) return fail(431, u"chunk trailers exceed 8192 bytes"_s), i;
            ++i;
            break;
        case State::TrailerLf:
            if (c != '\n') return fail(400, u"malformed chunk trailer"_s), i;
            // An empty line, meaning CRLF with no bytes before it, ends the trailers and the body.
            // A non-empty line starts another trailer.
            if (m_trailerLine == 0) m_state = State::Done;
            else m_state = State::Trailer, m_trailerLine = 0;
            ++i;
            break;
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return i;
}

// One client connection: reads one request at a time within the limits, runs its handler,
// writes the answer, and keeps the connection for the next request or closes it.
class Connection : public QObject {
public:
    // Counts against maxConnections until destroyed. The socket becomes its child, so deleting the
    // connection deletes the socket unless it was handed on.
    Connection(HttpServer *server, QTcpSocket *socket) : QObject(server), m_server(server), m_socket(socket) {
        ++m_server->m_connections;
        socket->setParent(this);
        // Requests pipelined behind a running one wait in the kernel, not in our memory.
        socket->setReadBufferSize(256 * 1024);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &Connection::onTimeout);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::onBytesWritten);
        connect(socket, &QTcpSocket::disconnected, this, &Connection::close);
        m_timer.start(m_server->m_limits.idleTimeout);
        // Bytes that arrived before readyRead was connected would otherwise wait for the next
        // signal.
        if (socket->bytesAvailable()) onReadyRead();
    }
    ~Connection() override { --m_server->m_connections; }

private:
    // Draining: an answer is still being written and the next request waits for it.
    // Closing: the last answer is being written before the connection closes.
    enum class State { Idle, Head, Body, Chunked, Busy, Draining, Discard, Closing, Closed };
    static constexpr qint64 kMaxUnsent = 64 * 1024; // beyond this, the next request waits

    const Limits &limits() const { return m_server->m_limits; }

    // Loops so that several pipelined requests, or a head followed by its body already in the
    // socket, are handled in one call.
    void onReadyRead() {
        for (;;) {
            if (!m_socket) return;
            if (m_state == State::Idle) {
                if (!m_socket->bytesAvailable()) return;
                // Read inside a transaction until the head is complete: an upgrade hands the
                // socket over with its bytes unread.
                m_socket->startTransaction();
                // Scanning state starts fresh for each head.
                m_buffer.clear();
                m_scanned = 0;
                m_sawLineEnd = false;
                m_state = State::Head;
                m_timer.start(limits().readTimeout);
            }
            // The state and byte count from before the step let the loop stop when a step made no
            // progress, for example a body waiting for more bytes.
            const State before = m_state;
            const qint64 available = m_socket->bytesAvailable();
            switch (m_state) {
            case State::Head: readHead(); break;
            case State::Body: readBody(); break;
            case State::Chunked: readChunked(); break;
            case State::Discard: discard(); break;
            // In the Busy, Draining, Closing and Closed states, incoming bytes stay unread until
            // the current answer is out.
            default: return;
            }
            // Go on only while something changed and there is more to read.
            if (!m_socket || !m_socket->bytesAvailable()) return;
            if (m_state == before && m_socket->bytesAvailable() == available) return;
        }
    }

    // Written bytes come only after an answer. While Draining, the next request is accepted once
    // no more than kMaxUnsent is left to write.
    void onBytesWritten() {
        if (!m_socket) return;
        if (m_state == State::Closing) {
            // A slow reader is fine as long as it keeps reading.
            m_timer.start(limits().idleTimeout);
            return;
        }
        if (m_state != State::Draining) return;
        if (m_socket->bytesToWrite() > kMaxUnsent) {
            m_timer.start(limits().idleTimeout);
            return;
        }
        awaitNextRequest();
    }

    void awaitNextRequest() {
        m_state = State::Idle;
        m_timer.start(limits().idleTimeout);
        // Queued, so reading resumes from the event loop instead of inside respond or
        // onBytesWritten.
        if (m_socket->bytesAvailable()) QTimer::singleShot(0, this, &Connection::onReadyRead);
    }

    void readHead() {
        m_buffer += m_socket->readAll();
        // Look for the blank line only in what is new, so a head sent byte by byte costs
        // linear time.
        const qsizetype from = qMax<qsizetype>(0, m_scanned - 3);
        qsizetype end = -1;
        for (qsizetype i = m_buffer.indexOf('\n', from); i >= 0; i = m_buffer.indexOf('\n', i + 1)) {
            m_sawLineEnd = true;
            // The head ends at "\n\n" or "\n\r\n"; end is the offset just past it.
            if (i + 1 < m_buffer.size() && m_buffer[i + 1] == '\n') { end = i + 2; break; }
            if (i + 2 < m_buffer.size() && m_buffer[i + 1] == '\r' && m_buffer[i + 2] == '\n') { end = i + 3; break; }
        }
        m_scanned = m_buffer.size();
        if (end < 0) {
            // Before any line end, the buffer holds only the request line, allowed maxTarget plus
            // 64 bytes for method and version. After that, the whole head is allowed the header
            // limit on top.
            if (!m_sawLineEnd && m_buffer.size() > limits().maxTarget + 64)
                return fail(414, u"request target exceeds %1 bytes"_s.arg(limits().maxTarget));
            if (m_buffer.size() > limits().maxTarget + 64 + limits().maxHeaderBytes)
                return fail(431, u"request headers exceed %1 bytes"_s.arg(limits().maxHeaderBytes));
            return;
        }
        // Only the head's bytes are parsed. The rollback puts all bytes back into the socket, so
        // an upgrade hands over the full handshake; otherwise the head is skipped explicitly.
        auto parsed = parseHead(QByteArrayView(m_buffer).first(end), limits());
        m_socket->rollbackTransaction();
        if (auto *error = std::get_if<HeadError>(&parsed)) return fail(error->status, error->message);
        m_head = std::move(std::get<Head>(parsed));
        m_buffer.clear();
        m_url = QUrl::fromEncoded(m_head.target);
        if (!m_url.isValid()) {
            m_socket->skip(end);
            return fail(400, u"invalid request target"_s);
        }
        if (m_head.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) return upgrade();
        m_socket->skip(end);
        // The body limit comes from the route; a path without a route gets 1 MiB.
        const HttpServer::Route *route = m_server->find(m_head.method, m_url.path());
        m_maxBody = route ? route->maxBody : 1 << 20;
        // However slowly a body may come, it must all come within this: the read timeout, plus
        // a second for every 16 KiB.
        m_bodyDeadline.setRemainingTime(limits().readTimeout +
                                        std::chrono::seconds(qMin(m_head.contentLength, m_maxBody) / (16 * 1024)));
        if (m_head.chunked) {
            // A chunked body's size is unknown, so the allowance is based on the route's whole
            // limit.
            m_bodyDeadline.setRemainingTime(limits().readTimeout + std::chrono::seconds(m_maxBody / (16 * 1024)));
            m_decoder.emplace(m_maxBody);
            m_state = State::Chunked;
        } else if (m_head.contentLength > m_maxBody) {
            // m_remaining is set so that discard can drop the refused body.
            m_remaining = m_head.contentLength;
            answerAndClose(413, u"request body exceeds %1 bytes"_s.arg(m_maxBody));
        } else if (m_head.contentLength > 0) {
            m_remaining = m_head.contentLength;
            m_body.reserve(qMin<qint64>(m_head.contentLength, 64 * 1024)); // grows as bytes come
            m_state = State::Body;
            m_timer.start(limits().readTimeout);
        } else {
            // With no body, the request goes straight to its handler.
            dispatch();
        }
    }

    bool bodyTooSlow() {
        if (!m_bodyDeadline.hasExpired()) return false;
        fail(408, u"request body not received within its time"_s);
        return true;
    }

    void readBody() {
        // Reads no more than the body needs, so the next pipelined request stays in the socket.
        const QByteArray part = m_socket->read(qMin<qint64>(m_remaining, m_socket->bytesAvailable()));
        m_body += part;
        m_remaining -= part.size();
        if (m_remaining == 0) return dispatch();
        if (bodyTooSlow()) return;
        // The idle timer is re-armed only on progress and never runs past the body deadline.
        if (!part.isEmpty()) m_timer.start(qMin(limits().readTimeout, msLeft(m_bodyDeadline)));
    }

    void readChunked() {
        // The transaction lets bytes the decoder did not consume, such as the next request, return
        // to the socket; only the consumed bytes are then skipped.
        m_socket->startTransaction();
        const QByteArray data = m_socket->readAll();
        const qsizetype used = m_decoder->feed(data);
        m_socket->rollbackTransaction();
        m_socket->skip(used);
        if (auto error = m_decoder->error()) return fail(error->status, error->message);
        if (m_decoder->done()) {
            m_body = m_decoder->takeBody();
            m_decoder.reset();
            return dispatch();
        }
        if (bodyTooSlow()) return;
        if (used > 0) m_timer.start(qMin(limits().readTimeout, msLeft(m_bodyDeadline)));
    }

    static std::chrono::milliseconds msLeft(const QDeadlineTimer &deadline) {
        // Never below 1 ms, so an expired deadline still gives the timer a positive interval.
        return std::chrono::milliseconds(qMax<qint64>(1, deadline.remainingTime()));
    }

    // After a refusal the rest of the body is read and dropped for a while, so the client can
    // read the answer instead of meeting a reset connection.
    void discard() {
        // skip returns how many bytes it dropped, which may be fewer than asked.
        m_remaining -= m_socket->skip(qMin<qint64>(m_remaining, m_socket->bytesAvailable()));
        if (m_remaining <= 0) closeSocket();
    }

    // With no socket route the answer is 404, and a route whose accept check refuses gets 401. On
    // success the socket is detached and handed to the server before this connection deletes
    // itself. takeUpgrade reparents the socket first, so it outlives this object.
    void upgrade() {
        const HttpServer::SocketRoute *route = m_server->socketRoute(m_url.path());
        const Request request = makeRequest();
        if (!route || !route->accept(request)) {
            m_socket->skip(m_socket->bytesAvailable());
            const bool known = route != nullptr;
            return writeAndClose(Response::json(known ? 401 : 404, {{u"message"_s, known ? u"Invalid API key"_s : u"no route"_s}}));
        }
        QTcpSocket *socket = m_socket;
        socket->disconnect(this);
        m_socket = nullptr;
        m_state = State::Closed;
        m_timer.stop();
        m_server->takeUpgrade(socket);
        deleteLater();
    }

    // The body is moved out and m_body left empty for the next request.
    Request makeRequest() {
        Request r;
        r.method = m_head.method;
        r.methodName = QString::fromLatin1(m_head.methodName);
        r.url = m_url;
        r.headers = m_head.headers;
        r.body = std::move(m_body);
        r.remote = m_socket ? m_socket->peerAddress() : QHostAddress();
        m_body = QByteArray();
        return r;
    }

    void dispatch() {
        m_state = State::Busy;
        m_timer.stop();
        const HttpServer::Route *route = m_server->find(m_head.method, m_url.path());
        HttpServer::Handler handler = route ? route->handler : HttpServer::Handler([](Request r) -> QCoro::Task<Response> {
            co_return Response::json(404, {{u"message"_s, u"no route for %1 %2"_s.arg(r.methodName, r.url.path())}});
        });
        // An unrecognised method always gets 501, whatever route matched.
        if (m_head.method == Method::Unknown)
            handler = [](Request r) -> QCoro::Task<Response> {
                co_return Response::json(501, {{u"message"_s, u"method %1 is not supported"_s.arg(r.methodName)}});
            };
        respond(std::move(handler), makeRequest(), m_head.keepAlive);
    }

    // The connection may be deleted while the handler runs, for example when the client
    // disconnects. Everything needed afterwards is copied before the request is moved into the
    // handler, and self is checked after the await.
    QCoro::Task<> respond(HttpServer::Handler handler, Request request, bool keepAlive) {
        QPointer<Connection> self(this);
        QElapsedTimer timer;
        timer.start();
        const QString method = request.methodName;
        const QString path = request.url.path();
        const bool head = request.method == Method::Head;
        const bool large = request.body.size() >= kLargeBuffer;
        Response response = co_await handler(std::move(request));
        qCDebug(lcRequest).noquote() << method << path << response.status
                                     << QString::number(timer.nsecsElapsed() / 1e6, 'f', 1) + u" ms"_s;
        if (large || response.body.size() >= kLargeBuffer) releaseMemorySoon(QCoreApplication::instance());
        // If the connection or its socket is gone, the answer is dropped.
        if (!self || !m_socket) co_return;
        write(response, keepAlive, head);
        if (!keepAlive) {
            closeSocket();
            co_return;
        }
        // A client that does not read its answers gets no more of them: the next request waits
        // until this one's answer has mostly gone out.
        if (m_socket->bytesToWrite() > kMaxUnsent) {
            m_state = State::Draining;
            m_timer.start(limits().idleTimeout);
            co_return;
        }
        awaitNextRequest();
    }

    // CR, LF or NUL in a header value could end the header line early.
    static bool headerSafe(QByteArrayView v) {
        for (char c : v)
            if (c == '\r' || c == '\n' || c == '\0') return false;
        return true;
    }

    void write(const Response &given, bool keepAlive, bool head) {
        if (!m_socket) return;
        // A header value that could end the header early would let stored data forge answers.
        bool safe = headerSafe(given.contentType);
        for (const auto &[key, value] : given.headers) safe = safe && headerSafe(key) && headerSafe(value);
        if (!safe) qCWarning(lcRequest) << "refusing to send an answer with a line break in a header";
        // A single unsafe header replaces the whole answer with a 500.
        const Response response = safe ? given : Response::json(500, {{u"message"_s, u"Internal error"_s}});
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        // 204 and 304 answers get neither Content-Type, Content-Length nor body.
        const bool bodyless = response.status == 204 || response.status == 304;
        if (!response.contentType.isEmpty() && !bodyless) out += "Content-Type: " + response.contentType + "\r\n";
        if (!bodyless) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        for (const auto &[key, value] : response.headers) out += key + ": " + value + "\r\n";
        if (!keepAlive) out += "Connection: close\r\n";
        out += "\r\n";
        // A HEAD answer keeps the Content-Length of the body it would have had, but carries no
        // body.
        if (!head && !bodyless) out += response.body;
        m_socket->write(out);
    }

    void writeAndClose(const Response &response) {
        write(response, false, false);
        closeSocket();
    }

    // Drops all pending input, including bytes held in an open transaction, then answers and
    // closes.
    void fail(int status, const QString &message) {
        if (m_socket && m_socket->isTransactionStarted()) m_socket->rollbackTransaction();
        if (m_socket) m_socket->skip(m_socket->bytesAvailable());
        writeAndClose(Response::json(status, {{u"code"_s, QString::number(status)}, {u"message"_s, message}}));
    }

    // Unlike fail, keeps reading and dropping up to m_remaining bytes for at most 2 s. If more
    // than 64 MiB (64 << 20) remains, it closes at once instead.
    void answerAndClose(int status, const QString &message) {
        write(Response::json(status, {{u"code"_s, QString::number(status)}, {u"message"_s, message}}), false, false);
        m_state = State::Discard;
        m_timer.start(qMin(limits().readTimeout, std::chrono::milliseconds(2000)));
        if (m_remaining > 64 << 20) closeSocket();
    }

    void onTimeout() {
        switch (m_state) {
        case State::Head:
        case State::Body:
        case State::Chunked:
            return fail(408, u"request not received within %1 ms"_s.arg(limits().readTimeout.count()));
        // A running handler has no time limit from this timer.
        case State::Busy: return;
        case State::Closing:
        case State::Draining: {
            if (!m_socket) return;
            // A stalled process sees its timer before the socket's progress: what the client
            // took meanwhile counts as reading.
            const qint64 unsent = m_socket->bytesToWrite();
            // If flushing reduced the unsent count, the client is still reading and gets another
            // idle period.
            m_socket->flush();
            if (m_socket && m_socket->bytesToWrite() < unsent) {
                // flush can lead to a disconnect that changes the state, so the state is checked
                // again.
                if (m_state == State::Closing || m_state == State::Draining) m_timer.start(limits().idleTimeout);
                return;
            }
            // The client stopped reading what it asked for.
            if (m_socket) m_socket->abort();
            return;
        }
        // An idle connection, or one discarding a refused body, is closed normally when its time
        // runs out.
        default: return closeSocket();
        }
    }

    void closeSocket() {
        m_timer.stop();
        if (!m_socket) return close();
        m_state = State::Closing;
        if (m_socket->isTransactionStarted()) m_socket->rollbackTransaction();
        m_socket->disconnectFromHost(); // writes what is pending first; may report disconnected at once
        // A synchronous disconnected signal runs close(), which clears m_socket.
        if (!m_socket) return;
        if (m_socket->state() == QAbstractSocket::UnconnectedState) return close();
        m_timer.start(limits().idleTimeout); // restarted while the answer keeps going out
    }

    // deleteLater keeps the object alive until the current signal handlers have returned.
    void close() {
        m_state = State::Closed;
        m_timer.stop();
        m_socket = nullptr;
        deleteLater();
    }

    HttpServer *m_server;
    QPointer<QTcpSocket> m_socket;
    QTimer m_timer;
    State m_state = State::Idle;
    QByteArray m_buffer;
    // How much of m_buffer has already been searched for the end of the head.
    qsizetype m_scanned = 0;
    bool m_sawLineEnd = false;
    Head m_head;
    QUrl m_url;
    QByteArray m_body;
    // Body bytes still expected, for both reading and discarding.
    qint64 m_remaining = 0;
    qint64 m_maxBody = 0;
    QDeadlineTimer m_bodyDeadline;
    // Present only while a chunked body is being read.
    std::optional<ChunkedDecoder> m_decoder;
};

HttpServer::HttpServer(QObject *parent) : QObject(parent) {}

HttpServer::~HttpServer() = default;

void HttpServer::route(Method method, QString path, Handler handler, qsizetype maxBody) {
    const bool prefix = path.endsWith(u"/*");
    if (prefix) path.chop(1);
    m_routes.append({method, std::move(path), prefix, std::move(handler), maxBody});
}

// Linear search in registration order; the first matching route wins.
const HttpServer::Route *HttpServer::find(Method method, const QString &path) const {
    for (const Route &r : m_routes)
        if (r.method == method && (r.prefix ? path.startsWith(r.path) : path == r.path)) return &r;
    return nullptr;
}

const HttpServer::SocketRoute *HttpServer::socketRoute(const QString &path) const {
    const auto it = m_socketRoutes.constFind(path);
    return it == m_socketRoutes.constEnd() ? nullptr : &*it;
}

// The WebSocket server is created on the first socket route and shared by later ones. Registering
// a path again replaces its route.
void HttpServer::acceptWebSockets(QString path, std::function<bool(const Request &)> accept, SocketHandler onSocket) {
    m_socketRoutes.insert(std::move(path), SocketRoute{std::move(accept), std::move(onSocket)});
    if (m_webSockets) return;
    m_webSockets = new QWebSocketServer(u"corvel"_s, QWebSocketServer::NonSecureMode, this);
    m_webSockets->setMaxPendingConnections(1 << 16);
    connect(m_webSockets, &QWebSocketServer::newConnection, this, &HttpServer::onWebSocket);
}

// Takes ownership of the listening server. A connection beyond maxConnections is aborted without
// an answer.
void HttpServer::bind(QTcpServer *server) {
    server->setParent(this);
    connect(server, &QTcpServer::newConnection, this, [this, server] {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            if (m_connections >= m_limits.maxConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // Answers go out whole at once; waiting to coalesce them (Nagle) meets the peer's
            // delayed acknowledgement and costs tens of milliseconds per request.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            new Connection(this, socket);
        }
    });
}

void HttpServer::takeUpgrade(QTcpSocket *socket) {
    // The socket server reads the handshake again and wraps the socket; until then it is ours.
    socket->setParent(this);
    // 0 means an unlimited read buffer, lifting the 256 KiB cap set in the Connection constructor
    // before the socket server reads the handshake.
    socket->setReadBufferSize(0);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        // If the client leaves before the socket server takes the socket, the socket is still
        // parented here and is deleted.
        if (socket->parent() == this) socket->deleteLater();
    });
    m_webSockets->handleConnection(socket);
}

// Each upgraded socket is routed by its request path again. One without a route is closed with a
// policy-violation code.
void HttpServer::onWebSocket() {
    while (QWebSocket *socket = m_webSockets->nextPendingConnection()) {
        const SocketRoute *route = socketRoute(socket->requestUrl().path());
        if (!route) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        route->onSocket(socket);
    }
}

} // namespace corvel::http
