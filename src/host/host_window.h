#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

namespace corvel::bridge { class Dispatcher; }

namespace corvel::host {

inline constexpr char kAppScheme[] = "corvel";
inline constexpr char kAppHost[] = "app";

// Registers the page's local origin (corvel://app). Must run before QApplication exists.
void registerAppScheme();

// Whether an address the page wants to leave for may go to the system: web pages and mail
// only. Any other scheme (file:, custom handlers, javascript:) would hand the page's say over
// a local program or file to whatever a message links to.
bool mayOpenExternally(const QUrl &url);

// Whether the page at `origin` may use a browser feature: the microphone, the camera and the
// screen for calls, and only on the page's own origin (`start`); nothing else, nowhere else.
bool grantsFeature(const QUrl &origin, QWebEnginePage::Feature feature, const QUrl &start);

// The one window, "main": a web view showing the packaged page, bridged to the core over
// WebChannel. Navigation away from the page's origin opens the system browser instead.
class HostWindow : public QWidget {
    Q_OBJECT
public:
    HostWindow(const QUrl &startUrl, bridge::Dispatcher &dispatcher, QWidget *parent = nullptr);

    QWebEngineView *view() const { return m_view; }
    static QUrl startUrl();

private:
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
};

} // namespace corvel::host
