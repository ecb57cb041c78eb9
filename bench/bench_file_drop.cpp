// A 4 MiB image handed from the page to the core: one PUT to the loopback file drop, against
// the reference of the same bytes as base64 inside a bridge JSON message (the core's share of
// that path only: parse the message, decode the field).
#include "bridge/bridge_file_drop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

namespace {

const QByteArray &image() {
    static const QByteArray bytes = [] {
        QByteArray b(4 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < b.size(); ++i) b[i] = char((i * 2654435761u) >> 24);
        return b;
    }();
    return bytes;
}

void bridgeJson(benchmark::State &state) {
    const QByteArray message = QJsonDocument(QJsonObject{{u"@type"_s, u"uploadImage"_s}, {u"@extra"_s, 1},
                                                         {u"bytes"_s, QString::fromLatin1(image().toBase64())}})
                                   .toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        const QJsonObject parsed = QJsonDocument::fromJson(message).object();
        QByteArray bytes = QByteArray::fromBase64(parsed.value(u"bytes").toString().toLatin1());
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * image().size());
}

void fileDrop(benchmark::State &state) {
    const QByteArray body = image().left(state.range(0));
    corvel::bridge::FileDrop drop;
    drop.listen();
    drop.setPageOrigins({u"corvel://app"_s});
    QNetworkAccessManager net;
    for (auto _ : state) {
        const QString url = drop.expect(body.size(), [](QByteArray bytes) -> QCoro::Task<QJsonObject> {
            co_return QJsonObject{{u"ok"_s, bytes.size() > 0}};
        });
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Content-Type", "image/png");
        QNetworkReply *reply = net.put(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        benchmark::DoNotOptimize(reply->readAll());
        reply->deleteLater();
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

// The same PUT written in one go on a plain socket: the drop's own share, without an HTTP
// client's upload pacing.
void fileDropRawSocket(benchmark::State &state) {
    corvel::bridge::FileDrop drop;
    drop.listen();
    for (auto _ : state) {
        const QUrl url(drop.expect(image().size(), [](QByteArray bytes) -> QCoro::Task<QJsonObject> {
            co_return QJsonObject{{u"ok"_s, bytes.size() > 0}};
        }));
        QTcpSocket socket;
        socket.connectToHost(url.host(), quint16(url.port()));
        socket.write("PUT " + url.path().toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\n"
                     "Content-Length: " + QByteArray::number(image().size()) + "\r\nConnection: close\r\n\r\n");
        socket.write(image());
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        loop.exec();
        benchmark::DoNotOptimize(socket.readAll());
    }
    state.SetBytesProcessed(state.iterations() * image().size());
}

} // namespace

BENCHMARK(fileDropRawSocket)->Unit(benchmark::kMillisecond);
BENCHMARK(bridgeJson)->Unit(benchmark::kMillisecond);
// A tiny body shows the fixed cost of one request.
BENCHMARK(fileDrop)->Arg(4 * 1024 * 1024)->Arg(16)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
