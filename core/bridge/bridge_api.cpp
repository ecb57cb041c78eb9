#include "bridge/bridge_api.h"

#include "accounts/accounts_session.h"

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

QJsonObject decisionJson(const accounts::AuthDecision &d) {
    static const char16_t *names[] = {u"wait", u"show", u"redirect"};
    QJsonObject o{{u"@type"_s, u"authDecision"_s}, {u"action"_s, QString::fromUtf16(names[d.action])}};
    if (!d.to.isEmpty()) o.insert(u"to"_s, d.to);
    if (!d.from.isEmpty()) o.insert(u"from"_s, d.from);
    return o;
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
    QObject::connect(session, &accounts::SessionService::changed, &dispatcher, [session, &dispatcher] {
        QJsonObject update = session->state().toJson();
        update.insert(u"@type"_s, u"updateSession"_s);
        dispatcher.publish(update);
    });
}

} // namespace corvel::bridge
