#include "bridge/bridge_api.h"

#include "accounts/accounts_auth.h"
#include "accounts/accounts_session.h"
#include "bridge/bridge_file_drop.h"
#include "profiles/profiles_service.h"

using namespace Qt::StringLiterals;

namespace corvel::bridge {
namespace {

const QJsonObject kOk{{u"@type"_s, u"ok"_s}};

QJsonObject userResult(const std::optional<backend::UserRecord> &user) {
    return {{u"@type"_s, u"userResult"_s}, {u"user"_s, user ? QJsonValue(user->toJson()) : QJsonValue()}};
}

QCoro::Task<QJsonObject> ping(QJsonObject request) {
    co_return QJsonObject{{u"@type"_s, u"pong"_s},
                          {u"text"_s, request.value(u"text").toString()},
                          {u"version"_s, QStringLiteral(CORVEL_VERSION)}};
}

// Handlers stay thin: one service call each. The session outlives the dispatcher's requests.
QCoro::Task<QJsonObject> signOut(accounts::SessionService *session) {
    co_await session->signOut();
    co_return kOk;
}

QCoro::Task<QJsonObject> refreshUserData(accounts::SessionService *session) {
    co_return userResult(co_await session->refreshUserData());
}

QCoro::Task<QJsonObject> deleteAccount(accounts::SessionService *session) {
    const accounts::DeleteAccountResult r = co_await session->deleteAccount();
    QJsonObject out{{u"@type"_s, u"deleteAccountResult"_s}, {u"ok"_s, r.ok}};
    if (!r.ok) out.insert(u"reason"_s, r.reason);
    co_return out;
}

QCoro::Task<QJsonObject> fetchUserByUid(accounts::SessionService *session, QString uid) {
    co_return userResult(co_await session->fetchUserByUid(uid));
}

QJsonObject authJson(const accounts::AuthResult &r) {
    QJsonObject o{{u"@type"_s, u"authResult"_s}, {u"ok"_s, r.ok}};
    if (!r.ok) o.insert(u"error"_s, r.error);
    if (r.needsConfirmation) o.insert(u"needsConfirmation"_s, true);
    if (!r.user.isEmpty()) o.insert(u"user"_s, r.user);
    if (!r.url.isEmpty()) o.insert(u"url"_s, r.url);
    return o;
}

QCoro::Task<QJsonObject> signUpWithEmail(accounts::AuthOperations *auth, QJsonObject r) {
    // Named first: g++ 12 miscompiles braced temporaries inside co_await.
    const accounts::SignUpInput input{r.value(u"name").toString(), r.value(u"surname").toString(), r.value(u"email").toString(),
                                      r.value(u"password").toString(), r.value(u"birthdate").toString()};
    const accounts::AuthResult result = co_await auth->signUpWithEmail(input);
    co_return authJson(result);
}
QCoro::Task<QJsonObject> signInWithEmail(accounts::AuthOperations *auth, QJsonObject r) {
    const QString email = r.value(u"email").toString(), password = r.value(u"password").toString();
    const accounts::AuthResult result = co_await auth->signInWithEmail(email, password);
    co_return authJson(result);
}
QCoro::Task<QJsonObject> requestPasswordReset(accounts::AuthOperations *auth, QJsonObject r) {
    const QString email = r.value(u"email").toString();
    const accounts::AuthResult result = co_await auth->requestPasswordReset(email);
    co_return authJson(result);
}
QCoro::Task<QJsonObject> updatePassword(accounts::AuthOperations *auth, QJsonObject r) {
    const QString password = r.value(u"password").toString();
    const accounts::AuthResult result = co_await auth->updatePassword(password);
    co_return authJson(result);
}

QCoro::Task<QJsonObject> takeSessionFromUrl(backend::BackendClient *client, QJsonObject r) {
    const QString fragment = r.value(u"fragment").toString();
    const bool ok = co_await client->takeSessionFromFragment(fragment);
    QJsonObject out{{u"@type"_s, u"authResult"_s}, {u"ok"_s, ok}};
    if (!ok) out.insert(u"error"_s, u"Oturum açılamadı. Bağlantı geçersiz veya süresi dolmuş olabilir."_s);
    co_return out;
}

QJsonObject decisionJson(const accounts::AuthDecision &d) {
    static const char16_t *names[] = {u"wait", u"show", u"redirect"};
    QJsonObject o{{u"@type"_s, u"authDecision"_s}, {u"action"_s, QString::fromUtf16(names[d.action])}};
    if (!d.to.isEmpty()) o.insert(u"to"_s, d.to);
    if (!d.from.isEmpty()) o.insert(u"from"_s, d.from);
    return o;
}

QCoro::Task<QJsonObject> updateUserProfile(profiles::ProfileService *profiles, QJsonObject r) {
    const QString uid = r.value(u"uid").toString();
    const QJsonObject changes = r.value(u"changes").toObject();
    const bool ok = co_await profiles->updateUserProfile(uid, changes);
    co_return QJsonObject{{u"@type"_s, u"updateResult"_s}, {u"ok"_s, ok}};
}

QCoro::Task<QJsonObject> completeProfile(profiles::ProfileService *profiles, QJsonObject r) {
    const QString uid = r.value(u"uid").toString(), nickname = r.value(u"nickname").toString(),
                  avatarUrl = r.value(u"avatarUrl").toString();
    const std::optional<backend::BackendError> error = co_await profiles->completeProfile(uid, nickname, avatarUrl);
    QJsonObject out{{u"@type"_s, u"opResult"_s}, {u"ok"_s, !error}};
    if (error) out.insert(u"error"_s, error->message);
    co_return out;
}

QCoro::Task<QJsonObject> updateStatus(profiles::ProfileService *profiles, QJsonObject r) {
    const QString uid = r.value(u"uid").toString(), status = r.value(u"status").toString();
    co_await profiles->updateStatus(uid, status);
    co_return kOk;
}

QCoro::Task<QJsonObject> receiveImage(profiles::ProfileService *profiles, QString bucket, QString uid,
                                      profiles::ImageFile file) {
    const profiles::UploadResult r = co_await profiles->uploadImage(bucket, uid, file);
    if (!r.error.isEmpty()) co_return QJsonObject{{u"ok"_s, false}, {u"error"_s, r.error}};
    co_return QJsonObject{{u"ok"_s, true}, {u"url"_s, r.url}};
}

// The file is checked before its bytes move; they then go to the file drop, not the bridge.
QJsonObject prepareUpload(profiles::ProfileService *profiles, FileDrop *files, const QJsonObject &r) {
    const QString bucket = r.value(u"bucket").toString(), uid = r.value(u"uid").toString();
    profiles::ImageFile file{r.value(u"name").toString(), r.value(u"type").toString(),
                             qint64(r.value(u"size").toDouble()), {}};
    QJsonObject out{{u"@type"_s, u"uploadSlot"_s}};
    if (auto refused = profiles::checkImageFile(bucket, uid, file.name, file.type, file.size)) {
        out.insert(u"ok"_s, false);
        out.insert(u"error"_s, *refused);
        return out;
    }
    out.insert(u"ok"_s, true);
    out.insert(u"url"_s, files->expect(file.size, [profiles, bucket, uid, file](QByteArray bytes) {
        profiles::ImageFile withBytes = file;
        withBytes.bytes = std::move(bytes);
        return receiveImage(profiles, bucket, uid, std::move(withBytes));
    }));
    return out;
}

} // namespace

void registerCoreApi(Dispatcher &dispatcher, const CoreServices &services) {
    dispatcher.registerHandler(u"ping"_s, ping);
    accounts::SessionService *session = services.session;
    if (!session) return;
    auto now = [](QJsonObject answer) -> QCoro::Task<QJsonObject> { co_return answer; };
    dispatcher.registerHandler(u"getSession"_s, [session, now](QJsonObject) { return now(session->state().toJson()); });
    dispatcher.registerHandler(u"clearPasswordRecovery"_s, [session, now](QJsonObject) {
        session->clearPasswordRecovery();
        return now(kOk);
    });
    dispatcher.registerHandler(u"signOut"_s, [session](QJsonObject) { return signOut(session); });
    dispatcher.registerHandler(u"refreshUserData"_s, [session](QJsonObject) { return refreshUserData(session); });
    dispatcher.registerHandler(u"deleteAccount"_s, [session](QJsonObject) { return deleteAccount(session); });
    dispatcher.registerHandler(u"fetchUserByUid"_s, [session](QJsonObject r) {
        return fetchUserByUid(session, r.value(u"uid").toString());
    });
    dispatcher.registerHandler(u"reportActivity"_s, [session, now](QJsonObject) {
        session->reportActivity();
        return now(kOk);
    });
    dispatcher.registerHandler(u"requireAuth"_s, [session, now](QJsonObject r) {
        return now(decisionJson(accounts::requireAuth(session->state(), r.value(u"path").toString(),
                                                      r.value(u"requireProfile").toBool(true))));
    });
    if (accounts::AuthOperations *auth = services.auth) {
        dispatcher.registerHandler(u"signUpWithEmail"_s, [auth](QJsonObject r) { return signUpWithEmail(auth, std::move(r)); });
        dispatcher.registerHandler(u"signInWithEmail"_s, [auth](QJsonObject r) { return signInWithEmail(auth, std::move(r)); });
        dispatcher.registerHandler(u"signInWithGoogle"_s, [auth, now](QJsonObject) { return now(authJson(auth->signInWithGoogle())); });
        dispatcher.registerHandler(u"requestPasswordReset"_s, [auth](QJsonObject r) { return requestPasswordReset(auth, std::move(r)); });
        dispatcher.registerHandler(u"updatePassword"_s, [auth](QJsonObject r) { return updatePassword(auth, std::move(r)); });
        backend::BackendClient *client = &auth->client();
        dispatcher.registerHandler(u"takeSessionFromUrl"_s, [client](QJsonObject r) { return takeSessionFromUrl(client, std::move(r)); });
    }
    if (profiles::ProfileService *profiles = services.profiles) {
        dispatcher.registerHandler(u"updateUserProfile"_s, [profiles](QJsonObject r) { return updateUserProfile(profiles, std::move(r)); });
        dispatcher.registerHandler(u"completeProfile"_s, [profiles](QJsonObject r) { return completeProfile(profiles, std::move(r)); });
        dispatcher.registerHandler(u"updateStatus"_s, [profiles](QJsonObject r) { return updateStatus(profiles, std::move(r)); });
        if (FileDrop *files = services.files)
            dispatcher.registerHandler(u"prepareUpload"_s, [profiles, files, now](QJsonObject r) {
                return now(prepareUpload(profiles, files, r));
            });
    }
    QObject::connect(session, &accounts::SessionService::changed, &dispatcher, [session, &dispatcher] {
        QJsonObject update = session->state().toJson();
        update.insert(u"@type"_s, u"updateSession"_s);
        dispatcher.publish(update);
    });
}

} // namespace corvel::bridge
