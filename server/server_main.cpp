// corvel-server: the self-hosted backend.
#include "server_app.h"
#include "server_settings.h"
#include "support/support_signals.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QTcpServer>

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace Qt::StringLiterals;
using namespace corvel::server;

int main(int argc, char **argv) {
#if defined(__GLIBC__)
    // Request and answer buffers of megabytes come and go; a fixed mmap threshold gives them
    // back to the system when freed (glibc's adaptive threshold would keep them in the heap).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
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
    if (config->debug) QLoggingCategory::setFilterRules(u"corvel.server.*.debug=true\ncorvel.http.*.debug=true"_s);
    if (!QDir().mkpath(config->dataDir)) {
        std::fprintf(stderr, "corvel-server: cannot create data folder %s\n", qPrintable(config->dataDir));
        return 1;
    }

    ServerApp server(*config);
    // A database that is not up yet is not fatal: requests retry and /health reports it.
    QCoro::connect(server.start(), &app, [](QString e) {
        if (!e.isEmpty()) qWarning("%s", qPrintable(e));
    });

    auto *tcp = new QTcpServer(&app);
    if (!tcp->listen(config->address, config->port)) {
        std::fprintf(stderr, "corvel-server: cannot listen on %s:%u: %s\n", qPrintable(config->address.toString()),
                     config->port, qPrintable(tcp->errorString()));
        return 1;
    }
    server.http().bind(tcp);
    corvel::support::quitOnTerminationSignals("corvel-server");
    std::printf("corvel-server listening on http://%s:%u\n", qPrintable(config->address.toString()), tcp->serverPort());
    std::fflush(stdout);
    const int rc = app.exec();
    std::fprintf(stderr, "corvel-server: stopped\n");
    return rc;
}
