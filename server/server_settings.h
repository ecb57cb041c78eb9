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
    QByteArray publishableKey;
    int jwtExpiry = 3600;        // seconds an access token lives
    QString siteUrl;             // where e-mail links and sign-ins return by default
    QStringList redirectUrls;    // further allowed return addresses (prefixes)
    QString externalUrl;         // how clients reach this server, for links in mails
    bool autoConfirm = false;    // accounts work without e-mail confirmation
    int emailInterval = 60;      // seconds between two mails to one address
    int refreshReuseInterval = 10; // seconds a rotated refresh token may still be retried
    int signInLimit = 30;        // password sign-ins per address per 5 minutes
    int signUpLimit = 30;        // sign-ups per address per hour
    QString smtpHost;
    quint16 smtpPort = 25;
    QString smtpUser, smtpPassword, smtpFrom;
    QString googleClientId, googleClientSecret, googleAuthorizeUrl, googleTokenUrl, googleUserinfoUrl;
    int dbPoolSize = 8;
    int statementTimeoutMs = 10000; // a statement running longer is cancelled by PostgreSQL
    int readTimeoutMs = 10000;      // a request's head, and each pause in its body
    int idleTimeoutMs = 60000;      // a kept-alive connection without a request
    int relayPingIntervalMs = 25000; // the relay pings its clients this often
    int relayPingTimeoutMs = 20000;  // and drops those that do not answer within this
    bool debug = false;
};

// Reads the settings (config file < environment < flags) into a checked configuration.
// On failure returns nothing and sets `error` to one line naming the setting or file at fault.
std::optional<ServerConfig> loadServerConfig(const QStringList &args, const QHash<QString, QString> &env,
                                             QString *error);
QString serverUsage();

} // namespace corvel::server
