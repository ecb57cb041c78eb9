// The HTTP layer under raw, hostile bytes: every malformed or oversized request gets its
// status, slow clients are cut by the read timeout, and well-formed traffic still works.
#include "http/http_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <atomic>

#include "common/wait_until.h"

using namespace Qt::StringLiterals;
using corvel::test::waitUntil;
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
        server.route(Method::Get, u"/inject"_s, [](Request) -> QCoro::Task<Response> {
            co_return Response{200, "text/plain", "x", {{"X-Stored", "1\r\nSet-Cookie: forged=1"}}};
        });
        server.route(Method::Get, u"/large"_s, [this](Request) -> QCoro::Task<Response> {
            ++largeAnswers;
            co_return Response{200, "application/octet-stream", QByteArray(16 << 20, 'x'), {}};
        });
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
    int largeAnswers = 0;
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
        {"control byte as chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\x12\r\n[]\r\n0\r\n\r\n", 400},
        {"bare LF in chunk framing", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\n[]\n0\n\n", 400},
        {"repeated Transfer-Encoding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", 400},
        {"a line break in an answer header", "GET /inject HTTP/1.1\r\nConnection: close\r\n\r\n", 500},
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

    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(HttpServerTest, SlowClientsWithinTheirTimeAreServed) {
    // A head sent a byte at a time is served while it keeps within the read timeout.
    HttpServer patient;
    Limits limits;
    limits.readTimeout = std::chrono::seconds(10);
    patient.setLimits(limits);
    patient.route(Method::Get, u"/echo"_s, [](Request r) -> QCoro::Task<Response> { co_return Response{200, "text/plain", r.url.toEncoded(), {}}; });
    auto *tcp = new QTcpServer;
    ASSERT_TRUE(tcp->listen(QHostAddress::LocalHost, 0));
    patient.bind(tcp);
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, tcp->serverPort());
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
    while (slow.state() == QAbstractSocket::ConnectedState && slow.waitForReadyRead(5000)) got += slow.readAll();
    got += slow.readAll();
    EXPECT_TRUE(got.endsWith("/echo?slow")) << got.toStdString();

    // A 16 MiB answer read slowly, far past the read and idle timeouts of this server, arrives
    // whole: on a closing connection and on a kept-alive one, also when the server's thread
    // stalls for longer than the idle timeout (a loaded machine) while the client goes on
    // reading. The client reads on a thread of its own, as a client elsewhere would.
    for (const QByteArray &connection : {QByteArray("close"), QByteArray("keep-alive")}) {
        std::atomic<qint64> received = 0;
        std::atomic<bool> done = false;
        std::thread client([&] {
            QTcpSocket reader;
            reader.setReadBufferSize(128 * 1024);
            reader.connectToHost(QHostAddress::LocalHost, port);
            if (reader.waitForConnected(2000)) {
                reader.write("GET /large HTTP/1.1\r\nConnection: " + connection + "\r\n\r\n");
                reader.waitForBytesWritten(2000);
                QElapsedTimer clock;
                clock.start();
                while (received < (16 << 20) + 80 && clock.elapsed() < 30000) {
                    if (!reader.bytesAvailable() && !reader.waitForReadyRead(200) && reader.state() != QAbstractSocket::ConnectedState) break;
                    received += reader.read(128 * 1024).size(); // about 6 MiB/s: the answer takes over two seconds
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                received += reader.readAll().size();
            }
            done = true;
        });
        bool stalled = false;
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (!stalled && received > (4 << 20)) {
                stalled = true;
                QThread::msleep(700);
            }
        }
        client.join();
        EXPECT_TRUE(stalled);
        EXPECT_GE(received.load(), (16 << 20) + 80) << connection.constData() << ": cut after " << received << " bytes";
    }
}

TEST_F(HttpServerTest, AClientThatDoesNotReadGetsNoMoreAnswers) {
    // 100 pipelined requests for a 16 MiB answer each, never read: the server answers one or
    // two and waits, instead of holding 1.6 GB for the client.
    QTcpSocket greedy;
    greedy.setReadBufferSize(4096); // Qt's own buffer stops taking bytes from the kernel
    greedy.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(greedy.waitForConnected(2000));
    greedy.write(QByteArray("GET /large HTTP/1.1\r\n\r\n").repeated(100));
    greedy.flush();
    ASSERT_TRUE(waitUntil([&] { return largeAnswers >= 1; }));
    waitUntil([&] { return largeAnswers > 3; }, 1000); // give it room to misbehave
    EXPECT_LE(largeAnswers, 3);
    // The idle timeout (500 ms here) ends a client that stopped reading.
    EXPECT_TRUE(waitUntil([&] { return greedy.state() == QAbstractSocket::UnconnectedState || server.openConnections() == 0; }, 5000));
}

TEST_F(HttpServerTest, ABodyTrickledForeverIsCut) {
    // One byte every 200 ms keeps within the 300 ms pause limit, but not within the body's own
    // time (the read timeout plus a second per 16 KiB).
    QTcpSocket trickle;
    trickle.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(trickle.waitForConnected(2000));
    trickle.write("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    QByteArray got;
    QObject::connect(&trickle, &QTcpSocket::readyRead, [&] { got += trickle.readAll(); });
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] { trickle.write("x"); });
    drip.start(200);
    EXPECT_TRUE(waitUntil([&] { return got.startsWith("HTTP/1.1 408"); }, 8000)) << got.toStdString();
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
