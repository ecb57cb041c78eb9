/*
 * Declares every server setting with its option name, environment variable, default and help text,
 * and turns the loaded values into a checked ServerConfig. loadServerConfig first loads options
 * and environment, rejects leftover arguments and checks required settings, then parses and
 * range-checks each value. It stops at the first problem, writes the message to *error and returns
 * nullopt. URLs lose trailing slashes so that paths can be appended to them.
 */
#include "server_settings.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace corvel::server {
namespace {

// Builds a fresh table on each call; serverUsage and loadServerConfig use the same entries, so
// help text and accepted settings match.
support::Settings makeSettings() {
    return support::Settings({
        {u"address"_s, u"CORVEL_SERVER_ADDRESS"_s, u"127.0.0.1"_s, u"address to listen on"_s},
        {u"port"_s, u"CORVEL_SERVER_PORT"_s, u"54321"_s, u"port to listen on"_s},
        {u"data-dir"_s, u"CORVEL_DATA_DIR"_s, u".data/server"_s, u"folder for stored files and the mail outbox"_s},
        {u"database-url"_s, u"CORVEL_DATABASE_URL"_s, {}, u"PostgreSQL connection string"_s, true},
        {u"jwt-secret"_s, u"CORVEL_JWT_SECRET"_s, {}, u"secret that signs access tokens (at least 32 characters)"_s, true},
        {u"log-level"_s, u"CORVEL_LOG_LEVEL"_s, u"info"_s, u"info or debug (debug logs one line per request)"_s},
        support::publishableKeySetting(u"key every client sends (apikey header)"_s),
        {u"jwt-expiry"_s, u"CORVEL_JWT_EXPIRY"_s, u"3600"_s, u"seconds an access token is valid"_s},
        support::siteUrlSetting(u"default return address of e-mail links and sign-ins"_s),
        {u"redirect-urls"_s, u"CORVEL_REDIRECT_URLS"_s, {}, u"comma-separated further allowed return addresses (prefixes)"_s},
        {u"external-url"_s, u"CORVEL_EXTERNAL_URL"_s, {}, u"address clients use to reach this server (default: from address and port)"_s},
        {u"auto-confirm"_s, u"CORVEL_AUTO_CONFIRM"_s, u"false"_s, u"true: new accounts need no e-mail confirmation"_s},
        {u"email-interval"_s, u"CORVEL_EMAIL_INTERVAL"_s, u"60"_s, u"seconds between two mails to the same address"_s},
        {u"refresh-reuse-interval"_s, u"CORVEL_REFRESH_REUSE_INTERVAL"_s, u"10"_s, u"seconds a rotated refresh token may be retried before reuse ends the session"_s},
        {u"sign-in-limit"_s, u"CORVEL_SIGN_IN_LIMIT"_s, u"30"_s, u"password sign-ins per client address per 5 minutes"_s},
        {u"sign-up-limit"_s, u"CORVEL_SIGN_UP_LIMIT"_s, u"30"_s, u"sign-ups per client address per hour"_s},
        {u"smtp-host"_s, u"CORVEL_SMTP_HOST"_s, {}, u"mail server; without it mails go to the outbox folder"_s},
        {u"smtp-port"_s, u"CORVEL_SMTP_PORT"_s, u"25"_s, u"mail server port"_s},
        {u"smtp-user"_s, u"CORVEL_SMTP_USER"_s, {}, u"mail server user"_s},
        {u"smtp-password"_s, u"CORVEL_SMTP_PASSWORD"_s, {}, u"mail server password"_s},
        {u"smtp-from"_s, u"CORVEL_SMTP_FROM"_s, u"Corvel <no-reply@corvel.local>"_s, u"sender of mails"_s},
        {u"google-client-id"_s, u"CORVEL_GOOGLE_CLIENT_ID"_s, {}, u"OpenID Connect client id for sign-in with Google"_s},
        {u"google-client-secret"_s, u"CORVEL_GOOGLE_CLIENT_SECRET"_s, {}, u"OpenID Connect client secret"_s},
        {u"google-authorize-url"_s, u"CORVEL_GOOGLE_AUTHORIZE_URL"_s, u"https://accounts.google.com/o/oauth2/v2/auth"_s, u"provider's authorization endpoint"_s},
        {u"google-token-url"_s, u"CORVEL_GOOGLE_TOKEN_URL"_s, u"https://oauth2.googleapis.com/token"_s, u"provider's token endpoint"_s},
        {u"google-userinfo-url"_s, u"CORVEL_GOOGLE_USERINFO_URL"_s, u"https://openidconnect.googleapis.com/v1/userinfo"_s, u"provider's userinfo endpoint"_s},
        {u"db-pool-size"_s, u"CORVEL_DB_POOL_SIZE"_s, u"8"_s, u"database connections"_s},
        {u"statement-timeout-ms"_s, u"CORVEL_STATEMENT_TIMEOUT_MS"_s, u"10000"_s, u"longest a database statement may run before it is cancelled"_s},
        {u"read-timeout-ms"_s, u"CORVEL_READ_TIMEOUT_MS"_s, u"10000"_s, u"longest a client may take to send a request's head, or pause in its body"_s},
        {u"idle-timeout-ms"_s, u"CORVEL_IDLE_TIMEOUT_MS"_s, u"60000"_s, u"an open connection with no request is closed after this"_s},
        {u"relay-ping-interval-ms"_s, u"CORVEL_RELAY_PING_INTERVAL_MS"_s, u"25000"_s, u"how often the relay pings its clients"_s},
        {u"relay-ping-timeout-ms"_s, u"CORVEL_RELAY_PING_TIMEOUT_MS"_s, u"20000"_s, u"a relay client that does not answer a ping within this is dropped; a relay process silent this long loses its sockets"_s},
    });
}

} // namespace

