/*
 * ServerService reads and writes servers through the backend client and reshapes backend rows into
 * the field names the page uses. Reads select rows with embedded relations, rebuild them with
 * defaults for missing or non-string values, and pass every stored image address through
 * shownImage so only accepted addresses reach the page. Writes first check input with
 * inputProblem. They then either update a table directly, where success is judged by the rows
 * returned (rowsWritten), or call a named backend procedure. getServerById also works out the
 * viewer's own permissions from the record it has just built.
 */
#include "servers/servers_service.h"

#include "backend/backend_query.h"
#include "profiles/profiles_presence.h"
#include "servers/servers_rules.h"

#include <QJsonDocument>
#include <QLoggingCategory>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvel::servers {
namespace {
Q_LOGGING_CATEGORY(lcServers, "corvel.servers")

const QString kIcons = u"server-icons"_s;
const QString kBanners = u"server-banners"_s;

// Any non-string value, null included, becomes an empty string, so a missing description reads as
// "".
QString orEmpty(const QJsonValue &v) { return v.isString() ? v.toString() : QString(); }

// Anything but exactly "private" is stored as public, including an empty or "Private" value.
QString typeOf(const QString &given) { return given == u"private" ? u"private"_s : u"public"_s; }

// An empty string is sent as JSON null, so clearing a field stores null rather than "".
QJsonValue nullWhenEmpty(const QString &s) { return s.isEmpty() ? QJsonValue() : QJsonValue(s); }

// Lists of rows in ascending position, ties by id, as the backend orders them.
QJsonArray byPosition(QJsonArray rows) {
    QList<QJsonObject> list;
    for (const QJsonValue &v : rows) list.append(v.toObject());
    // A missing position reads as 0 and sorts first; stable_sort keeps backend order for rows with
    // the same position and id.
    std::stable_sort(list.begin(), list.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const int pa = a.value(u"position").toInt(), pb = b.value(u"position").toInt();
        return pa != pb ? pa < pb : a.value(u"id").toString() < b.value(u"id").toString();
    });
    QJsonArray out;
    for (const QJsonObject &o : list) out.append(o);
    return out;
}

// Compact one-line JSON for the log messages of updateServer.
QString json(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

} // namespace

QString ServerService::shownImage(const QJsonValue &url, const QString &bucket) const {
    const QString text = orEmpty(url);
    // The bucket's public address is publicUrl with an empty path; a refused address is shown as
    // empty, the same as no image.
    return isServerImage(text, bucket, m_client.publicUrl(bucket, {})) ? text : QString();
}

QString ServerService::inputProblem(const ServerInput &input) const {
    QString problem = serverInputProblem(input.name, input.description.value_or(QString()));
    // Image checks run only after name and description pass, so the first problem found is the one
    // reported; addresses are trimmed here just as they are before storing.
    if (problem.isEmpty() && (!isServerImage(input.iconUrl.value_or(QString()).trimmed(), kIcons, m_client.publicUrl(kIcons, {})) ||
                              !isServerImage(input.bannerUrl.value_or(QString()).trimmed(), kBanners, m_client.publicUrl(kBanners, {}))))
        problem = u"Görsel adresi kabul edilmedi"_s;
    return problem;
}

QCoro::Task<CreatedServer> ServerService::createServer(ServerInput input, QString ownerId) {
    Q_UNUSED(ownerId) // the backend makes the signed-in account the owner
    if (const QString problem = inputProblem(input); !problem.isEmpty()) co_return CreatedServer{{}, problem};
    QJsonObject args{{u"_name"_s, input.name.trimmed()},
                     {u"_description"_s, input.description.value_or(QString())},
                     {u"_type"_s, typeOf(input.type.value_or(QString()))},
                     {u"_icon_url"_s, input.iconUrl.value_or(QString()).trimmed()},
                     {u"_banner_url"_s, input.bannerUrl.value_or(QString()).trimmed()},
                     {u"_tags"_s, QJsonArray::fromStringList(normalizeServerTags(input.tags.value_or(QJsonArray())))}};
    const backend::Reply made = co_await m_client.rpc(u"create_server"_s, std::move(args));
    // Success needs the procedure to return the new id as a string; any other payload counts as
    // failure.
    if (!made.ok() || !made.data.isString()) {
        const QString error = made.ok() ? u"no server came back"_s : made.error->message;
        qCWarning(lcServers).noquote() << "Error creating server:" << error;
        co_return CreatedServer{{}, u"Sunucu oluşturulamadı. Lütfen tekrar deneyin."_s};
    }
    const QString id = made.data.toString();
    auto read = backend::Query::from(u"servers"_s);
    // The full row is read back by id so the caller gets the stored values.
    read.select().eq(u"id"_s, id).single();
    const backend::Reply row = co_await m_client.execute(std::move(read));
    // The server exists either way; a failed read only costs the row's details.
    co_return CreatedServer{row.ok() ? row.data.toObject() : QJsonObject{{u"id"_s, id}}, {}};
}

