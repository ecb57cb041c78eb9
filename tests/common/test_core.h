#pragma once

#include "accounts/accounts_auth.h"
#include "accounts/accounts_session.h"
#include "backend/backend_client.h"
#include "bridge/bridge_api.h"
#include "bridge/bridge_file_drop.h"
#include "common/server_process.h"
#include "profiles/profiles_service.h"
#include "support/support_kvstore.h"

#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace corvel::test {

// The client core as the host builds it: store, backend client, session, account operations,
// profiles and file drop, pointed at `config` (a real server's address, or nowhere).
struct TestCore {
    explicit TestCore(const support::ClientConfig &config, const QString &storePath = {},
                      std::unique_ptr<accounts::Ticker> ticker = nullptr,
                      std::chrono::milliseconds loadingLimit = std::chrono::seconds(8))
        : store(storePath.isEmpty() ? dir.filePath(QStringLiteral("store.json")) : storePath), client(config, &store),
          session(client, std::move(ticker), loadingLimit), auth(client), profiles(client) {}

    static support::ClientConfig configFor(const ServerProcess &server) {
        support::ClientConfig c;
        c.backendUrl = server.url(QString());
        c.publishableKey = QString::fromLatin1(ServerProcess::publishableKey);
        c.siteUrl = QStringLiteral("http://127.0.0.1:3997");
        return c;
    }
    // A core whose backend is unreachable, for what never leaves the core.
    static support::ClientConfig nowhere() {
        support::ClientConfig c;
        c.backendUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        c.publishableKey = QStringLiteral("k");
        return c;
    }
    bridge::CoreServices services() { return {&session, &auth, &profiles, &files}; }

    QTemporaryDir dir;
    support::KvStore store;
    backend::BackendClient client;
    accounts::SessionService session;
    accounts::AuthOperations auth;
    profiles::ProfileService profiles;
    bridge::FileDrop files;
};

} // namespace corvel::test
