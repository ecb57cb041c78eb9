#pragma once

#include "backend/backend_client.h"
#include "backend/backend_records.h"

#include <QObject>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace corvel::profiles {

// A file the user chose, as the page describes it, with its bytes once they arrived.
struct ImageFile {
    QString name;
    QString type; // MIME type as the browser reported it
    qint64 size = 0;
    QByteArray bytes;
};

inline constexpr qint64 kMaxImageBytes = 4 * 1024 * 1024;

// The checks that need no bytes (missing parameters, type, size), so a refused file never
// crosses to the core; the error text, or nothing when the file may come.
std::optional<QString> checkImageFile(const QString &bucket, const QString &uid, const QString &name,
                                      const QString &type, qint64 size);

// The object name's extension: after the last dot, lower-cased; "png" without one.
QString imageExtension(const QString &fileName);

// Profile changes keyed by record field names or column names → the column changes.
QJsonObject profileColumns(const QJsonObject &changes);

struct UploadResult {
    QString url;   // public address of the stored image
    QString error; // empty on success
};

// Writes the user's own profile row and profile images. Holds no state; a QObject so its
// coroutines can tell when it is gone.
class ProfileService : public QObject {
public:
    explicit ProfileService(backend::BackendClient &client) : m_client(client) {}

    // The updated record, or nothing when no row was updated (also when row rules refused it).
    QCoro::Task<std::optional<backend::UserRecord>> updateUserProfile(QString uid, QJsonObject changes);
    QCoro::Task<std::optional<backend::BackendError>> completeProfile(QString uid, QString nickname, QString avatarUrl);
    QCoro::Task<UploadResult> uploadImage(QString bucket, QString uid, ImageFile file);
    QCoro::Task<> updateStatus(QString uid, QString status);

private:
    backend::BackendClient &m_client;
};

} // namespace corvel::profiles
