// corvel-server: the self-hosted backend.
#include "db/db_connection.h"
#include "http/http_server.h"
#include "server_settings.h"
#include "support/support_signals.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QTcpServer>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace corvel::server;

namespace {

QCoro::Task<http::Response> health(QString databaseUrl) {
    db::Connection conn;
    QString error = co_await conn.open(databaseUrl, std::chrono::seconds(3));
    if (error.isEmpty()) {
        auto result = co_await conn.query(u"select 1"_s, {}, std::chrono::seconds(3));
        error = result.error;
    }
    if (!error.isEmpty())
        co_return http::Response::json(503, {{u"status"_s, u"unavailable"_s}, {u"database"_s, error}});
    co_return http::Response::json(200, {{u"status"_s, u"ok"_s}, {u"version"_s, QStringLiteral(CORVEL_VERSION)}});
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"corvel-server"_s);
    qSetMessagePattern(u"%{time yyyy-MM-ddThh:mm:ss.zzz} %{if-debug}debug%{endif}%{if-info}info%{endif}%{if-warning}warning%{endif}%{if-critical}error%{endif}%{if-fatal}fatal%{endif} %{message}"_s);

    const QStringList args = app.arguments().mid(1);
    if (args.contains(u"--help"_s) || args.contains(u"-h"_s)) {
        std::printf("%s", qPrintable(serverUsage()));
        return 0;
    }
    QString error;
    const auto config = loadServerConfig(args, corvel::support::Settings::processEnvironment(), &error);
    if (!config) {
        std::fprintf(stderr, "corvel-server: %s\n", qPrintable(error));
        return 2;
    }
    if (config->debug) QLoggingCategory::setFilterRules(u"corvel.server.*.debug=true"_s);
    if (!QDir().mkpath(config->dataDir)) {
        std::fprintf(stderr, "corvel-server: cannot create data folder %s\n", qPrintable(config->dataDir));
        return 1;
    }

    http::HttpServer server;
    const QString databaseUrl = config->databaseUrl;
    auto healthRoute = [databaseUrl](http::Request) { return health(databaseUrl); };
    server.route(QHttpServerRequest::Method::Get, u"/health"_s, healthRoute);
    server.route(QHttpServerRequest::Method::Get, u"/auth/v1/health"_s, healthRoute);

    auto *tcp = new QTcpServer(&app);
    if (!tcp->listen(config->address, config->port)) {
        std::fprintf(stderr, "corvel-server: cannot listen on %s:%u: %s\n", qPrintable(config->address.toString()),
                     config->port, qPrintable(tcp->errorString()));
        return 1;
    }
    server.bind(tcp);
    corvel::support::quitOnTerminationSignals("corvel-server");
    std::printf("corvel-server listening on http://%s:%u\n", qPrintable(config->address.toString()), tcp->serverPort());
    std::fflush(stdout);
    const int rc = app.exec();
    std::fprintf(stderr, "corvel-server: stopped\n");
    return rc;
}
