/*
 * Checks how Settings gathers values from a config file, the environment and command-line flags,
 * and which source wins when several set the same name: flags over environment over file over
 * defaults. Each loader returns an empty optional on success and an error message otherwise; the
 * message names the file and line, the flag, or the missing setting. load() takes the config file
 * from --config or from a named environment variable and reads it before the other sources, so the
 * order of flags on the command line does not matter.
 */
#include "support/support_client_config.h"
#include "support/support_settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using corvel::support::Settings;

namespace {

// Two specs, each with its setting name, environment variable and default. backend-url has a
// default; key has none, and its trailing true makes checkRequired report it as missing.
Settings make() {
    return Settings({{u"backend-url"_s, u"T_BACKEND"_s, u"http://127.0.0.1:54321"_s, u"h"_s},
                     {u"key"_s, u"T_KEY"_s, {}, u"h"_s, true}});
}

// Each call rewrites the same corvel.conf in the directory, so a loop's cases never see one
// another's text.
QString writeFile(const QTemporaryDir &dir, const QByteArray &text) {
    const QString path = dir.filePath(u"corvel.conf"_s);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
}

} // namespace

TEST(Settings, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
    QTemporaryDir dir;
    Settings s = make();
    EXPECT_EQ(s.value(u"backend-url"_s), u"http://127.0.0.1:54321");
    ASSERT_FALSE(s.loadFile(writeFile(dir, "# comment\n\nbackend-url = http://file\nkey=from-file\n")));
    EXPECT_EQ(s.value(u"backend-url"_s), u"http://file");
    // T_KEY is present but empty, so key keeps the file's value instead of becoming empty.
    s.loadEnvironment({{u"T_BACKEND"_s, u"http://env"_s}, {u"T_KEY"_s, QString()}});
    EXPECT_EQ(s.value(u"backend-url"_s), u"http://env");
    EXPECT_EQ(s.value(u"key"_s), u"from-file") << "an empty variable must not wipe a value";
    QStringList rest;
    // Both the "--name=value" and the "--name value" forms are read. The unknown --serve is passed
    // through in rest instead of being an error.
    ASSERT_FALSE(s.loadArguments({u"--backend-url=http://flag"_s, u"--serve"_s, u"--key"_s, u"k"_s}, &rest));
    EXPECT_EQ(s.value(u"backend-url"_s), u"http://flag");
    EXPECT_EQ(s.value(u"key"_s), u"k");
    EXPECT_EQ(rest, QStringList{u"--serve"_s});
}

TEST(Settings, ErrorsNameTheFileLineOrSetting) {
    QTemporaryDir dir;
    // Each case gives a file's text and a part of the error that must appear, next to the file's
    // path.
    const struct { QByteArray text; const char *part; } cases[] = {
        {"backend-url\n", "line 1: expected \"key = value\""},
        {"# ok\n= value\n", "line 2: expected"},
        {"colour = red\n", "line 1: unknown setting \"colour\""},
    };
    for (const auto &c : cases) {
        Settings s = make();
        const QString path = writeFile(dir, c.text);
        const auto error = s.loadFile(path);
        ASSERT_TRUE(error) << c.text.constData();
        EXPECT_TRUE(error->contains(path)) << error->toStdString();
        EXPECT_TRUE(error->contains(QString::fromUtf8(c.part))) << error->toStdString();
    }
    Settings s = make();
    const auto missing = s.loadFile(dir.filePath(u"absent.conf"_s));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->startsWith(u"cannot read config file "_s + dir.filePath(u"absent.conf"_s))) << missing->toStdString();

    // Nothing was loaded into s, and key has no default, so the error names both the setting and
    // its variable T_KEY.
    const auto required = s.checkRequired();
    ASSERT_TRUE(required);
    EXPECT_TRUE(required->contains(u"setting key is missing") && required->contains(u"T_KEY")) << required->toStdString();

    QStringList rest;
    // A flag that ends the argument list with no value is an error of its own.
    const auto dangling = s.loadArguments({u"--key"_s}, &rest);
    ASSERT_TRUE(dangling);
    EXPECT_EQ(*dangling, u"flag --key needs a value");
}

TEST(Settings, LoadReadsTheNamedConfigFileFirst) {
    QTemporaryDir dir;
    const QString path = writeFile(dir, "backend-url = http://file\nkey = file-key\n");
    // T_CONF is the environment variable that load() uses to find the config file. Environment
    // beats file, and a flag beats both, even when it comes before --config.
    const struct { QStringList args; QHash<QString, QString> env; const char *backend; const char *key; } cases[] = {
        {{u"--config"_s, path}, {}, "http://file", "file-key"},
        {{u"--config="_s + path}, {}, "http://file", "file-key"},
        {{}, {{u"T_CONF"_s, path}}, "http://file", "file-key"},
        {{u"--config"_s, path}, {{u"T_KEY"_s, u"env-key"_s}}, "http://file", "env-key"},
        {{u"--config"_s, path, u"--key=flag-key"_s}, {{u"T_KEY"_s, u"env-key"_s}}, "http://file", "flag-key"},
        {{u"--key=flag-key"_s, u"--config"_s, path}, {}, "http://file", "flag-key"},
    };
    for (const auto &c : cases) {
        Settings s = make();
        QStringList rest;
        ASSERT_FALSE(s.load(c.args, c.env, u"T_CONF"_s, &rest)) << c.args.join(u' ').toStdString();
        EXPECT_EQ(s.value(u"backend-url"_s), QString::fromUtf8(c.backend));
        EXPECT_EQ(s.value(u"key"_s), QString::fromUtf8(c.key)) << c.args.join(u' ').toStdString();
        // --config and its path are consumed by load(), so nothing is left over.
        EXPECT_TRUE(rest.isEmpty());
    }
}

// The relay is where the backend is unless it is set apart.
TEST(ClientConfig, TheRelayFollowsTheBackendUnlessSet) {
    const struct { QStringList args; const char *relay; } cases[] = {
        {{u"--backend-url=http://10.0.0.5:7000"_s}, "http://10.0.0.5:7000"},
        {{u"--backend-url=http://10.0.0.5:7000"_s, u"--relay-url=https://relay.example"_s}, "https://relay.example"},
    };
    for (const auto &c : cases) {
        // Every case also passes --publishable-key. With only a backend URL, the relay takes the
        // same address; an explicit --relay-url replaces it.
        Settings s(corvel::support::clientSettingSpecs());
        QStringList args = c.args;
        args << u"--publishable-key=k"_s;
        QStringList rest;
        ASSERT_FALSE(s.loadArguments(args, &rest).has_value());
        QString error;
        const auto config = corvel::support::clientConfigFrom(s, &error);
        ASSERT_TRUE(config.has_value()) << error.toStdString();
        EXPECT_EQ(config->relayUrl.toString(), QString::fromLatin1(c.relay));
    }
}
