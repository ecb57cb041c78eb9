#pragma once

#include "support/support_settings.h"

#include <QHostAddress>

namespace corvel::server {

struct ServerConfig {
    QHostAddress address;
    quint16 port = 0;
    QString dataDir;
    QString databaseUrl;
    QByteArray jwtSecret;
    bool debug = false;
};

// Reads the settings (config file < environment < flags) into a checked configuration.
// On failure returns nothing and sets `error` to one line naming the setting or file at fault.
std::optional<ServerConfig> loadServerConfig(const QStringList &args, const QHash<QString, QString> &env,
                                             QString *error);
QString serverUsage();

} // namespace corvel::server