QCoro::Task<QJsonArray> ServerService::getUserServers(QString uid) {
    auto q = backend::Query::from(u"server_members"_s);
    // Servers are reached through the user's memberships, so only servers the uid belongs to are
    // listed, each with its embedded servers row.
    q.select(u"server_id, joined_at, servers(id, name, owner_id, icon_url, banner_url, description, type, created_at)"_s)
        .eq(u"user_id"_s, uid);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcServers).noquote() << "Error getting servers list:" << r.error->message;
        co_return QJsonArray();
    }
    QJsonArray list;
    for (const QJsonValue &v : r.data.toArray()) {
        const QJsonObject s = v.toObject().value(u"servers").toObject();
        // A membership whose server row did not come back is skipped.
        if (s.isEmpty()) continue;
        const QString id = s.value(u"id").toString();
        // "serverID" and "ServerId" carry the same id under both spellings the page reads.
        list.append(QJsonObject{{u"serverID"_s, id},
                                {u"ServerId"_s, id},
                                {u"ServerName"_s, orEmpty(s.value(u"name"))},
                                {u"ServerOwnerID"_s, orEmpty(s.value(u"owner_id"))},
                                {u"ServerPhotoURL"_s, shownImage(s.value(u"icon_url"), kIcons)},
                                {u"ServerBannerURL"_s, shownImage(s.value(u"banner_url"), kBanners)},
                                {u"ServerDescription"_s, orEmpty(s.value(u"description"))},
                                {u"ServerType"_s, s.value(u"type").toString(u"public"_s)},
                                {u"CreatedDate"_s, orEmpty(s.value(u"created_at"))}});
    }
    co_return list;
}

QCoro::Task<QJsonObject> ServerService::getVoiceChannelsMap(QStringList serverIds) {
    // An empty id list returns an empty map without querying.
    if (serverIds.isEmpty()) co_return QJsonObject();
    auto q = backend::Query::from(u"channels"_s);
    q.select(u"id, name, server_id"_s).in(u"server_id"_s, serverIds).eq(u"type"_s, u"voice"_s);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcServers).noquote() << "Error getting voice channels map:" << r.error->message;
        co_return QJsonObject();
    }
    QJsonObject map;
    for (const QJsonValue &v : r.data.toArray()) {
        const QJsonObject c = v.toObject();
        // Keyed by channel id, each entry giving the channel's name and its server.
        map.insert(c.value(u"id").toString(), QJsonObject{{u"name"_s, orEmpty(c.value(u"name"))}, {u"serverId"_s, c.value(u"server_id")}});
    }
    co_return map;
}

