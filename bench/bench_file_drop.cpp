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
    corvel::bridge::FileDrop drop;
    drop.listen();
    drop.setPageOrigins({u"corvel://app"_s});
    QNetworkAccessManager net;
    for (auto _ : state) {
        const QString url = drop.expect(image().size(), [](QByteArray bytes) -> QCoro::Task<QJsonObject> {
            co_return QJsonObject{{u"ok"_s, bytes.size() > 0}};
        });
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Content-Type", "image/png");
        QNetworkReply *reply = net.put(request, image());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        benchmark::DoNotOptimize(reply->readAll());
        reply->deleteLater();
    }
    state.SetBytesProcessed(state.iterations() * image().size());
}

} // namespace

BENCHMARK(bridgeJson)->Unit(benchmark::kMillisecond);
BENCHMARK(fileDrop)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
