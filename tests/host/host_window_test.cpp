#include "bridge/bridge_dispatcher.h"
#include "host/host_window.h"

#include <QApplication>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

using corvel::host::HostWindow;

TEST(HostWindow, ConfiguredAsTheMainWindowAndKeepsItsMinimumSize) {
    corvel::bridge::Dispatcher dispatcher(corvel::bridge::Schema::builtin());
    HostWindow window(QUrl(QStringLiteral("about:blank")), dispatcher);
    EXPECT_EQ(window.objectName(), QStringLiteral("main"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Corvel"));
    EXPECT_EQ(window.size(), QSize(1280, 800));
    EXPECT_EQ(window.minimumSize(), QSize(940, 600));
    EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);

    window.resize(600, 400);
    QTest::qWait(50);
    EXPECT_GE(window.width(), 940);
    EXPECT_GE(window.height(), 600);
    EXPECT_EQ(window.windowHandle()->minimumSize(), QSize(940, 600));
}

TEST(HostWindow, OnlyWebAndMailLinksLeaveForTheSystem) {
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
    for (const auto &c : cases)
        EXPECT_EQ(corvel::host::mayOpenExternally(QUrl(QString::fromUtf8(c.url))), c.opens) << c.url;
}
