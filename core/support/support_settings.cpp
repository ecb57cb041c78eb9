/*
 * Collects string settings from spec defaults, a config file, the environment and command-line
 * flags, with each later source overriding the earlier ones. The specs fix which keys exist; load
 * applies the file, then the environment, then the arguments. Afterwards checkRequired and value
 * read the merged map. Errors come back as one-line messages, and nullopt means success.
 */
#include "support/support_settings.h"

#include <QFile>
#include <QProcessEnvironment>

using namespace Qt::StringLiterals;

namespace corvel::support {

Settings::Settings(QList<SettingSpec> specs) : m_specs(std::move(specs)) {
    // Empty defaults are not stored, which makes no difference because value returns an empty
    // string for a missing key.
    for (const auto &s : m_specs)
        if (!s.defaultValue.isEmpty()) m_values.insert(s.key, s.defaultValue);
}

const SettingSpec *Settings::find(const QString &key) const {
    for (const auto &s : m_specs)
        if (s.key == key) return &s;
    return nullptr;
}

std::optional<QString> Settings::loadFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return u"cannot read config file %1: %2"_s.arg(path, file.errorString());
    int lineNo = 0;
    while (!file.atEnd()) {
        ++lineNo;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // A comment must start the trimmed line; "#" after a value becomes part of that value.
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        const qsizetype eq = line.indexOf(u'=');
        // Rejects lines with no "=" and lines that start with "="; "a = b = c" gives key "a" and
        // value "b = c".
        if (eq <= 0)
            return u"config file %1 line %2: expected \"key = value\""_s.arg(path).arg(lineNo);
        const QString key = line.left(eq).trimmed();
        if (!find(key))
            return u"config file %1 line %2: unknown setting \"%3\""_s.arg(path).arg(lineNo).arg(key);
        // An empty value is stored, so "gif-key =" overrides a default with an empty string.
        m_values.insert(key, line.mid(eq + 1).trimmed());
    }
    return std::nullopt;
}

void Settings::loadEnvironment(const QHash<QString, QString> &env) {
    for (const auto &s : m_specs) {
        const auto it = env.constFind(s.envName);
        // An environment variable set to empty is ignored, so it cannot clear a value from the
        // file.
        if (it != env.constEnd() && !it->isEmpty()) m_values.insert(s.key, *it);
    }
}

std::optional<QString> Settings::loadArguments(const QStringList &args, QStringList *rest) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        // Positional arguments and unknown flags go to `rest` untouched, including any "=value"
        // part.
        if (!arg.startsWith(u"--")) {
            if (rest) rest->append(arg);
            continue;
        }
        QString key = arg.mid(2);
        std::optional<QString> inlineValue;
        if (const qsizetype eq = key.indexOf(u'='); eq >= 0) {
            inlineValue = key.mid(eq + 1);
            key = key.left(eq);
        }
        if (!find(key)) {
            if (rest) rest->append(arg);
            continue;
        }
        if (inlineValue) {
            m_values.insert(key, *inlineValue);
        } else if (i + 1 < args.size()) {
            // The next argument is taken as the value even if it starts with "--": "--gif-key --x"
            // stores "--x".
            m_values.insert(key, args[++i]);
        } else {
            return u"flag --%1 needs a value"_s.arg(key);
        }
    }
    return std::nullopt;
}

std::optional<QString> Settings::load(const QStringList &args, const QHash<QString, QString> &env,
                                      const QString &configEnvName, QStringList *rest) {
    // The environment names the config file, --config overrides it, and the last --config wins.
    // These flags are removed before the remaining arguments are parsed.
    QString configFile = env.value(configEnvName);
    QStringList remaining;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == u"--config") {
            if (i + 1 >= args.size()) return u"flag --config needs a value"_s;
            configFile = args[++i];
        } else if (args[i].startsWith(u"--config=")) {
            configFile = args[i].mid(9);
        } else {
            remaining.append(args[i]);
        }
    }
    // The file is read first so that the environment and flags override it. A file error returns
    // before either of them is applied.
    if (!configFile.isEmpty())
        if (auto err = loadFile(configFile)) return err;
    loadEnvironment(env);
    return loadArguments(remaining, rest);
}

std::optional<QString> Settings::checkRequired() const {
    for (const auto &s : m_specs)
        if (s.required && value(s.key).isEmpty())
            return u"setting %1 is missing (set %2, --%1, or \"%1 = ...\" in the config file)"_s.arg(
                s.key, s.envName);
    return std::nullopt;
}

QString Settings::value(const QString &key) const { return m_values.value(key); }

QString Settings::usage() const {
    QString out;
    for (const auto &s : m_specs) {
        // Each spec prints two lines: the flag with its environment name and any default, then the
        // indented help text.
        out += u"  --%1 (%2)%3\n      %4\n"_s.arg(s.key, s.envName,
                                                 s.defaultValue.isEmpty() ? QString() : u", default "_s + s.defaultValue,
                                                 s.help);
    }
    return out;
}

QHash<QString, QString> Settings::processEnvironment() {
    QHash<QString, QString> env;
    const auto sys = QProcessEnvironment::systemEnvironment();
    // Copies the whole process environment so load can be given a plain map, which also lets
    // callers pass their own.
    for (const QString &k : sys.keys()) env.insert(k, sys.value(k));
    return env;
}

SettingSpec siteUrlSetting(const QString &description) {
    return {QStringLiteral("site-url"), QStringLiteral("CORVEL_SITE_URL"), QStringLiteral("http://127.0.0.1:54320"), description};
}

SettingSpec publishableKeySetting(const QString &description) {
    // publishable-key has no default and is marked required, so checkRequired reports it when no
    // source sets it.
    return {QStringLiteral("publishable-key"), QStringLiteral("CORVEL_PUBLISHABLE_KEY"), {}, description, true};
}

} // namespace corvel::support
