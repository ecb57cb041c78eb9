/*
 * Starts the desktop client. It reads the settings into a Context on a thread with an 8 MiB stack,
 * then either serves the page headless on a local HTTP port (--serve) or opens a HostWindow with
 * desktop notifications. Both paths build a Core, the client core plus the bridge Dispatcher the
 * page talks to. They may also open a LinkReceiver on the site URL's port, so links opened in a
 * browser reach the running client. run exits with 0 after --help, 2 on a settings error, and 1
 * when the serve port cannot be opened.
 */
#include "host/host_app.h"

#include "bridge/bridge_core.h"
#include "bridge/bridge_dispatcher.h"
#include "host/host_asset_table.h"
#include "host/host_links.h"
#include "host/host_notifier.h"
#include "host/host_serve.h"
#include "host/host_window.h"
#include "support/support_client_config.h"
#include "support/support_kvstore.h"
#include "support/support_memory.h"
#include "support/support_settings.h"
#include "support/support_signals.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QDBusConnection>
#include <QHostAddress>
#include <QIcon>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTextStream>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;

namespace corvel::host {
namespace {

// Carries the parsing outcome from the start-up thread to run. error and help are filled in
// instead of exiting there, and run decides what to print.
struct Context {
    bool serve = false;
    QHostAddress serveAddress{QHostAddress::LocalHost};
    quint16 servePort = 0;
    QUrl startUrl;
    QString appId;
    support::ClientConfig client;
    QString error;
    QString help;        // --help: print and exit
    bool broken = false; // the compiled-in context itself is unusable
};

// Adds three host settings to the client's, each with a flag name, an environment variable and a
// default; serve-port defaults to "0".
support::Settings makeSettings() {
    return support::Settings(support::clientSettingSpecs() + QList<support::SettingSpec>{
        {u"app-id"_s, u"CORVEL_APP_ID"_s, u"app.corvel.desktop"_s, u"reverse-domain application identifier"_s},
        {u"serve-port"_s, u"CORVEL_SERVE_PORT"_s, u"0"_s, u"port of --serve (0 picks a free one)"_s},
        {u"dev-url"_s, u"CORVEL_DEV_URL"_s, {}, u"load the page from a development server (e.g. http://localhost:5173/)"_s},
    });
}

Context buildContext(const QStringList &args) {
    Context ctx;
    auto settings = makeSettings();
    QStringList rest;
    auto env = support::Settings::processEnvironment();
    // Without CORVEL_CONFIG (an empty one opts out), the user's own settings file is read when present.
    if (!env.contains(u"CORVEL_CONFIG"_s)) {
        // A relative folder is no XDG folder (it would read whatever the working folder holds).
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        const QString file = dir + u"/corvel/corvel.conf"_s;
        if (QDir::isAbsolutePath(dir) && QFileInfo::exists(file)) env.insert(u"CORVEL_CONFIG"_s, file);
    }
    // args.mid(1) drops the program name; arguments the settings do not know are left in rest for
    // the loop below.
    if (auto err = settings.load(args.mid(1), env, u"CORVEL_CONFIG"_s, &rest)) {
        ctx.error = *err;
        return ctx;
    }
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString &a = rest[i];
        // Only --serve and --help/-h are accepted. --help returns before the asset table is
        // checked, so help still prints when the table is damaged.
        if (a == u"--serve") ctx.serve = true;
        else if (a == u"--help" || a == u"-h") {
            ctx.help = u"usage: corvel [--serve] [--config FILE] [settings]\n"_s + settings.usage();
            return ctx;
        } else {
            ctx.error = u"unknown argument %1 (see --help)"_s.arg(a);
            return ctx;
        }
    }
    bool ok = false;
    const uint port = settings.value(u"serve-port"_s).toUInt(&ok);
    // "70000" or "abc" fails here; 0 is kept and lets the system choose the port when serving.
    if (!ok || port > 65535) {
        ctx.error = u"setting serve-port must be a port number, got \"%1\""_s.arg(settings.value(u"serve-port"_s));
        return ctx;
    }
    ctx.servePort = quint16(port);
    ctx.appId = settings.value(u"app-id"_s);
    QString clientError;
    const auto client = support::clientConfigFrom(settings, &clientError);
    if (!client) {
        ctx.error = clientError;
        return ctx;
    }
    ctx.client = *client;
    ctx.startUrl = settings.has(u"dev-url"_s) ? QUrl(settings.value(u"dev-url"_s)) : HostWindow::startUrl();
    if (!ctx.startUrl.isValid()) ctx.error = u"setting dev-url is not a valid address"_s;
    // Unlike a plain error, broken makes run abort with qFatal instead of exiting with code 2.
    if (!AssetTable::packaged().isConsistent()) {
        ctx.error = u"the packaged asset table is damaged"_s;
        ctx.broken = true;
    }
    return ctx;
}

// The context is built on its own thread with a fixed 8 MiB stack, so start-up never depends on
// the stack limit the process was started with; the caller waits for it.
Context buildContextOnLargeStack(const QStringList &args) {
    // job lives on the caller's stack, and pthread_join waits for the thread before job.ctx is
    // read, so the pointer handed to the thread stays valid. 8u << 20 is 8388608 bytes.
    struct Job { QStringList args; Context ctx; } job{args, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = [](void *p) -> void * {
        auto *j = static_cast<Job *>(p);
        j->ctx = buildContext(j->args);
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &job) != 0) qFatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return job.ctx;
}

// The client core and the bridge the page talks to.
struct Core : bridge::ClientCore {
    // The dispatcher member is built after the ClientCore base, so the body can register the core
    // API on it before the session starts.
    explicit Core(const Context &ctx)
        : ClientCore(ctx.client, support::KvStore::defaultPath()), dispatcher(bridge::Schema::builtin()) {
        QString error;
        // Without it the page cannot upload images; everything else still works.
        if (!files.listen(&error)) std::fprintf(stderr, "corvel: file uploads unavailable: %s\n", qPrintable(error));
        bridge::registerCoreApi(dispatcher, services());
        session.start();
    }
    bridge::Dispatcher dispatcher;
};

// Returns null without opening anything when the site URL cannot be served locally, or when its
// port is the serve port, which is then already taken. The server and receiver are children of
// qApp, so the application object must already exist.
LinkReceiver *receiveLinks(const Context &ctx, bridge::Dispatcher &dispatcher, quint16 ownPort) {
    const QUrl site(ctx.client.siteUrl);
    if (!LinkReceiver::canServe(site) || site.port() == ownPort) return nullptr;
    auto *tcp = new QTcpServer(qApp);
    // QHostAddress parses only numeric addresses, so the name localhost is mapped to the loopback
    // address by hand.
    const QHostAddress address = site.host() == u"localhost" ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(site.host());
    if (!tcp->listen(address, quint16(site.port()))) {
        std::fprintf(stderr, "corvel: links opened in the browser cannot reach this window: %s is taken (%s)\n",
                     qPrintable(ctx.client.siteUrl), qPrintable(tcp->errorString()));
        delete tcp;
        return nullptr;
    }
    auto *receiver = new LinkReceiver(qApp);
    receiver->bind(tcp);
    QObject::connect(receiver, &LinkReceiver::linkOpened, &dispatcher, [&dispatcher](const QString &hash, const QString &search) {
        dispatcher.publish(QJsonObject{{u"@type"_s, u"updateLinkOpened"_s}, {u"hash"_s, hash}, {u"search"_s, search}});
    });
    return receiver;
}

// With serve-port 0 the system picks the port, so the origins and the printed address use
// serverPort() after listen, not ctx.servePort.
int serve(const Context &ctx, bridge::Dispatcher &dispatcher, bridge::FileDrop &files) {
    auto *tcp = new QTcpServer(qApp);
    if (!tcp->listen(ctx.serveAddress, ctx.servePort)) {
        std::fprintf(stderr, "corvel: cannot listen on %s:%u: %s\n", qPrintable(ctx.serveAddress.toString()),
                     ctx.servePort, qPrintable(tcp->errorString()));
        return 1;
    }
    auto *server = new ServeServer(AssetTable::packaged(), dispatcher, ServeServer::newToken(), qApp);
    files.setPageOrigins({u"http://127.0.0.1:%1"_s.arg(tcp->serverPort()), u"http://localhost:%1"_s.arg(tcp->serverPort())});
    server->bind(tcp);
    const QString address = u"http://127.0.0.1:%1/?token=%2"_s.arg(tcp->serverPort()).arg(QString::fromLatin1(server->token()));
    receiveLinks(ctx, dispatcher, tcp->serverPort());
    std::printf("Corvel is serving at %s\nOpen that address in a browser.\n", qPrintable(address));
    std::fflush(stdout);
    return qApp->exec();
}

} // namespace

