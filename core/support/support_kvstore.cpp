/*
 * Keeps one JSON object in memory, read once at construction, and rewrites the whole file on every
 * set or remove. A missing or unreadable file, or invalid JSON, starts the store empty.
 */
#include "support/support_kvstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace corvel::support {

KvStore::KvStore(QString path) : m_path(std::move(path)) {
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) m_values = QJsonDocument::fromJson(file.readAll()).object();
}

QString KvStore::defaultPath() {
    QString dir = qEnvironmentVariable("CORVEL_DATA_HOME");
    if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/corvel"_s;
    return QDir(dir).filePath(u"store.json"_s);
}

QJsonValue KvStore::get(const QString &key) const { return m_values.value(key); }

bool KvStore::set(const QString &key, const QJsonValue &value) {
    // The in-memory change stays even when save fails, so get returns the new value while the file
    // still holds the old one.
    m_values.insert(key, value);
    return save();
}

bool KvStore::remove(const QString &key) {
    m_values.remove(key);
    return save();
}

bool KvStore::save() const {
    const QFileInfo info(m_path);
    // The parent directory is created if needed and limited to its owner before the file is
    // written.
    QDir().mkpath(info.absolutePath());
    QFile::setPermissions(info.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // QSaveFile writes a temporary file and commit replaces the target, so a failed write leaves
    // the previous store intact.
    QSaveFile file(m_path);
    // The session lives here: owner-only from the first byte written.
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(m_values).toJson(QJsonDocument::Compact));
    return file.commit();
}

} // namespace corvel::support
