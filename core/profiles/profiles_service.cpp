/*
 * Checks and writes the signed-in user's profile row, and uploads profile images to storage.
 * profileColumns first reduces incoming edits to a fixed set of writable fields. The update then
 * asks for the changed row back, so an empty answer can be treated as a refusal. Images are
 * checked twice: checkImageFile judges the declared name, type and size, then uploadImage repeats
 * that check on the received bytes and sniffs their content before storing them under a per-user
 * path.
 */
#include "profiles/profiles_service.h"

#include <QPointer>

#include "backend/backend_query.h"
#include "support/support_content_type.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcProfiles, "corvel.profiles")

namespace corvel::profiles {
namespace {

const QString kOnlyImages = u"Yalnızca resim dosyası yükleyebilirsin."_s;

// Turns a JSON value into one-line text for the logs. Scalars go through QVariant, so a null value
// prints as empty.
QString compact(const QJsonValue &v) {
    if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return v.toVariant().toString();
}

} // namespace

std::optional<QString> checkImageFile(const QString &bucket, const QString &uid, const QString &name,
                                      const QString &type, qint64 size) {
    // The checks run in this order, and the first failure's message is returned; nullopt means the
    // file is accepted. The type check looks only at the declared MIME prefix.
    if (bucket.isEmpty() || uid.isEmpty() || name.isEmpty()) return u"Eksik parametre"_s;
    if (!type.startsWith(u"image/")) return kOnlyImages;
    if (size > kMaxImageBytes) return u"Dosya çok büyük (en fazla 4 MB)."_s;
    return std::nullopt;
}

QString imageExtension(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // Examples: "Me.JPG" gives "jpg", "photo" gives "png", "x." gives an empty extension and so
    // "png", and "a.j-p" gives "png".
    if (dot < 0) return u"png"_s;
    const QString ext = fileName.mid(dot + 1).toLower();
    // The extension becomes part of the object's path: letters and digits only.
    for (const QChar c : ext)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return u"png"_s;
    return ext.isEmpty() ? u"png"_s : ext;
}

QJsonObject profileColumns(const QJsonObject &changes) {
    // The fields a user may write, by their record names; column names given directly are
    // taken too and win, as they come last.
    static const char16_t *writable[] = {u"nickName", u"photoURL", u"about", u"name", u"surname",
                                         u"status", u"profileBannerUrl", u"favoriteGifs"};
    static const char16_t *directColumns[] = {u"nickname", u"avatar_url", u"favorite_gifs"};
    QJsonObject columns;
    // Keys outside both lists are dropped. If a record name and a direct column name fill the same
    // column, the direct one is inserted later and wins.
    for (const char16_t *field : writable)
        if (const auto it = changes.constFind(QStringView(field)); it != changes.constEnd())
            columns.insert(backend::profileColumn(field), *it);
    for (const char16_t *column : directColumns)
        if (const auto it = changes.constFind(QStringView(column)); it != changes.constEnd())
            columns.insert(QString::fromUtf16(column), *it);
    return columns;
}

QCoro::Task<std::optional<backend::UserRecord>> ProfileService::updateUserProfile(QString uid, QJsonObject changes) {
    const QJsonObject columns = profileColumns(changes);
    qCInfo(lcProfiles).noquote() << "[updateUserProfile] uid:" << uid;
    qCInfo(lcProfiles).noquote() << "[updateUserProfile] gelen data:" << compact(changes);
    qCInfo(lcProfiles).noquote() << "[updateUserProfile] mapped:" << compact(columns);
    // An edit with no writable field sends no request and counts as not saved.
    if (columns.isEmpty()) {
        qCWarning(lcProfiles).noquote() << "[updateUserProfile] 0 satır güncellendi — uid eşleşmedi veya RLS engeli";
        co_return std::nullopt;
    }
    auto query = backend::Query::from(u"profiles"_s);
    // The second argument asks for the updated rows in the answer, which the checks below read.
    query.update(columns, true).eq(u"id"_s, uid);
    const backend::Reply r = co_await m_client.execute(query);
    if (!r.ok()) {
        qCCritical(lcProfiles).noquote() << "[updateUserProfile] HATA:" << r.error->message;
        co_return std::nullopt;
    }
    qCInfo(lcProfiles).noquote() << "[updateUserProfile] Güncellenen veri:" << compact(r.data);
    // No error but also no row means the id matched no row that this user may update.
    if (r.data.toArray().isEmpty()) {
        qCWarning(lcProfiles).noquote() << "[updateUserProfile] 0 satır güncellendi — uid eşleşmedi veya RLS engeli";
        co_return std::nullopt;
    }
    // The updated row comes back with the answer: the caller needs no second read.
    co_return backend::mapProfileRow(r.data.toArray().first());
}

QCoro::Task<std::optional<backend::BackendError>> ProfileService::completeProfile(QString uid, QString nickname,
                                                                                  QString avatarUrl) {
    auto query = backend::Query::from(u"profiles"_s);
    query.update(QJsonObject{{u"nickname"_s, nickname}, {u"avatar_url"_s, avatarUrl}}, true).eq(u"id"_s, uid);
    const backend::Reply r = co_await m_client.execute(query);
    // A failed request keeps its own error. A refusal gets a made-up error with status 403, which
    // the page receives as it is.
    std::optional<backend::BackendError> error = r.error;
    // No row back means the row rules refused it: not a success either.
    if (!error && r.data.toArray().isEmpty())
        error = backend::BackendError{u"refused by row policy"_s, u"42501"_s, 403};
    if (error) qCCritical(lcProfiles).noquote() << "Database update failed:" << error->message;
    co_return error;
}

QCoro::Task<UploadResult> ProfileService::uploadImage(QString bucket, QString uid, ImageFile file) {
    // A file is missing when it has neither name nor bytes; the size that counts is what arrived.
    QString name = file.name;
    // A nameless file that has bytes is named "image" only to pass the check. The stored extension
    // still comes from the original name, so such a file is stored as png.
    if (name.isEmpty() && !file.bytes.isEmpty()) name = u"image"_s;
    if (auto refused = checkImageFile(bucket, uid, name, file.type, file.bytes.size())) co_return UploadResult{{}, *refused};
    // A renamed document or an empty file claims an image type; its bytes tell.
    if (support::sniffImageType(file.bytes).isEmpty()) co_return UploadResult{{}, kOnlyImages};
    // Example: uid u1 and "Me.JPG" uploaded at time T ms give the path u1/T.jpg; the timestamp
    // keeps repeated uploads by one user apart.
    const QString path = uid + u'/' + QString::number(QDateTime::currentMSecsSinceEpoch()) + u'.' + imageExtension(file.name);
    QPointer<ProfileService> self(this);
    const backend::Reply r = co_await m_client.upload(bucket, path, file.bytes, file.type);
    if (!r.ok()) co_return UploadResult{{}, r.error->message};
    // The service must still exist to build the public url. A failed upload is reported before
    // this check, with the backend's message.
    if (!self) co_return UploadResult{{}, u"Failed to fetch (cancelled)"_s};
    co_return UploadResult{m_client.publicUrl(bucket, path), {}};
}

QCoro::Task<> ProfileService::updateStatus(QString uid, QString status) {
    auto query = backend::Query::from(u"profiles"_s);
    // Only a failed request is logged; the caller is told nothing either way.
    query.update(QJsonObject{{u"status"_s, status}}).eq(u"id"_s, uid);
    const backend::Reply r = co_await m_client.execute(query);
    if (!r.ok()) qCCritical(lcProfiles).noquote() << "Error updating status:" << r.error->message;
}

} // namespace corvel::profiles
