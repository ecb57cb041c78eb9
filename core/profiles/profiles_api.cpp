#include "profiles/profiles_api.h"

#include "accounts/accounts_session.h"
#include "bridge/bridge_file_drop.h"
#include "profiles/profiles_service.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace corvel::profiles {
namespace {

// Every operation here acts on the signed-in user's own row: the id comes from the session,
// never from the page.
QJsonObject notSignedIn() { return bridge::makeError(401, u"Oturum açılmamış."_s); }

QCoro::Task<QJsonObject> updateUserProfile(ProfileService *profiles, accounts::SessionService *session, QJsonObject r) {
    const QString uid = session->uid();
    if (uid.isEmpty()) co_return notSignedIn();
    const QJsonObject changes = r.value(u"changes").toObject();
    QPointer<accounts::SessionService> alive(session);
    const std::optional<backend::UserRecord> saved = co_await profiles->updateUserProfile(uid, changes);
    // Nothing saved: no change given, or the row rules refused it.
    if (!saved) co_return bridge::makeError(409, u"Profil kaydedilemedi."_s);
    if (alive) alive->takeOwnRecord(*saved);
    co_return QJsonObject{{u"@type"_s, u"updateResult"_s}, {u"user"_s, saved->toJson()}};
}

QCoro::Task<QJsonObject> completeProfile(ProfileService *profiles, accounts::SessionService *session, QJsonObject r) {
    const QString uid = session->uid();
    if (uid.isEmpty()) co_return notSignedIn();
    const QString nickname = r.value(u"nickname").toString(), avatarUrl = r.value(u"avatarUrl").toString();
    const std::optional<backend::BackendError> error = co_await profiles->completeProfile(uid, nickname, avatarUrl);
    if (error) co_return bridge::makeError(error->status ? error->status : 400, error->message);
    co_return bridge::okAnswer();
}

QCoro::Task<QJsonObject> updateStatus(ProfileService *profiles, accounts::SessionService *session, QJsonObject r) {
    const QString uid = session->uid();
    if (uid.isEmpty()) co_return notSignedIn();
    const QString status = r.value(u"status").toString();
    co_await profiles->updateStatus(uid, status);
    co_return bridge::okAnswer();
}

QCoro::Task<QJsonObject> receiveImage(ProfileService *profiles, QString bucket, QString uid, ImageFile file) {
    const UploadResult r = co_await profiles->uploadImage(bucket, uid, file);
    if (!r.error.isEmpty()) co_return QJsonObject{{u"ok"_s, false}, {u"error"_s, r.error}};
    co_return QJsonObject{{u"ok"_s, true}, {u"url"_s, r.url}};
}

// The file is checked before its bytes move; they then go to the file drop, not the bridge.
QJsonObject prepareUpload(ProfileService *profiles, accounts::SessionService *session, bridge::FileDrop *files,
                          const QJsonObject &r) {
    const QString uid = session->uid();
    if (uid.isEmpty()) return notSignedIn();
    const QString bucket = r.value(u"bucket").toString();
    ImageFile file{r.value(u"name").toString(), r.value(u"type").toString(), qint64(r.value(u"size").toDouble()), {}};
    if (auto refused = checkImageFile(bucket, uid, file.name, file.type, file.size)) return bridge::makeError(400, *refused);
    QJsonObject out{{u"@type"_s, u"uploadSlot"_s}};
    out.insert(u"url"_s, files->expect(file.size, [profiles, bucket, uid, file](QByteArray bytes) {
        ImageFile withBytes = file;
        withBytes.bytes = std::move(bytes);
        return receiveImage(profiles, bucket, uid, std::move(withBytes));
    }));
    return out;
}

} // namespace

void registerApi(bridge::Dispatcher &dispatcher, ProfileService *profiles, accounts::SessionService *session,
                 bridge::FileDrop *files) {
    if (!profiles || !session) return;
    dispatcher.registerHandler(u"updateUserProfile"_s,
                               [profiles, session](QJsonObject r) { return updateUserProfile(profiles, session, std::move(r)); });
    dispatcher.registerHandler(u"completeProfile"_s,
                               [profiles, session](QJsonObject r) { return completeProfile(profiles, session, std::move(r)); });
    dispatcher.registerHandler(u"updateStatus"_s,
                               [profiles, session](QJsonObject r) { return updateStatus(profiles, session, std::move(r)); });
    if (files)
        dispatcher.registerHandler(u"prepareUpload"_s, [profiles, session, files](QJsonObject r) {
            return bridge::answerNow(prepareUpload(profiles, session, files, r));
        });
}

} // namespace corvel::profiles
