/*
 * Tests the desktop host: HostWindow's size and window flags once shown, the free functions
 * mayOpenExternally and grantsFeature that decide which links go to the system and which page
 * permissions are granted, and PageChannel's handling of answers across a page reload. Each test
 * builds a Dispatcher from the builtin schema and hands it to the HostWindow or PageChannel
 * declared after it, so the dispatcher is destroyed after them.
 */
#include "bridge/bridge_dispatcher.h"
#include "host/host_page_channel.h"
#include "host/host_window.h"

#include <QApplication>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <QCoroTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "common/wait_until.h"

using corvel::host::HostWindow;

// The minimum size is checked on the widget and again on the native window handle, so both levels
// must carry the same 940x600 floor.
TEST(HostWindow, ConfiguredAsTheMainWindowAndKeepsItsMinimumSize) {
    corvel::bridge::Dispatcher dispatcher(corvel::bridge::Schema::builtin());
    HostWindow window(QUrl(QStringLiteral("about:blank")), dispatcher);
    EXPECT_EQ(window.objectName(), QStringLiteral("main"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Corvel"));
    EXPECT_EQ(window.size(), QSize(1280, 800));
    EXPECT_EQ(window.minimumSize(), QSize(940, 600));
    EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    // Flags and the native handle are read only after the window is exposed, because
    // windowHandle() returns null until the native window has been created.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);

    // 600x400 is below the minimum in both dimensions. The short wait lets the resize be processed
    // before the size is read back, and both sides must still be at or above 940x600.
    window.resize(600, 400);
    QTest::qWait(50);
    EXPECT_GE(window.width(), 940);
    EXPECT_GE(window.height(), 600);
    EXPECT_EQ(window.windowHandle()->minimumSize(), QSize(940, 600));
}

TEST(HostWindow, OnlyWebAndMailLinksLeaveForTheSystem) {
    // Only http, https and mailto links with a target pass, whatever the case of the scheme. An
    // http URL without a host, a bare mailto:, the app's own corvel scheme and the empty URL are
    // all refused.
    const struct { const char *url; bool opens; } cases[] = {
        {"https://example.org/a?b#c", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://EXAMPLE.ORG/", true},
        {"mailto:someone@example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ssh://host", false},
        {"smb://share/x", false},
        {"vscode://file/x", false},
        {"data:text/html,hi", false},
        {"corvel://app/", false},
        {"http:///nohost", false},
        {"mailto:", false},
        {"", false},
    };
    // The URL is streamed into the failure message so that a broken case names itself.
    for (const auto &c : cases)
        EXPECT_EQ(corvel::host::mayOpenExternally(QUrl(QString::fromUtf8(c.url))), c.opens) << c.url;
}

TEST(HostWindow, MediaIsGrantedToThePageItselfOnly) {
    using P = QWebEnginePage;
    const QUrl own = corvel::host::HostWindow::startUrl();
    const struct { const char *origin; P::Feature feature; bool granted; } cases[] = {
        {"corvel://app", P::MediaAudioCapture, true},
        {"corvel://app/", P::DesktopVideoCapture, true},
        {"corvel://app", P::DesktopAudioVideoCapture, true},
        {"corvel://app", P::MediaAudioVideoCapture, true},
        {"corvel://app", P::Geolocation, false},
        {"corvel://app", P::Notifications, false},
        {"corvel://other", P::MediaAudioCapture, false},
        {"https://app", P::MediaAudioCapture, false},
        {"http://127.0.0.1:5173", P::DesktopVideoCapture, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(corvel::host::grantsFeature(QUrl(QString::fromUtf8(c.origin)), c.feature, own), c.granted) << c.origin << ' ' << c.feature;
}

namespace {

// Answers a ping after a moment, as a slow operation would.
QCoro::Task<QJsonObject> slowPong(QJsonObject) {
    // A 200 ms single-shot timer is awaited so that the answer is produced after the test has
    // already reattached the channel. The answer has the same pong shape that a prompt one would
    // have.
    QTimer wait;
    wait.setSingleShot(true);
    wait.start(std::chrono::milliseconds(200));
    co_await wait;
    co_return QJsonObject{{QStringLiteral("@type"), QStringLiteral("pong")}, {QStringLiteral("text"), QStringLiteral("")},
                          {QStringLiteral("version"), QStringLiteral(CORVEL_VERSION)}};
}

} // namespace

// Both posts use @extra 1, so only the attach() between them tells the two calls apart.
TEST(PageChannel, AnAnswerOwedToAPageBeforeAReloadNeverReachesTheNewPage) {
    corvel::bridge::Dispatcher dispatcher(corvel::bridge::Schema::builtin());
    dispatcher.registerHandler(QStringLiteral("ping"), slowPong);
    corvel::host::PageChannel channel(dispatcher);
    QStringList messages;
    QObject::connect(&channel, &corvel::host::PageChannel::message, [&](const QString &m) { messages.append(m); });
    channel.attach();
    channel.post(QStringLiteral(R"({"@type":"ping","@extra":1,"text":"old page"})"));
    channel.attach(); // the page reloads; the new page counts its calls from 1 again
    channel.post(QStringLiteral(R"({"@type":"ping","@extra":1,"text":"new page"})"));
    // Waits up to 5000 ms for the new page's answer. Exactly one message may arrive in the end,
    // because the answer owed to the old page must be dropped.
    ASSERT_TRUE(corvel::test::waitUntil([&] { return !messages.isEmpty(); }, 5000));
    QTest::qWait(300); // the old page's answer would have come by now
    EXPECT_EQ(messages.size(), 1) << messages.join(u'\n').toStdString();
}
