#pragma once

#include "support/support_settings.h"

#include <QStringList>
#include <QUrl>

namespace corvel::support {

// Deployment settings of the client; defaults point at the local corvel-server.
struct ClientConfig {
    QUrl backendUrl;
    QString publishableKey;
    QString siteUrl; // without a trailing "/"
    QUrl relayUrl;
    QUrl gifUrl;
    QString gifKey;
    QStringList stunHosts;
    QString animationUrl;

    QString authCallbackUrl() const { return siteUrl + QStringLiteral("/auth/callback"); }
};

QList<SettingSpec> clientSettingSpecs();
// Reads and checks the settings; nothing and one line naming the setting on failure.
std::optional<ClientConfig> clientConfigFrom(const Settings &settings, QString *error);

} // namespace corvel::support
