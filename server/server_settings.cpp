#include "server_settings.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace corvel::server {
namespace {

support::Settings makeSettings() {
    return support::Settings({
        {u"address"_s, u"CORVEL_SERVER_ADDRESS"_s, u"127.0.0.1"_s, u"address to listen on"_s},
        {u"port"_s, u"CORVEL_SERVER_PORT"_s, u"54321"_s, u"port to listen on"_s},
        {u"data-dir"_s, u"CORVEL_DATA_DIR"_s, u".data/server"_s, u"folder for stored files and the mail outbox"_s},
        {u"database-url"_s, u"CORVEL_DATABASE_URL"_s, {}, u"PostgreSQL connection string"_s, true},
        {u"jwt-secret"_s, u"CORVEL_JWT_SECRET"_s, {}, u"secret that signs access tokens (at least 32 characters)"_s, true},
        {u"log-level"_s, u"CORVEL_LOG_LEVEL"_s, u"info"_s, u"info or debug (debug logs one line per request)"_s},
    });
}

} // namespace

QString serverUsage() {
    return u"usage: corvel-server [--config FILE] [settings]\n"_s + makeSettings().usage();
}

std::optional<ServerConfig> loadServerConfig(const QStringList &args, const QHash<QString, QString> &env,
                                             QString *error) {
    support::Settings settings = makeSettings();
    QStringList rest;
    if (auto err = settings.load(args, env, u"CORVEL_SERVER_CONFIG"_s, &rest)) return *error = *err, std::nullopt;
    if (!rest.isEmpty()) return *error = u"unknown argument %1 (see --help)"_s.arg(rest.first()), std::nullopt;
    if (auto err = settings.checkRequired()) return *error = *err, std::nullopt;

    ServerConfig cfg;
    if (!cfg.address.setAddress(settings.value(u"address"_s)))
        return *error = u"setting address is not an IP address: \"%1\""_s.arg(settings.value(u"address"_s)), std::nullopt;
    bool ok = false;
    const uint port = settings.value(u"port"_s).toUInt(&ok);
    if (!ok || port > 65535)
        return *error = u"setting port must be a port number, got \"%1\""_s.arg(settings.value(u"port"_s)), std::nullopt;
    cfg.port = quint16(port);
    cfg.dataDir = QDir(settings.value(u"data-dir"_s)).absolutePath();
    cfg.databaseUrl = settings.value(u"database-url"_s);
    cfg.jwtSecret = settings.value(u"jwt-secret"_s).toUtf8();
    if (cfg.jwtSecret.size() < 32)
        return *error = u"setting jwt-secret must be at least 32 characters long"_s, std::nullopt;
    const QString level = settings.value(u"log-level"_s);
    if (level != u"info" && level != u"debug")
        return *error = u"setting log-level must be info or debug, got \"%1\""_s.arg(level), std::nullopt;
    cfg.debug = level == u"debug";
    return cfg;
}

} // namespace corvel::server
