// The HTTP layer under raw, hostile bytes: every malformed or oversized request gets its
// status, slow clients are cut by the read timeout, and well-formed traffic still works.
#include "http/http_server.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace corvel::http;

namespace {

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Limits limits;
        limits.readTimeout = std::chrono::milliseconds(300);
        limits.idleTimeout = std::chrono::milliseconds(500);
        server.setLimits(limits);
        auto echo = [](Request r) -> QCoro::Task<Response> {
            co_return Response{200, "text/plain", r.methodName.toUtf8() + ' ' + r.url.toEncoded() + ' ' + r.body, {}};
        };
        server.route(Method::Get, u"/echo"_s, echo);
        server.route(Method::Post, u"/echo"_s, echo, 1024);
        auto *tcp = new QTcpServer;
        ASSERT_TRUE(tcp->listen(QHostAddress::LocalHost, 0));
        port = tcp->serverPort();
        server.bind(tcp);
    }

    // Sends raw bytes and collects everything the server writes until it closes the
    // connection or `wait` passes.
    QByteArray exchange(const QByteArray &raw, bool *closed = nullptr, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
        QTcpSocket socket;
        QByteArray received;
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(raw); });
        QTimer::singleShot(wait, &loop, &QEventLoop::quit);
        socket.connectToHost(QHostAddress::LocalHost, port);
        loop.exec();
        received += socket.readAll();
        if (closed) *closed = socket.state() == QAbstractSocket::UnconnectedState;
        return received;
    }

    static int status(const QByteArray &response) {
        return response.startsWith("HTTP/1.1 ") ? response.mid(9, 3).toInt() : 0;
    }

    HttpServer server;
    quint16 port = 0;
};

QByteArray repeated(const QByteArray &piece, int times) { return piece.repeated(times); }

} // namespace

TEST_F(HttpServerTest, MalformedAndOversizedRequestsGetTheirStatus) {
    const struct {
        const char *name;
        QByteArray raw;
        int status;
    } cases[] = {
        {"well-formed", "GET /echo?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"bare line feeds", "GET /echo HTTP/1.1\nHost: x\nConnection: close\n\n", 200},
        {"raw space in the target", "GET /echo a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"NUL in the target", QByteArray("GET /echo\0x HTTP/1.1\r\n\r\n", 25), 400},
        {"invalid UTF-8 in the target", "GET /echo\xff\xfe HTTP/1.1\r\n\r\n", 400},
        {"1 MB target", "GET /echo?q=" + repeated("a", 1 << 20) + " HTTP/1.1\r\n\r\n", 414},
        {"100 KB header", "GET /echo HTTP/1.1\r\nAuthorization: " + repeated("a", 100 * 1024) + "\r\n\r\n", 431},
        {"200 headers", "GET /echo HTTP/1.1\r\n" + repeated("X-A: 1\r\n", 200) + "\r\n", 431},
        {"folded header", "GET /echo HTTP/1.1\r\nX-A: 1\r\n  continued\r\n\r\n", 400},
        {"header without a colon", "GET /echo HTTP/1.1\r\nbroken\r\n\r\n", 400},
        {"space before the colon", "GET /echo HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"control byte in a value", "GET /echo HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", 400},
        {"unknown method", "BREW /echo HTTP/1.1\r\nConnection: close\r\n\r\n", 501},
        {"HTTP/2.0", "GET /echo HTTP/2.0\r\n\r\n", 505},
        {"not HTTP", "GET /echo SPDY\r\n\r\n", 400},
        {"absolute target", "GET http://evil/echo HTTP/1.1\r\n\r\n", 400},
        {"body over the route's limit", "POST /echo HTTP/1.1\r\nContent-Length: 10485760\r\n\r\nxxxx", 413},
        {"negative length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"two different lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length and chunked", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"chunked over the limit", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + repeated("x", 2048), 413},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", 200},
        {"short body", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this", 408},
        {"head never finished", "GET /echo HTTP/1.1\r\nHost: x\r\n", 408},
    };
    for (const auto &c : cases) {
        bool closed = false;
        const QByteArray response = exchange(c.raw, &closed);
        EXPECT_EQ(status(response), c.status) << c.name << ": " << response.left(200).toStdString();
        EXPECT_TRUE(closed) << c.name << ": the server left the connection open";
    }
    EXPECT_TRUE(exchange("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
                    .endsWith("POST /echo abcde"));
}

TEST_F(HttpServerTest, KeepAlivePipeliningAndIdleConnections) {
    // Two pipelined requests are answered in order on one connection, the second with its body.
    const QByteArray both = exchange("GET /echo?n=1 HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    EXPECT_EQ(both.count("HTTP/1.1 200"), 2) << both.toStdString();
    EXPECT_TRUE(both.endsWith("POST /echo hi"));
    EXPECT_LT(both.indexOf("GET /echo?n=1"), both.indexOf("POST /echo hi"));

    // A connection that sends nothing is closed after the idle timeout, without an answer.
    bool closed = false;
    EXPECT_EQ(exchange({}, &closed), QByteArray());
    EXPECT_TRUE(closed);

    // A client sending its head a byte at a time within the read timeout is still served.
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(slow.waitForConnected(2000));
    const QByteArray request = "GET /echo?slow HTTP/1.1\r\nConnection: close\r\n\r\n";
    for (char c : request) {
        slow.write(&c, 1);
        slow.flush();
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QByteArray got;
    while (slow.state() == QAbstractSocket::ConnectedState && slow.waitForReadyRead(2000)) got += slow.readAll();
    got += slow.readAll();
    EXPECT_TRUE(got.endsWith("GET /echo?slow ")) << got.toStdString();
    EXPECT_EQ(server.openConnections(), 0);
}

TEST(HttpHead, ParsesOnceWithinLimits) {
    Limits limits;
    const auto head = parseHead("POST /a?b=c HTTP/1.1\r\nContent-Length: 12\r\nX-Empty:\r\nConnection: keep-alive\r\n\r\n", limits);
    ASSERT_TRUE(std::holds_alternative<Head>(head));
    const Head &h = std::get<Head>(head);
    EXPECT_EQ(h.method, Method::Post);
    EXPECT_EQ(h.target, "/a?b=c");
    EXPECT_EQ(h.contentLength, 12);
    EXPECT_EQ(h.header("x-empty"), QByteArray());
    EXPECT_TRUE(h.keepAlive);
    const auto http10 = parseHead("GET / HTTP/1.0\r\n\r\n", limits);
    ASSERT_TRUE(std::holds_alternative<Head>(http10));
    EXPECT_FALSE(std::get<Head>(http10).keepAlive);

    ChunkedDecoder decoder(100);
    const QByteArray chunked = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\nGET / HTTP/1.1";
    qsizetype used = 0;
    for (char c : chunked) used += decoder.feed(QByteArrayView(&c, 1)); // one byte at a time
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(decoder.body(), "Wikipedia");
    EXPECT_EQ(used, chunked.indexOf("GET")); // the next request is left alone
}