QCoro::Task<std::optional<QJsonObject>> ServerService::getServerById(QString serverId, QString viewer) {
    // Everything in one read: the rules that guard each table apply to its embedded rows too.
    auto q = backend::Query::from(u"servers"_s);
    // maybeSingle allows no match; that case arrives as a non-object and is treated as not found
    // below.
    q.select(u"*, channels(*), channel_categories(*), server_members(user_id, role_id, joined_at), roles(*), server_tags(tag)"_s)
        .eq(u"id"_s, serverId)
        .maybeSingle();
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcServers).noquote() << "Error fetching server by ID:" << r.error->message;
        co_return std::nullopt;
    }
    const QJsonObject s = r.data.toObject();
    // An empty object means no server with this id could be read.
    if (s.isEmpty()) co_return std::nullopt;

    QJsonArray rooms, categories, users, roles, tags;
    for (const QJsonValue &v : byPosition(s.value(u"channels").toArray())) {
        const QJsonObject c = v.toObject();
        // A non-string category id, such as null, becomes JSON null, which the page takes as
        // uncategorised.
        rooms.append(QJsonObject{{u"RoomID"_s, c.value(u"id")},
                                 {u"RoomName"_s, orEmpty(c.value(u"name"))},
                                 {u"Type"_s, c.value(u"type") == u"voice"_s ? u"VoiceRoom"_s : u"TextRoom"_s},
                                 {u"Position"_s, c.value(u"position").toInt()},
                                 {u"CategoryID"_s, c.value(u"category_id").isString() ? c.value(u"category_id") : QJsonValue()}});
    }
    for (const QJsonValue &v : byPosition(s.value(u"channel_categories").toArray())) {
        const QJsonObject c = v.toObject();
        categories.append(QJsonObject{{u"CategoryID"_s, c.value(u"id")},
                                      {u"CategoryName"_s, orEmpty(c.value(u"name"))},
                                      {u"Position"_s, c.value(u"position").toInt()}});
    }
    QList<QJsonObject> members;
    for (const QJsonValue &v : s.value(u"server_members").toArray()) members.append(v.toObject());
    // Members are ordered by joined_at compared as text; stable_sort keeps backend order for equal
    // values.
    std::stable_sort(members.begin(), members.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(u"joined_at").toString() < b.value(u"joined_at").toString();
    });
    // A null role_id becomes "member", which matches no role, so heldPermissions gives such a
    // member nothing beyond ownership.
    for (const QJsonObject &m : members)
        users.append(QJsonObject{{u"UserID"_s, m.value(u"user_id")},
                                 {u"RoleID"_s, m.value(u"role_id").isString() ? m.value(u"role_id").toString() : u"member"_s},
                                 {u"JoinDate"_s, orEmpty(m.value(u"joined_at"))}});
    for (const QJsonValue &v : byPosition(s.value(u"roles").toArray())) {
        const QJsonObject role = v.toObject();
        roles.append(QJsonObject{{u"RoleID"_s, role.value(u"id")},
                                 {u"RoleName"_s, orEmpty(role.value(u"name"))},
                                 {u"RoleColor"_s, orEmpty(role.value(u"color"))},
                                 {u"Permissions"_s, role.value(u"permissions").isArray() ? role.value(u"permissions") : QJsonArray()},
                                 {u"Position"_s, role.value(u"position").toInt()}});
    }
    // Tags keep the order the backend returned them in.
    for (const QJsonValue &v : s.value(u"server_tags").toArray()) tags.append(v.toObject().value(u"tag"));

    QJsonObject data{{u"ServerId"_s, s.value(u"id")},
                     {u"ServerName"_s, orEmpty(s.value(u"name"))},
                     {u"ServerOwnerID"_s, orEmpty(s.value(u"owner_id"))},
                     {u"ServerPhotoURL"_s, shownImage(s.value(u"icon_url"), kIcons)},
                     {u"ServerBannerURL"_s, shownImage(s.value(u"banner_url"), kBanners)},
                     {u"ServerDescription"_s, orEmpty(s.value(u"description"))},
                     {u"ServerType"_s, s.value(u"type").toString(u"public"_s)},
                     {u"CreatedDate"_s, orEmpty(s.value(u"created_at"))},
                     {u"Rooms"_s, rooms},
                     {u"Categories"_s, categories},
                     {u"Users"_s, users},
                     {u"Roles"_s, roles},
                     {u"ServerTags"_s, tags}};
    // Permissions are computed from the record just built, so they follow the same Users and Roles
    // the page receives; an empty viewer gets an empty list.
    data.insert(u"OwnPermissions"_s, QJsonArray::fromStringList(heldPermissions(data, viewer)));
    co_return data;
}

