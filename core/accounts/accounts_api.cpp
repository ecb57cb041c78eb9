/*
 * Exposes account sessions and authentication to the page as named bridge requests, and pushes
 * every session change back to it. registerApi binds each name on the dispatcher to a lambda
 * holding a raw service pointer. Quick requests answer at once through answerNow; the rest are
 * coroutines that await one service call and map the result to a JSON answer or a bridge error.
 * Sign-up, sign-in, password and URL-session requests are registered only when an AuthOperations
 * is given, and nothing is registered without a session. Each changed signal publishes the full
 * session state as an updateSession message.
 */
#include "accounts/accounts_api.h"

#include "accounts/accounts_auth.h"
#include "accounts/accounts_session.h"
#include "backend/backend_client.h"

using namespace Qt::StringLiterals;

namespace corvel::accounts {
namespace {

// With no user, the user field is JSON null instead of being left out.
QJsonObject userResult(const std::optional<backend::UserRecord> &user) {
    return {{u"@type"_s, u"userResult"_s}, {u"user"_s, user ? QJsonValue(user->toJson()) : QJsonValue()}};
}

// Handlers stay thin: one service call each. The session outlives the dispatcher's requests.
QCoro::Task<QJsonObject> signOut(accounts::SessionService *session) {
    co_await session->signOut();
    co_return bridge::okAnswer();
}

QCoro::Task<QJsonObject> refreshUserData(accounts::SessionService *session) {
    co_return userResult(co_await session->refreshUserData());
}

QCoro::Task<QJsonObject> deleteAccount(accounts::SessionService *session) {
    const DeleteAccountResult r = co_await session->deleteAccount();
    // The reason ("no-user", "auth/requires-recent-login", the backend's words) is the message.
    if (!r.ok) co_return bridge::makeError(r.reason == u"unknown" ? 500 : 401, r.reason);
    co_return bridge::okAnswer();
}

QCoro::Task<QJsonObject> fetchUserByUid(accounts::SessionService *session, QString uid) {
    co_return userResult(co_await session->fetchUserByUid(uid));
}

// Optional fields are added only when set, so a missing key means false or empty.
QJsonObject authJson(const accounts::AuthResult &r) {
    // A refusal is the bridge's error, with the text to show; the record is for success only.
    if (!r.ok) return bridge::makeError(400, r.error);
    QJsonObject o{{u"@type"_s, u"authResult"_s}};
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
QCoro::Task<QJsonObject> signInWithGoogle(accounts::AuthOperations *auth) {
    const accounts::AuthResult result = co_await auth->signInWithGoogle();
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
    // A fixed message for the user covers every failure to take the session from the fragment.
    if (!ok) co_return bridge::makeError(401, u"Oturum açılamadı. Bağlantı geçersiz veya süresi dolmuş olabilir."_s);
    // The success answer carries no user, only the result type.
    co_return QJsonObject{{u"@type"_s, u"authResult"_s}};
}

// The action's numeric value indexes the names: 0 is wait, 1 is show, 2 is redirect.
QJsonObject decisionJson(const accounts::AuthDecision &d) {
    static const char16_t *names[] = {u"wait", u"show", u"redirect"};
    QJsonObject o{{u"@type"_s, u"authDecision"_s}, {u"action"_s, QString::fromUtf16(names[d.action])}};
    if (!d.to.isEmpty()) o.insert(u"to"_s, d.to);
    if (!d.from.isEmpty()) o.insert(u"from"_s, d.from);
    return o;
}

} // namespace

void registerApi(bridge::Dispatcher &dispatcher, SessionService *session, AuthOperations *auth) {
    // Without a session, nothing is registered, not even the auth handlers.
    if (!session) return;
    using bridge::answerNow;
    using bridge::okAnswer;
    dispatcher.registerHandler(u"getSession"_s, [session](QJsonObject) { return answerNow(session->state().toJson()); });
    dispatcher.registerHandler(u"clearPasswordRecovery"_s, [session](QJsonObject) {
        session->clearPasswordRecovery();
        return answerNow(okAnswer());
    });
    dispatcher.registerHandler(u"signOut"_s, [session](QJsonObject) { return signOut(session); });
    dispatcher.registerHandler(u"refreshUserData"_s, [session](QJsonObject) { return refreshUserData(session); });
    dispatcher.registerHandler(u"deleteAccount"_s, [session](QJsonObject) { return deleteAccount(session); });
    dispatcher.registerHandler(u"fetchUserByUid"_s, [session](QJsonObject r) {
        return fetchUserByUid(session, r.value(u"uid").toString());
    });
    dispatcher.registerHandler(u"reportActivity"_s, [session](QJsonObject) {
        session->reportActivity();
        return answerNow(okAnswer());
    });
    // requireProfile defaults to true when the request leaves it out.
    dispatcher.registerHandler(u"requireAuth"_s, [session](QJsonObject r) {
        return answerNow(decisionJson(requireAuth(session->state(), r.value(u"path").toString(),
                                              r.value(u"requireProfile").toBool(true))));
    });
    if (auth) {
        dispatcher.registerHandler(u"signUpWithEmail"_s, [auth](QJsonObject r) { return signUpWithEmail(auth, std::move(r)); });
        dispatcher.registerHandler(u"signInWithEmail"_s, [auth](QJsonObject r) { return signInWithEmail(auth, std::move(r)); });
        dispatcher.registerHandler(u"signInWithGoogle"_s, [auth](QJsonObject) { return signInWithGoogle(auth); });
        dispatcher.registerHandler(u"requestPasswordReset"_s, [auth](QJsonObject r) { return requestPasswordReset(auth, std::move(r)); });
        dispatcher.registerHandler(u"updatePassword"_s, [auth](QJsonObject r) { return updatePassword(auth, std::move(r)); });
        // The client is taken from auth once, at registration, and captured by the handler.
        backend::BackendClient *client = &auth->client();
        dispatcher.registerHandler(u"takeSessionFromUrl"_s, [client](QJsonObject r) { return takeSessionFromUrl(client, std::move(r)); });
    }
    // Qt drops this connection when either the session or the dispatcher is destroyed, so the
    // captured pointers are used only while both exist.
    QObject::connect(session, &SessionService::changed, &dispatcher, [session, &dispatcher] {
        QJsonObject update = session->state().toJson();
        // @type is set to updateSession on the state JSON, replacing any @type the state carried.
        update.insert(u"@type"_s, u"updateSession"_s);
        dispatcher.publish(update);
    });
}

} // namespace corvel::accounts