int run(int argc, char **argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const Context ctx = buildContextOnLargeStack(args);
    // broken is checked first and aborts; after that, help wins over any error.
    if (ctx.broken) qFatal("the generated application context failed during creation: %s", qPrintable(ctx.error));
    if (!ctx.help.isEmpty()) {
        std::printf("%s", qPrintable(ctx.help));
        return 0;
    }
    if (!ctx.error.isEmpty()) {
        std::fprintf(stderr, "corvel: %s\n", qPrintable(ctx.error));
        return 2;
    }

    QCoreApplication::setApplicationName(u"Corvel"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVEL_VERSION));
    QCoreApplication::setOrganizationName(u"Corvel"_s);

    if (ctx.serve) {
        // Serving needs no widgets, so a QCoreApplication is enough; Core is built only after it
        // exists.
        QCoreApplication app(argc, argv);
        Core core(ctx);
        support::quitOnTerminationSignals("corvel");
        return serve(ctx, core.dispatcher, core.files);
    }

    // Chromium's sandbox refuses to run as root; root has nothing left to protect with it.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    registerAppScheme();
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(u":/corvel/window-icon.png"_s));
    QGuiApplication::setDesktopFileName(ctx.appId);
    // core is declared before window and notifier, so both are destroyed before it.
    Core core(ctx);
    core.files.setPageOrigins({ctx.startUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString()});
    HostWindow window(ctx.startUrl, core.dispatcher);
    // ownPort 0 matches no real site port. A link opened in the browser brings the window to the
    // front.
    if (auto *receiver = receiveLinks(ctx, core.dispatcher, 0)) {
        QObject::connect(receiver, &LinkReceiver::linkOpened, &window, [&window] {
            window.showNormal();
            window.raise();
            window.activateWindow();
        });
    }
    // The title carries the unread count, so it shows in the taskbar without notifications.
    DesktopNotifier notifier(core, QDBusConnection::sessionBus(), [&window] { return window.isActiveWindow(); });
    notifier.setDesktopEntry(ctx.appId);
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &notifier, [&notifier](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) notifier.windowActivated();
    });
    QObject::connect(&notifier, &DesktopNotifier::unreadChanged, &window, [&window](int count) {
        // 3 unread gives "(3) Corvel"; 0 restores the plain title.
        window.setWindowTitle(count > 0 ? u"(%1) Corvel"_s.arg(count) : u"Corvel"_s);
    });
    // A clicked notification raises the window and tells the page which path and user to open.
    QObject::connect(&notifier, &DesktopNotifier::openRequested, &window, [&window, &core](const QString &path, const QString &userId) {
        window.showNormal();
        window.raise();
        window.activateWindow();
        core.dispatcher.publish(QJsonObject{{u"@type"_s, u"updateNotificationOpened"_s}, {u"path"_s, path}, {u"userID"_s, userId}});
    });
    // The engine draws every frame into a fresh multi-MiB buffer that glibc keeps in the heap;
    // without this an open conversation grows by a frame's size with every message drawn.
    support::HeapTrimmer trimmer(std::chrono::seconds(10), 32u << 20);
    support::quitOnTerminationSignals("corvel");
    window.show();
    window.activateWindow();
    const int rc = app.exec();
    // A nonzero exit code from the event loop aborts instead of being returned.
    if (rc != 0) qFatal("running the application failed (event loop exit code %d)", rc);
    return rc;
}

} // namespace corvel::host