QCoro::Task<Outcome> ServerService::updateServer(QString serverId, ServerInput input) {
    if (const QString problem = inputProblem(input); !problem.isEmpty()) co_return Outcome{false, problem};
    // Only what was given changes; a field left out keeps what is stored.
    QJsonObject change{{u"name"_s, input.name.trimmed()}};
    if (input.description) change.insert(u"description"_s, nullWhenEmpty(*input.description));
    if (input.type) change.insert(u"type"_s, typeOf(*input.type));
    if (input.iconUrl) change.insert(u"icon_url"_s, nullWhenEmpty(input.iconUrl->trimmed()));
    if (input.bannerUrl) change.insert(u"banner_url"_s, nullWhenEmpty(input.bannerUrl->trimmed()));
    qCInfo(lcServers).noquote() << "[updateServer] serverID:" << serverId;
    qCInfo(lcServers).noquote() << "[updateServer] payload:" << json(change);
    auto q = backend::Query::from(u"servers"_s);
    q.update(change, true).eq(u"id"_s, serverId);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcServers).noquote() << "[updateServer] HATA:" << r.error->message;
        co_return Outcome{false, u"Sunucu güncellenemedi"_s};
    }
    // No returned row means the filter matched nothing this user may change, so this is reported
    // as refused rather than as an error.
    if (r.data.toArray().isEmpty()) {
        qCWarning(lcServers).noquote() << "[updateServer] 0 satır güncellendi — RLS izin vermiyor olabilir";
        co_return Outcome{false, u"Sunucu güncellenemedi — yetkiniz yok veya sunucu bulunamadı"_s};
    }
    qCInfo(lcServers).noquote() << "[updateServer] Güncellenen veri:" << json(r.data.toArray().first().toObject());
    // Tags are written only after the row update succeeded; a tag failure returns false even
    // though the server fields are already saved.
    if (input.tags) {
        // The whole list replaced in one backend step, or left as it was.
        QJsonObject args{{u"_server"_s, serverId}, {u"_tags"_s, QJsonArray::fromStringList(normalizeServerTags(*input.tags))}};
        const backend::Reply saved = co_await m_client.rpc(u"set_server_tags"_s, std::move(args));
        if (!saved.ok()) {
            qCWarning(lcServers).noquote() << "[updateServer] HATA:" << saved.error->message;
            co_return Outcome{false, u"Etiketler kaydedilemedi"_s};
        }
    }
    co_return Outcome{true, {}};
}

// Shared by server and role writes: a backend error gives `failure`, no written row gives
// `refused` when one is given and `failure` otherwise, and the key is logged to show which row.
Outcome rowsWritten(const backend::Reply &r, const QLoggingCategory &category, const QString &log, const QString &key,
                    const QString &failure, const QString &refused) {
    if (!r.ok()) {
        qCWarning(category).noquote() << log << r.error->message;
        return Outcome{false, failure};
    }
    if (r.data.toArray().isEmpty()) {
        qCWarning(category).noquote() << log << "no row written" << key;
        return Outcome{false, refused.isEmpty() ? failure : refused};
    }
    return Outcome{true, {}};
}

QCoro::Task<Outcome> ServerService::deleteServer(QString serverId) {
    auto q = backend::Query::from(u"servers"_s);
    q.remove(true).eq(u"id"_s, serverId);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    co_return rowsWritten(r, lcServers(), u"Error deleting server:"_s, serverId, u"Sunucu silinemedi"_s,
                          u"Sunucu silinemedi — yetkiniz yok veya sunucu bulunamadı"_s);
}

