#include "host/host_window.h"

#include "bridge/bridge_dispatcher.h"
#include "host/host_asset_table.h"
#include "host/host_page_channel.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

using namespace Qt::StringLiterals;

namespace corvel::host {
namespace {

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob *job) override {
        if (job->requestUrl().host() != QLatin1StringView(kAppHost)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        const AssetTable &table = AssetTable::packaged();
        const AssetEntry &entry = table.resolve(job->requestUrl().path().toStdString());
        auto *body = new QBuffer(job);
        body->setData(table.read(entry));
        job->reply(QByteArray(entry.contentType.data(), qsizetype(entry.contentType.size())), body);
    }
};

void openExternally(const QUrl &url) {
    if (mayOpenExternally(url)) QDesktopServices::openUrl(url);
    else qWarning("corvel: not opening a link of scheme \"%s\"", qPrintable(url.scheme().left(32)));
}

bool isOwnOrigin(const QUrl &url, const QUrl &start) {
    return url.scheme() == start.scheme() && url.host() == start.host() && url.port() == start.port();
}

class HostPage : public QWebEnginePage {
public:
    HostPage(QWebEngineProfile *profile, QUrl start, QObject *parent)
        : QWebEnginePage(profile, parent), m_start(std::move(start)) {
        connect(this, &QWebEnginePage::newWindowRequested, this,
                [](QWebEngineNewWindowRequest &request) { openExternally(request.requestedUrl()); });
        // Calls need the microphone and the screen; there is nobody to ask, so the rule decides.
        connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl &origin, Feature feature) {
            setFeaturePermission(origin, feature, grantsFeature(origin, feature, m_start) ? PermissionGrantedByUser : PermissionDeniedByUser);
        });
    }

protected:
    // The page holds the bridge, so the main frame never leaves our origin; other addresses go
    // to the system browser.
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override {
        if (!isMainFrame || isOwnOrigin(url, m_start)) return true;
        openExternally(url);
        return false;
    }

private:
    QUrl m_start;
};

QWebEngineScript webChannelScript() {
    QFile file(u":/qtwebchannel/qwebchannel.js"_s);
    file.open(QIODevice::ReadOnly);
    QWebEngineScript script;
    script.setName(u"qwebchannel"_s);
    // The channel opens as the document is created, so its first round trips overlap the page's
    // own script loading instead of following it. The page takes the opened bridge from
    // window.corvelBridge. What the core sends before the page listens is dropped, as it was
    // when there was no channel yet: answers still owed to an earlier load (they come before
    // attach's acknowledgement) and updates nobody on this page asked for yet.
    static constexpr char kOpenEarly[] = R"js(
if (window.qt && window.qt.webChannelTransport) {
  window.corvelBridge = new Promise((resolve) => {
    const channel = new QWebChannel(window.qt.webChannelTransport, (ready) => {
      const bridge = ready.objects.bridge;
      let deliver = () => undefined;
      bridge.message.connect((text) => deliver(text));
      bridge.attach(() => resolve({
        send: (text) => bridge.post(text),
        receive: (handler) => { deliver = handler; },
      }));
    });
    // The transport outlives a reload: acknowledgements of the previous load's calls have no
    // callback here and are dropped.
    channel.execCallbacks = new Proxy(channel.execCallbacks, { get: (t, id) => t[id] || (() => undefined) });
  });
}
)js";
    script.setSourceCode(QString::fromUtf8(file.readAll() + kOpenEarly));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

} // namespace

bool grantsFeature(const QUrl &origin, QWebEnginePage::Feature feature, const QUrl &start) {
    switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
        return isOwnOrigin(origin, start);
    default:
        return false;
    }
}

bool mayOpenExternally(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid()) return false;
    if (scheme == u"mailto") return !url.path().isEmpty();
    return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

void registerAppScheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl HostWindow::startUrl() { return QUrl(u"%1://%2/"_s.arg(QLatin1StringView(kAppScheme), QLatin1StringView(kAppHost))); }

HostWindow::HostWindow(const QUrl &startUrl, bridge::Dispatcher &dispatcher, QWidget *parent) : QWidget(parent) {
    setObjectName(u"main"_s);
    setWindowTitle(u"Corvel"_s);
    setMinimumSize(940, 600);
    resize(1280, 800);

    // A named profile keeps local storage and cookies on disk, so they survive restarts.
    m_profile = new QWebEngineProfile(u"corvel"_s, this);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    m_profile->installUrlSchemeHandler(kAppScheme, new AssetSchemeHandler(m_profile));
    m_profile->scripts()->insert(webChannelScript());

    auto *page = new HostPage(m_profile, startUrl, this);
    auto *channel = new QWebChannel(page);
    channel->registerObject(u"bridge"_s, new PageChannel(dispatcher, channel));
    page->setWebChannel(channel);
    page->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    page->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
    // A call's voices play as soon as they arrive, without a click first.
    page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);

    m_view = new QWebEngineView(this);
    m_view->setPage(page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_view->load(startUrl);
}

} // namespace corvel::host

#include "host_window.moc"
