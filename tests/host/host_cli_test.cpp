/*
 * Runs the built corvel binary as a child process and checks how it reports bad settings. A
 * missing or malformed config file, a flag with no value, a bad port and an unknown argument must
 * each end with exit code 2 and exactly one line on stderr. A second test shows the settings file
 * under XDG_CONFIG_HOME is read only when that folder is absolute.
 */
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

// Bad settings stop corvel before any window opens, with one line naming what is wrong.
TEST(HostCommandLine, BadSettingsGiveOneClearLine) {
    QTemporaryDir dir;
    const QString garbled = dir.filePath(u"garbled.conf"_s);
    QFile f(garbled);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("serve-port = 0\nthis line has no equals sign\n");
    f.close();

    const struct { QStringList args; QString error; } cases[] = {
        {{u"--config"_s, u"/nonexistent/corvel.conf"_s}, u"corvel: cannot read config file /nonexistent/corvel.conf"_s},
        {{u"--config"_s, garbled}, u"corvel: config file %1 line 2: expected \"key = value\""_s.arg(garbled)},
        {{u"--config"_s}, u"corvel: flag --config needs a value"_s},
        {{u"--serve"_s, u"--serve-port"_s, u"http"_s}, u"corvel: setting serve-port must be a port number, got \"http\""_s},
        {{u"--frobnicate"_s}, u"corvel: unknown argument --frobnicate"_s},
    };
    for (const auto &c : cases) {
        QProcess corvel;
        corvel.start(QStringLiteral(CORVEL_BINARY_DIR "/src/host/corvel"), c.args);
        // Ten-second limit, so a binary that opens a window or hangs fails the test instead of
        // blocking it.
        ASSERT_TRUE(corvel.waitForFinished(10000));
        EXPECT_EQ(corvel.exitCode(), 2) << c.args.join(u' ').toStdString();
        const QString err = QString::fromUtf8(corvel.readAllStandardError());
        EXPECT_TRUE(err.startsWith(c.error)) << err.toStdString();
        // Exactly one newline means the error fits on one line.
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
    }
}

// The user's settings file is read from an absolute XDG config folder only: a relative one
// would read whatever the working folder holds.
TEST(HostCommandLine, UserSettingsFileOnlyFromAnAbsoluteConfigFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(u"rel/corvel"_s));
    QFile f(dir.filePath(u"rel/corvel/corvel.conf"_s));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("this line has no equals sign\n");
    f.close();

    const struct { QString configHome; QString error; } cases[] = {
        {dir.filePath(u"rel"_s), u"corvel: config file %1 line 1"_s.arg(dir.filePath(u"rel/corvel/corvel.conf"_s))},
        {u"rel"_s, u"corvel: unknown argument --frobnicate"_s},
    };
    for (const auto &c : cases) {
        QProcess corvel;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removed from the inherited environment so that only XDG_CONFIG_HOME differs between the
        // two cases.
        env.remove(u"CORVEL_CONFIG"_s);
        env.insert(u"XDG_CONFIG_HOME"_s, c.configHome);
        corvel.setProcessEnvironment(env);
        // With this working folder, rel/corvel/corvel.conf also exists relative to it, so a
        // relative lookup would find the garbled file.
        corvel.setWorkingDirectory(dir.path());
        corvel.start(QStringLiteral(CORVEL_BINARY_DIR "/src/host/corvel"), {u"--frobnicate"_s});
        ASSERT_TRUE(corvel.waitForFinished(10000));
        const QString err = QString::fromUtf8(corvel.readAllStandardError());
        EXPECT_TRUE(err.startsWith(c.error)) << c.configHome.toStdString() << ": " << err.toStdString();
    }
}
