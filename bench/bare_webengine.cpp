// The floor for the desktop window: a Qt WebEngine view showing an empty page, nothing else.
// Prints "loaded <ms since the epoch>" once the page has loaded, then stays open until killed.
#include <QApplication>
#include <QDateTime>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1280, 800);
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
        std::printf("loaded %lld %s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()), ok ? "ok" : "failed");
        std::fflush(stdout);
    });
    view.setUrl(QUrl(QStringLiteral("data:text/html,<!doctype html><title>bare</title>")));
    view.show();
    return app.exec();
}