QCoro::Task<QJsonArray> ServerService::getPublicServers() {
    auto q = backend::Query::from(u"servers"_s);
    // server_members(count) embeds a member count instead of the member rows.
    q.select(u"id, name, description, icon_url, owner_id, server_members(count), server_tags(tag)"_s).eq(u"type"_s, u"public"_s);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcServers).noquote() << "Error fetching public servers:" << r.error->message;
        co_return QJsonArray();
    }
    QJsonArray list;
    for (const QJsonValue &v : r.data.toArray()) {
        const QJsonObject s = v.toObject();
        QJsonArray tags;
        for (const QJsonValue &t : s.value(u"server_tags").toArray()) tags.append(t.toObject().value(u"tag"));
        const QJsonArray counted = s.value(u"server_members").toArray();
        // The count arrives as a one-element array holding a "count" field; an empty array gives
        // 0.
        list.append(QJsonObject{{u"serverID"_s, s.value(u"id")},
                                {u"name"_s, orEmpty(s.value(u"name"))},
                                {u"description"_s, orEmpty(s.value(u"description"))},
                                {u"tags"_s, tags},
                                {u"photo"_s, shownImage(s.value(u"icon_url"), kIcons)},
                                {u"ownerID"_s, orEmpty(s.value(u"owner_id"))},
                                {u"memberCount"_s, counted.isEmpty() ? 0 : counted.first().toObject().value(u"count").toInt()}});
    }
    co_return list;
}

QCoro::Task<Joined> ServerService::joinServer(QString serverId, QString uid) {
    auto mine = backend::Query::from(u"server_members"_s);
    // Membership is checked first; an existing member gets {true, true} with no procedure call,
    // while a failed check falls through to the join.
    mine.select(u"server_id"_s).eq(u"server_id"_s, serverId).eq(u"user_id"_s, uid).maybeSingle();
    const backend::Reply found = co_await m_client.execute(std::move(mine));
    if (found.ok() && found.data.isObject()) co_return Joined{true, true};
    // The backend gives the base role and takes a join that meets another as done.
    QJsonObject args{{u"_server"_s, serverId}};
    // Only as the account that asked, should another have signed in meanwhile.
    const backend::Reply r = co_await m_client.rpc(u"join_server"_s, std::move(args), uid);
    // Anything but a literal true is failure, including false from the procedure, which is logged
    // as not a public server.
    if (!r.ok() || r.data != QJsonValue(true)) {
        qCWarning(lcServers).noquote() << "Error joining server:" << (r.ok() ? u"not a public server"_s : r.error->message);
        co_return Joined{};
    }
    co_return Joined{true, false};
}

QCoro::Task<std::optional<QJsonArray>> ServerService::getServerMembers(QString serverId) {
    QJsonObject args{{u"_server"_s, serverId}};
    const backend::Reply r = co_await m_client.rpc(u"server_member_list"_s, std::move(args));
    if (!r.ok()) {
        qCWarning(lcServers).noquote() << "Error loading members:" << r.error->message;
        co_return std::nullopt;
    }
    // One "now" for all members, so every status is judged at the same instant.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonArray members;
    for (const QJsonValue &v : r.data.toArray()) {
        const QJsonObject m = v.toObject();
        // The name falls back from nickname to name to a fixed default, and the photo and status
        // fall back the same way.
        QString nick = orEmpty(m.value(u"nickname"));
        if (nick.isEmpty()) nick = orEmpty(m.value(u"name"));
        if (nick.isEmpty()) nick = u"Kullanıcı"_s;
        QString photo = orEmpty(m.value(u"avatar_url"));
        if (photo.isEmpty()) photo = u"/defaults/avatars/1.png"_s;
        QString status = orEmpty(m.value(u"status"));
        if (status.isEmpty()) status = u"offline"_s;
        const QJsonValue lastSeen = m.value(u"last_seen").isString() ? m.value(u"last_seen") : QJsonValue();
        // A null role id stays null here, unlike getServerById, which writes "member" in its
        // place.
        members.append(QJsonObject{{u"userID"_s, m.value(u"user_id")},
                                   {u"nickName"_s, nick},
                                   {u"photoURL"_s, photo},
                                   {u"status"_s, profiles::effectiveStatus(status, lastSeen, now)},
                                   {u"lastSeen"_s, lastSeen},
                                   {u"friendshipID"_s, orEmpty(m.value(u"friendship_code"))},
                                   {u"about"_s, orEmpty(m.value(u"about"))},
                                   {u"profileBannerUrl"_s, orEmpty(m.value(u"profile_banner_url"))},
                                   {u"createdDate"_s, orEmpty(m.value(u"created_at"))},
                                   {u"roleId"_s, m.value(u"role_id").isString() ? m.value(u"role_id") : QJsonValue()}});
    }
    co_return members;
}

} // namespace corvel::servers
