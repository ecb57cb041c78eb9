/*
 * Registers the server and role operations with the bridge dispatcher, under names the page calls.
 * Each one is wrapped by signedIn, which answers 401 when the session has no user id and otherwise
 * passes that id and the request object on. The wrappers read fields from the request, await
 * ServerService or RoleService, and build either an answer object tagged with "@type" or a bridge
 * error. Failures are turned into status 400, or 500 for the member list.
 */
#include "servers/servers_api.h"

#include "accounts/accounts_session.h"
#include "servers/servers_roles.h"
#include "servers/servers_service.h"

using namespace Qt::StringLiterals;

namespace corvel::servers {
namespace {

QJsonObject notSignedIn() { return bridge::makeError(401, u"Oturum açılmamış."_s); }

// Success gives the bridge's plain ok answer; failure gives 400 with the error text from the
// outcome.
QJsonObject answer(const Outcome &o) { return o.ok ? bridge::okAnswer() : bridge::makeError(400, o.error); }

// A value that is not an array gives an empty list; elements that are not strings become empty
// strings.
QStringList texts(const QJsonValue &v) {
    QStringList out;
    for (const QJsonValue &x : v.toArray()) out.append(x.toString());
    return out;
}

// Optional fields count as given only when they are strings, so absent or wrongly typed ones mean
// "leave unchanged". The name is always read, and is empty when missing.
ServerInput inputOf(const QJsonObject &r) {
    const auto given = [&r](const char16_t *key) -> std::optional<QString> {
        const QJsonValue v = r.value(QStringView(key));
        return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    ServerInput in{r.value(u"name").toString(), given(u"description"), given(u"type"), given(u"iconUrl"), given(u"bannerUrl"), std::nullopt};
    // Tags are passed only when the request holds an array.
    if (r.value(u"tags").isArray()) in.tags = r.value(u"tags").toArray();
    return in;
}

// Every operation needs a signed-in user; `work` gets their id.
template <typename Work>
bridge::Dispatcher::Handler signedIn(accounts::SessionService *session, Work work) {
    // The user id is read for each request when it arrives, not when the handler is registered, so
    // it follows sign-in and sign-out.
    return [session, work](QJsonObject r) -> QCoro::Task<QJsonObject> {
        const QString uid = session->uid();
        if (uid.isEmpty()) return bridge::answerNow(notSignedIn());
        return work(uid, std::move(r));
    };
}

QCoro::Task<QJsonObject> create(ServerService *servers, QString uid, QJsonObject r) {
    const CreatedServer made = co_await servers->createServer(inputOf(r), uid);
    // An empty row means the server was not created; the service's own error text is returned with
    // 400.
    if (made.row.isEmpty()) co_return bridge::makeError(400, made.error);
    co_return QJsonObject{{u"@type"_s, u"createdServer"_s}, {u"serverId"_s, made.row.value(u"id")}, {u"server"_s, made.row}};
}

QCoro::Task<QJsonObject> userServers(ServerService *servers, QString uid) {
    const QJsonArray list = co_await servers->getUserServers(uid);
    co_return QJsonObject{{u"@type"_s, u"serverList"_s}, {u"servers"_s, list}};
}

QCoro::Task<QJsonObject> voiceChannels(ServerService *servers, QJsonObject r) {
    const QJsonObject map = co_await servers->getVoiceChannelsMap(texts(r.value(u"serverIds")));
    co_return QJsonObject{{u"@type"_s, u"voiceChannelsMap"_s}, {u"channels"_s, map}};
}

QCoro::Task<QJsonObject> serverById(ServerService *servers, QString uid, QJsonObject r) {
    const auto data = co_await servers->getServerById(r.value(u"serverId").toString(), uid);
    // A server that was not found, or not visible to this user, is answered with a null "server".
    co_return QJsonObject{{u"@type"_s, u"serverRecord"_s}, {u"server"_s, data ? QJsonValue(*data) : QJsonValue()}};
}

QCoro::Task<QJsonObject> update(ServerService *servers, QJsonObject r) {
    co_return answer(co_await servers->updateServer(r.value(u"serverId").toString(), inputOf(r)));
}

QCoro::Task<QJsonObject> remove(ServerService *servers, QJsonObject r) {
    co_return answer(co_await servers->deleteServer(r.value(u"serverId").toString()));
}

QCoro::Task<QJsonObject> publicServers(ServerService *servers) {
    const QJsonArray list = co_await servers->getPublicServers();
    co_return QJsonObject{{u"@type"_s, u"publicServerList"_s}, {u"servers"_s, list}};
}

QCoro::Task<QJsonObject> join(ServerService *servers, QString uid, QJsonObject r) {
    const Joined joined = co_await servers->joinServer(r.value(u"serverId").toString(), uid);
    // The service's reason is not passed on; every failure gets the same fixed message.
    if (!joined.ok) co_return bridge::makeError(400, u"Sunucuya katılırken bir hata oluştu"_s);
    co_return QJsonObject{{u"@type"_s, u"joinedServer"_s}, {u"already"_s, joined.already}};
}

QCoro::Task<QJsonObject> members(ServerService *servers, QJsonObject r) {
    const auto list = co_await servers->getServerMembers(r.value(u"serverId").toString());
    // A missing list means loading failed, answered with 500 rather than an empty list.
    if (!list) co_return bridge::makeError(500, u"Üyeler yüklenemedi"_s);
    co_return QJsonObject{{u"@type"_s, u"serverMembers"_s}, {u"members"_s, *list}};
}

QCoro::Task<QJsonObject> createRole(RoleService *roles, QJsonObject r) {
    NewRole role{r.value(u"name").toString(), r.value(u"color").toString(), texts(r.value(u"permissions")), std::nullopt};
    // The position is set only when the request holds a number; otherwise it stays unset.
    if (r.value(u"position").isDouble()) role.position = r.value(u"position").toInt();
    const CreatedRole made = co_await roles->createRole(r.value(u"serverId").toString(), std::move(role));
    if (made.role.isEmpty()) co_return bridge::makeError(400, made.error);
    co_return QJsonObject{{u"@type"_s, u"createdRole"_s}, {u"role"_s, made.role}};
}

QCoro::Task<QJsonObject> updateRole(RoleService *roles, QJsonObject r) {
    RoleChange change;
    // Only fields present with the right type go into the change; the others stay unset and are
    // left untouched by updateRole.
    if (r.value(u"name").isString()) change.name = r.value(u"name").toString();
    if (r.value(u"color").isString()) change.color = r.value(u"color").toString();
    if (r.value(u"permissions").isArray()) change.permissions = texts(r.value(u"permissions"));
    co_return answer(co_await roles->updateRole(r.value(u"roleId").toString(), std::move(change)));
}

QCoro::Task<QJsonObject> deleteRole(RoleService *roles, QJsonObject r) {
    co_return answer(co_await roles->deleteRole(r.value(u"roleId").toString()));
}

QCoro::Task<QJsonObject> assign(RoleService *roles, QJsonObject r) {
    co_return answer(co_await roles->assignMemberRole(r.value(u"serverId").toString(), r.value(u"userId").toString(),
                                                      r.value(u"roleId").toString()));
}

QCoro::Task<QJsonObject> kick(RoleService *roles, QJsonObject r) {
    co_return answer(co_await roles->kickMember(r.value(u"serverId").toString(), r.value(u"userId").toString()));
}

} // namespace

void registerApi(bridge::Dispatcher &dispatcher, ServerService *servers, RoleService *roles, accounts::SessionService *session) {
    // Every handler gets the user id whether or not it uses it, so every operation requires a
    // signed-in user.
    auto add = [&](const QString &name, auto work) { dispatcher.registerHandler(name, signedIn(session, work)); };
    add(u"createServer"_s, [servers](QString uid, QJsonObject r) { return create(servers, uid, std::move(r)); });
    add(u"getUserServers"_s, [servers](QString uid, QJsonObject) { return userServers(servers, uid); });
    add(u"getVoiceChannelsMap"_s, [servers](QString, QJsonObject r) { return voiceChannels(servers, std::move(r)); });
    add(u"getServerById"_s, [servers](QString uid, QJsonObject r) { return serverById(servers, uid, std::move(r)); });
    add(u"updateServer"_s, [servers](QString, QJsonObject r) { return update(servers, std::move(r)); });
    add(u"deleteServer"_s, [servers](QString, QJsonObject r) { return remove(servers, std::move(r)); });
    add(u"getPublicServers"_s, [servers](QString, QJsonObject) { return publicServers(servers); });
    add(u"joinServer"_s, [servers](QString uid, QJsonObject r) { return join(servers, uid, std::move(r)); });
    add(u"getServerMembers"_s, [servers](QString, QJsonObject r) { return members(servers, std::move(r)); });
    add(u"createRole"_s, [roles](QString, QJsonObject r) { return createRole(roles, std::move(r)); });
    add(u"updateRole"_s, [roles](QString, QJsonObject r) { return updateRole(roles, std::move(r)); });
    add(u"deleteRole"_s, [roles](QString, QJsonObject r) { return deleteRole(roles, std::move(r)); });
    add(u"assignMemberRole"_s, [roles](QString, QJsonObject r) { return assign(roles, std::move(r)); });
    add(u"kickMember"_s, [roles](QString, QJsonObject r) { return kick(roles, std::move(r)); });
}

} // namespace corvel::servers
