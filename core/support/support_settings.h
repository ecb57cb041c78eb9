#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvel::support {

// One deployment setting: its key in the config file, its flag (--key) and environment name.
struct SettingSpec {
    QString key;
    QString envName;
    QString defaultValue;
    QString help;
    bool required = false;
};

// Settings that client and server share: the same names, environment variables and defaults
// on both sides, so one site address and one key configure both.
SettingSpec siteUrlSetting(const QString &description);
SettingSpec publishableKeySetting(const QString &description);


// Layered settings: defaults < config file < environment < command-line flags.
// Config files hold "key = value" lines; blank lines and lines starting with '#' are ignored.
class Settings {
public:
    explicit Settings(QList<SettingSpec> specs);

    // Returns an error line naming the file, key or flag at fault, or nothing on success.
    std::optional<QString> loadFile(const QString &path);
    void loadEnvironment(const QHash<QString, QString> &env);
    // Consumes "--key value" / "--key=value" for known keys; other arguments are left in `rest`.
    std::optional<QString> loadArguments(const QStringList &args, QStringList *rest);
    // Everything in order: the config file named by --config (or the variable `configEnvName`),
    // then the environment, then the flags. Arguments that are not settings go to `rest`.
    std::optional<QString> load(const QStringList &args, const QHash<QString, QString> &env,
                                const QString &configEnvName, QStringList *rest);
    // Checks that every required setting has a value.
    std::optional<QString> checkRequired() const;

    QString value(const QString &key) const;
    bool has(const QString &key) const { return !value(key).isEmpty(); }
    QString usage() const;

    static QHash<QString, QString> processEnvironment();

private:
    const SettingSpec *find(const QString &key) const;

    QList<SettingSpec> m_specs;
    QHash<QString, QString> m_values;
};

} // namespace corvel::support
