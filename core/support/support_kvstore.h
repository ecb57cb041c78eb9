#pragma once

#include <QJsonObject>
#include <QString>

namespace corvel::support {

// The client's persistent key-value store: one JSON file, readable by its owner only.
// Holds the session ("corvel-auth") and the voice settings.
class KvStore {
public:
    explicit KvStore(QString path);
    // <data dir>/store.json, where the data dir is $CORVEL_DATA_HOME or the user's XDG data dir.
    static QString defaultPath();

    QJsonValue get(const QString &key) const;
    bool set(const QString &key, const QJsonValue &value); // false when the file cannot be written
    bool remove(const QString &key);
    QString path() const { return m_path; }

private:
    bool save() const;

    QString m_path;
    QJsonObject m_values;
};

} // namespace corvel::support