QString serverUsage() {
    return u"usage: corvel-server [--config FILE] [settings]\n"_s + makeSettings().usage();
}

// error must not be null, because every failing branch writes to it through the comma operator
// before returning nullopt.
std::optional<ServerConfig> loadServerConfig(const QStringList &args, const QHash<QString, QString> &env,
                                             QString *error) {
    support::Settings settings = makeSettings();
    QStringList rest;
    // Arguments that are not settings are left in rest, and only the first of them is named in the
    // message.
    if (auto err = settings.load(args, env, u"CORVEL_SERVER_CONFIG"_s, &rest)) return *error = *err, std::nullopt;
    if (!rest.isEmpty()) return *error = u"unknown argument %1 (see --help)"_s.arg(rest.first()), std::nullopt;
    if (auto err = settings.checkRequired()) return *error = *err, std::nullopt;

    ServerConfig cfg;
    // setAddress takes only a literal IPv4 or IPv6 address, so a host name such as "localhost" is
    // rejected here.
    if (!cfg.address.setAddress(settings.value(u"address"_s)))
        return *error = u"setting address is not an IP address: \"%1\""_s.arg(settings.value(u"address"_s)), std::nullopt;
    bool ok = false;
    // toUInt fails on a sign or non-digits, and 70000 parses but fails the bound; 0 passes, and
    // then the listening socket picks a free port, which main prints.
    const uint port = settings.value(u"port"_s).toUInt(&ok);
    if (!ok || port > 65535)
        return *error = u"setting port must be a port number, got \"%1\""_s.arg(settings.value(u"port"_s)), std::nullopt;
    cfg.port = quint16(port);
    // A relative path is resolved against the current working directory at startup.
    cfg.dataDir = QDir(settings.value(u"data-dir"_s)).absolutePath();
    cfg.databaseUrl = settings.value(u"database-url"_s);
    cfg.jwtSecret = settings.value(u"jwt-secret"_s).toUtf8();
    // The size is counted in UTF-8 bytes, not characters: eleven three-byte characters give 33
    // bytes and pass.
    if (cfg.jwtSecret.size() < 32)
        return *error = u"setting jwt-secret must be at least 32 characters long"_s, std::nullopt;
    const QString level = settings.value(u"log-level"_s);
    if (level != u"info" && level != u"debug")
        return *error = u"setting log-level must be info or debug, got \"%1\""_s.arg(level), std::nullopt;
    cfg.debug = level == u"debug";
    cfg.publishableKey = settings.value(u"publishable-key"_s).toUtf8();
    // Bounds are inclusive, and *out is written only when the value parses and fits, so a failed
    // field keeps its earlier value.
    auto number = [&](const QString &key, int min, int max, int *out) -> std::optional<QString> {
        bool ok = false;
        const int v = settings.value(key).toInt(&ok);
        if (!ok || v < min || v > max)
            return u"setting %1 must be a whole number from %2 to %3, got \"%4\""_s.arg(key).arg(min).arg(max).arg(settings.value(key));
        *out = v;
        return std::nullopt;
    };
    int smtpPort = 0;
    // All calls run left to right while the list is built, before the loop looks at any result, so
    // the reported error is the first in list order; jwt-expiry allows up to 86400 * 7 = 604800
    // seconds.
    for (auto err : {number(u"jwt-expiry"_s, 60, 86400 * 7, &cfg.jwtExpiry), number(u"email-interval"_s, 0, 86400, &cfg.emailInterval),
                     number(u"smtp-port"_s, 1, 65535, &smtpPort), number(u"db-pool-size"_s, 1, 256, &cfg.dbPoolSize),
                     number(u"refresh-reuse-interval"_s, 0, 3600, &cfg.refreshReuseInterval),
                     number(u"statement-timeout-ms"_s, 100, 3600000, &cfg.statementTimeoutMs),
                     number(u"read-timeout-ms"_s, 100, 600000, &cfg.readTimeoutMs),
                     number(u"idle-timeout-ms"_s, 100, 3600000, &cfg.idleTimeoutMs),
                     number(u"relay-ping-interval-ms"_s, 100, 600000, &cfg.relayPingIntervalMs),
                     number(u"relay-ping-timeout-ms"_s, 100, 600000, &cfg.relayPingTimeoutMs),
                     number(u"sign-in-limit"_s, 1, 1000000, &cfg.signInLimit), number(u"sign-up-limit"_s, 1, 1000000, &cfg.signUpLimit)})
        if (err) return *error = *err, std::nullopt;
    // smtp-port goes through an int because number() writes ints; the range 1 to 65535 fits
    // quint16.
    cfg.smtpPort = quint16(smtpPort);
    const QString confirm = settings.value(u"auto-confirm"_s);
    // Matching is exact and case-sensitive, so "TRUE" or "1" is refused.
    if (confirm != u"true" && confirm != u"false")
        return *error = u"setting auto-confirm must be true or false, got \"%1\""_s.arg(confirm), std::nullopt;
    cfg.autoConfirm = confirm == u"true";
    cfg.siteUrl = settings.value(u"site-url"_s);
    while (cfg.siteUrl.endsWith(u'/')) cfg.siteUrl.chop(1);
    // "a,,b" gives a and b; a part made only of spaces is kept and becomes an empty entry after
    // trimming.
    for (const QString &u : settings.value(u"redirect-urls"_s).split(u',', Qt::SkipEmptyParts)) cfg.redirectUrls.append(u.trimmed());
    cfg.externalUrl = settings.value(u"external-url"_s);
    if (cfg.externalUrl.isEmpty())
        cfg.externalUrl = u"http://%1:%2"_s.arg(cfg.address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + cfg.address.toString() + u']' : cfg.address.toString()).arg(cfg.port);
    while (cfg.externalUrl.endsWith(u'/')) cfg.externalUrl.chop(1);
    // The remaining strings are copied as given, empty when they were not set.
    cfg.smtpHost = settings.value(u"smtp-host"_s);
    cfg.smtpUser = settings.value(u"smtp-user"_s);
    cfg.smtpPassword = settings.value(u"smtp-password"_s);
    cfg.smtpFrom = settings.value(u"smtp-from"_s);
    cfg.googleClientId = settings.value(u"google-client-id"_s);
    cfg.googleClientSecret = settings.value(u"google-client-secret"_s);
    cfg.googleAuthorizeUrl = settings.value(u"google-authorize-url"_s);
    cfg.googleTokenUrl = settings.value(u"google-token-url"_s);
    cfg.googleUserinfoUrl = settings.value(u"google-userinfo-url"_s);
    return cfg;
}

} // namespace corvel::server
