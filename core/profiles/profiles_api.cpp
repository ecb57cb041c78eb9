/*
 * Exposes profile and friendship operations to the page as named dispatcher handlers. Each handler
 * adapts a request object to one service call and turns the result into a JSON answer tagged with
 * "@type", or into an error from bridge::makeError. Handlers that act on a user read its id from
 * the session when they run, so a request made while no one is signed in gets 401 before any
 * service is called. Image uploads take two steps: prepareUpload checks the declared file and
 * returns a file-drop address, and the bytes later sent there reach receiveImage, which uploads
 * them.
 */
#include "profiles/profiles_api.h"

#include "accounts/accounts_session.h"
#include "bridge/bridge_file_drop.h"
#include "profiles/profiles_friends.h"
#include "profiles/profiles_service.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace corvel::profiles {
namespace {

// Every operation here acts on the signed-in user's own row: the id comes from the session,
// never from the page.
QJsonObject notSignedIn() { return bridge::makeError(401, u"Oturum açılmamış."_s); }

// The session is reached again through a QPointer after the save, because it may be destroyed
// while the save is pending. The saved row is still answered in that case, but only a session that
// is still alive takes it as its own record.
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
    // A backend error with no status (0) is reported as 400, and its message is kept.
    if (error) co_return bridge::makeError(error->status ? error->status : 400, error->message);
    co_return bridge::okAnswer();
}

QCoro::Task<QJsonObject> updateStatus(ProfileService *profiles, accounts::SessionService *session, QJsonObject r) {
    const QString uid = session->uid();
    if (uid.isEmpty()) co_return notSignedIn();
    const QString status = r.value(u"status").toString();
    // The service reports no outcome, so the page always gets okAnswer here, even when the write
    // failed and was only logged.
    co_await profiles->updateStatus(uid, status);
    co_return bridge::okAnswer();
}

// Runs once the file drop has received the bytes. Its answer uses an ok/error shape instead of
// makeError, and it carries "url" only on success.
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
    // The size is the one the page declares, read as a JSON number and cast to qint64. uploadImage
    // checks it again against the bytes that actually arrive.
    ImageFile file{r.value(u"name").toString(), r.value(u"type").toString(), qint64(r.value(u"size").toDouble()), {}};
    if (auto refused = checkImageFile(bucket, uid, file.name, file.type, file.size)) return bridge::makeError(400, *refused);
    QJsonObject out{{u"@type"_s, u"uploadSlot"_s}};
    // expect gets the declared size and a callback. The callback copies the already checked file
    // description, attaches the received bytes and starts the upload. Whatever expect returns is
    // answered to the page as the slot's url.
    out.insert(u"url"_s, files->expect(file.size, [profiles, bucket, uid, file](QByteArray bytes) {
        ImageFile withBytes = file;
        withBytes.bytes = std::move(bytes);
        return receiveImage(profiles, bucket, uid, std::move(withBytes));
    }));
    return out;
}

// Needs no signed-in user. When no profile matches the code, the answer simply has no "user" key.
QCoro::Task<QJsonObject> fetchUserByFriendshipID(FriendshipService *friends, QJsonObject r) {
    const QString code = r.value(u"code").toString();
    const std::optional<backend::UserRecord> found = co_await friends->fetchUserByFriendshipID(code);
    QJsonObject out{{u"@type"_s, u"friendSearch"_s}};
    if (found) out.insert(u"user"_s, found->toJson());
    co_return out;
}

QCoro::Task<QJsonObject> sendFriendRequest(FriendshipService *friends, accounts::SessionService *session, QJsonObject r) {
    // Both the session id and the stored user record are required, because the request is sent
    // with the whole record and its names feed the recipient's notification.
    const std::optional<backend::UserRecord> me = session->state().userData;
    if (session->uid().isEmpty() || !me) co_return notSignedIn();
    const QString recipient = r.value(u"uid").toString();
    const FriendRequestResult result = co_await friends->sendFriendRequest(*me, recipient);
    co_return QJsonObject{{u"@type"_s, u"friendRequestResult"_s}, {u"ok"_s, result.ok}, {u"reason"_s, result.reason}};
}

