#pragma once

#include "bridge/bridge_core.h"
#include "common/server_process.h"

#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace corvel::test {

struct TempDir {
    QTemporaryDir dir;
};

// The client core as the host builds it, pointed at `config` (a real server's address, or
// nowhere), with its store in a temporary folder unless told otherwise.
struct TestCore : TempDir, bridge::ClientCore {
    explicit TestCore(const support::ClientConfig &config, const QString &storePath = {},
                      std::unique_ptr<accounts::Ticker> ticker = nullptr,
                      std::chrono::milliseconds loadingLimit = std::chrono::seconds(8))
        : ClientCore(config, storePath.isEmpty() ? dir.filePath(QStringLiteral("store.json")) : storePath,
                     std::move(ticker), loadingLimit) {}
    static support::ClientConfig configFor(const ServerProcess &server) {
        support::ClientConfig c;
        c.backendUrl = server.url(QString());
        c.relayUrl = c.backendUrl;
        c.publishableKey = QString::fromLatin1(ServerProcess::publishableKey);
        c.siteUrl = QStringLiteral("http://127.0.0.1:3997");
        return c;
    }
    // A core whose backend is unreachable, for what never leaves the core.
    static support::ClientConfig nowhere() {
        support::ClientConfig c;
        c.backendUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        c.relayUrl = c.backendUrl;
        c.publishableKey = QStringLiteral("k");
        return c;
    }
};

} // namespace corvel::test