// Incoming lists requests sent to the user, with the sender's id in each entry. Outgoing lists
// requests the user sent, with the recipient's id in each entry.
QCoro::Task<QJsonObject> requestList(FriendshipService *friends, accounts::SessionService *session, bool incoming) {
    const QString uid = session->uid();
    if (uid.isEmpty()) co_return notSignedIn();
    QList<RequestEntry> entries;
    if (incoming) entries = co_await friends->getIncomingRequests(uid);
    else entries = co_await friends->getOutgoingRequests(uid);
    QJsonArray list;
    for (const RequestEntry &e : entries) list.append(QJsonObject{{u"uid"_s, e.uid}, {u"createdAt"_s, e.createdAt}});
    co_return QJsonObject{{u"@type"_s, u"requestList"_s}, {u"requests"_s, list}};
}

// kind 0 accepts, 1 rejects and any other value cancels. In each case uid is the signed-in user
// and other is the request's counterpart. done is false when the request was no longer open or the
// call failed.
QCoro::Task<QJsonObject> answer(FriendshipService *friends, accounts::SessionService *session, QJsonObject r, int kind) {
    const QString uid = session->uid();
    if (uid.isEmpty()) co_return notSignedIn();
    const QString other = r.value(u"uid").toString();
    bool done = false;
    if (kind == 0) done = co_await friends->acceptFriendRequest(uid, other);
    else if (kind == 1) done = co_await friends->rejectFriendRequest(uid, other);
    else done = co_await friends->cancelFriendRequest(uid, other);
    co_return QJsonObject{{u"@type"_s, u"answered"_s}, {u"done"_s, done}};
}

QCoro::Task<QJsonObject> getFriendsList(FriendshipService *friends, accounts::SessionService *session) {
    const QString uid = session->uid();
    if (uid.isEmpty()) co_return notSignedIn();
    const QList<FriendEntry> entries = co_await friends->getFriendsList(uid);
    QJsonArray list;
    for (const FriendEntry &e : entries)
        list.append(QJsonObject{{u"uid"_s, e.uid}, {u"relation"_s, e.relation}, {u"relationDate"_s, e.relationDate}});
    co_return QJsonObject{{u"@type"_s, u"friendList"_s}, {u"friends"_s, list}};
}

QCoro::Task<QJsonObject> fetchSearchAnimation(FriendshipService *friends) {
    const std::optional<QJsonObject> animation = co_await friends->fetchSearchAnimation();
    if (!animation) co_return bridge::makeError(404, u"Animasyon yok."_s);
    co_return QJsonObject{{u"@type"_s, u"searchAnimation"_s}, {u"animation"_s, *animation}};
}

} // namespace

// If either pointer is null, nothing is registered. The lambdas keep raw pointers, so both objects
// must outlive every call the dispatcher can still make.
void registerFriendsApi(bridge::Dispatcher &dispatcher, FriendshipService *friends, accounts::SessionService *session) {
    if (!friends || !session) return;
    dispatcher.registerHandler(u"fetchUserByFriendshipID"_s, [friends](QJsonObject r) { return fetchUserByFriendshipID(friends, std::move(r)); });
    dispatcher.registerHandler(u"sendFriendRequest"_s, [friends, session](QJsonObject r) { return sendFriendRequest(friends, session, std::move(r)); });
    dispatcher.registerHandler(u"getIncomingRequests"_s, [friends, session](QJsonObject) { return requestList(friends, session, true); });
    dispatcher.registerHandler(u"getOutgoingRequests"_s, [friends, session](QJsonObject) { return requestList(friends, session, false); });
    dispatcher.registerHandler(u"acceptFriendRequest"_s, [friends, session](QJsonObject r) { return answer(friends, session, std::move(r), 0); });
    dispatcher.registerHandler(u"rejectFriendRequest"_s, [friends, session](QJsonObject r) { return answer(friends, session, std::move(r), 1); });
    dispatcher.registerHandler(u"cancelFriendRequest"_s, [friends, session](QJsonObject r) { return answer(friends, session, std::move(r), 2); });
    dispatcher.registerHandler(u"fetchSearchAnimation"_s, [friends](QJsonObject) { return fetchSearchAnimation(friends); });
    dispatcher.registerHandler(u"getFriendsList"_s, [friends, session](QJsonObject) { return getFriendsList(friends, session); });
}

// Same null rule as above. prepareUpload is registered only when a file drop is given, so without
// one the page has no upload handler.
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
            // prepareUpload never suspends, so its finished object is wrapped with answerNow to
            // fit the handler's signature.
            return bridge::answerNow(prepareUpload(profiles, session, files, r));
        });
}

} // namespace corvel::profiles
