// Servers, roles and members through the client core against a real corvel-server: what a new
// server holds, joining, refused changes reported as failures, role writes in order, and the
// backend's refusals in the users' words.
#include "bridge/bridge_api.h"
#include "common/run_task.h"
#include "common/server_process.h"
#include "common/signed_in_user.h"
#include "common/test_core.h"
#include "common/wait_until.h"
#include "servers/servers_roles.h"
#include "servers/servers_rules.h"
#include "servers/servers_service.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

// gtest looks up PrintTo for a value it prints. These overloads make a failed comparison show a
// QString as quoted text and a QStringList as a bracketed, comma-joined list.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << '[' << l.join(u", ").toStdString() << ']'; }

using namespace Qt::StringLiterals;
using namespace corvel;
using corvel::test::runTask;
using corvel::test::ServerProcess;
using corvel::test::waitUntil;

namespace {

// Runs a statement straight on the database and returns the result as text. Tests therefore
// compare counts and ids as strings such as "0" or "1".
QString sql(const QString &statement) { return test::runSql(statement); }

// A signed-in user with two shortcuts. create returns the new server's id, or an empty string when
// creation failed and row is empty. load returns the server as this user sees it, or an empty
// object when getServerById gives nothing.
struct User : test::SignedInUser {
    using SignedInUser::SignedInUser;
    // Name, type and tags fill the first, third and sixth ServerInput fields; the other fields
    // stay default.
    QString create(const QString &name, const QString &type = u"public"_s, QJsonArray tags = {}) {
        return runTask(core.servers.createServer({name, {}, type, {}, {}, tags}, uid)).row.value(u"id").toString();
    }
    QJsonObject load(const QString &serverId) { return runTask(core.servers.getServerById(serverId, uid)).value_or(QJsonObject()); }
};

// Collects one key from every row as text. Going through toVariant turns numbers into strings too,
// so a Position of 0 comes out as "0".
QStringList column(const QJsonArray &rows, const char16_t *key) {
    QStringList out;
    for (const QJsonValue &v : rows) out.append(v.toObject().value(QStringView(key)).toVariant().toString());
    return out;
}

// A value that is not an array gives an empty list. An entry that is not a string becomes an empty
// string.
QStringList texts(const QJsonValue &list) {
    QStringList out;
    for (const QJsonValue &v : list.toArray()) out.append(v.toString());
    return out;
}

// Returns the RoleID of the first role with that exact name, or an empty string when no role has
// it.
QString roleNamed(const QJsonObject &server, const QString &name) {
    for (const QJsonValue &r : server.value(u"Roles").toArray())
        if (r.toObject().value(u"RoleName").toString() == name) return r.toObject().value(u"RoleID").toString();
    return {};
}

// Returns the user's RoleID from the server's Users list, or an empty string when the user is not
// a member.
QString roleOf(const QJsonObject &server, const QString &uid) {
    for (const QJsonValue &u : server.value(u"Users").toArray())
        if (u.toObject().value(u"UserID").toString() == uid) return u.toObject().value(u"RoleID").toString();
    return {};
}

// The tests build their users against *server, which comes from the ServerSuite base.
class ServersTest : public test::ServerSuite<ServersTest> {};

} // namespace

TEST_F(ServersTest, ANewServerHoldsItsStartingContents) {
    User a(*server, u"ayla"_s);
    // The stored tags, checked below, are only müzik and oyun. " Oyun " is trimmed and lowercased
    // into a duplicate of "oyun", and neither the empty tag nor the 25-character tag is kept.
    const QJsonArray tags{u" Oyun "_s, u"oyun"_s, u""_s, QString(25, u'x'), u"müzik"_s};
    // The name is trimmed on creation. "gizli" is not "private", so the server ends up public.
    const servers::CreatedServer made = runTask(a.core.servers.createServer({u"  Kulüp  "_s, {}, u"gizli"_s, {}, {}, tags}, a.uid));
    ASSERT_FALSE(made.row.isEmpty()) << made.error.toStdString();
    const QString id = made.row.value(u"id").toString();
    EXPECT_EQ(made.row.value(u"name").toString(), u"Kulüp"_s);

    // Counting the client's requests around load pins the whole server, with its roles, rooms,
    // members and tags, to a single read.
    const quint64 before = a.core.client.requestsSent();
    const QJsonObject s = a.load(id);
    EXPECT_EQ(a.core.client.requestsSent() - before, 1u) << "one read for the whole server";
    EXPECT_EQ(s.value(u"ServerName").toString(), u"Kulüp"_s);
    EXPECT_EQ(s.value(u"ServerType").toString(), u"public"_s) << "only \"private\" is private";
    EXPECT_EQ(s.value(u"ServerDescription").toString(), QString());
    // The starting roles come in position order, base role first at 0 and Admin at 1. Colours and
    // positions are compared in that same order.
    EXPECT_EQ(column(s.value(u"Roles").toArray(), u"RoleName"), (QStringList{u"Üye"_s, u"Admin"_s}));
    EXPECT_EQ(column(s.value(u"Roles").toArray(), u"RoleColor"), (QStringList{u"#B9BBBE"_s, u"#FF5733"_s}));
    EXPECT_EQ(column(s.value(u"Roles").toArray(), u"Position"), (QStringList{u"0"_s, u"1"_s}));
    EXPECT_EQ(column(s.value(u"Rooms").toArray(), u"RoomName"), (QStringList{u"General"_s, u"General"_s}));
    EXPECT_EQ(column(s.value(u"Rooms").toArray(), u"Type"), (QStringList{u"TextRoom"_s, u"VoiceRoom"_s}));
    // Room positions start at 1: the text room first, then the voice room.
    EXPECT_EQ(column(s.value(u"Rooms").toArray(), u"Position"), (QStringList{u"1"_s, u"2"_s}));
    EXPECT_TRUE(s.value(u"Categories").toArray().isEmpty());
    EXPECT_EQ(column(s.value(u"Users").toArray(), u"UserID"), QStringList{a.uid});
    EXPECT_EQ(roleOf(s, a.uid), roleNamed(s, u"Admin"_s));
    QStringList stored = texts(s.value(u"ServerTags"));
    stored.sort();
    EXPECT_EQ(stored, (QStringList{u"müzik"_s, u"oyun"_s}));
    // The owner holds every permission, listed in the order of kPermissionOrder.
    EXPECT_EQ(texts(s.value(u"OwnPermissions")), servers::kPermissionOrder);

    EXPECT_TRUE(column(runTask(a.core.servers.getUserServers(a.uid)), u"ServerId").contains(id));
    // Discovery names the id field serverID, while the user's server list names it ServerId.
    const QJsonArray open = runTask(a.core.servers.getPublicServers());
    bool listed = false;
    // listed becomes true only when the entry with this id also reports exactly one member.
    for (const QJsonValue &v : open)
        if (v.toObject().value(u"serverID").toString() == id) listed = v.toObject().value(u"memberCount").toInt() == 1;
    EXPECT_TRUE(listed) << "discovery lists it with its one member";
    // A private server created by the same owner must not appear in discovery.
    const QString hidden = a.create(u"Gizli"_s, u"private"_s);
    EXPECT_FALSE(column(runTask(a.core.servers.getPublicServers()), u"serverID").contains(hidden));
}

// Creation is one step: a failure at any of its writes leaves no trace, not even a server
// listed in discovery without its owner.
TEST_F(ServersTest, AFailureAtAnyCreationStepLeavesNothing) {
    // Each child table gets a trigger that raises an error on any insert for a server named
    // "boom". This makes each creation step fail in turn.
    User a(*server, u"bora"_s);
    sql(u"create or replace function public.test_fail_for_boom() returns trigger language plpgsql as $$ begin "
        "if (select name from public.servers where id = new.server_id) = 'boom' then raise exception 'injected'; end if; "
        "return new; end $$"_s);
    // The trigger is dropped right after the attempt and before the checks. Each table is then the
    // only failing step in its iteration, and the next table starts clean.
    for (const QString &table : {u"roles"_s, u"channels"_s, u"server_members"_s, u"server_tags"_s}) {
        sql(u"create trigger test_fail after insert on public.%1 for each row execute function public.test_fail_for_boom()"_s.arg(table));
        // The tag is included so that the server_tags insert is reached and can fail too.
        const servers::CreatedServer made = runTask(a.core.servers.createServer({u"boom"_s, {}, {}, {}, {}, QJsonArray{u"etiket"_s}}, a.uid));
        sql(u"drop trigger test_fail on public.%1"_s.arg(table));
        EXPECT_TRUE(made.row.isEmpty()) << table.toStdString();
        EXPECT_EQ(made.error, u"Sunucu oluşturulamadı. Lütfen tekrar deneyin."_s);
        // Whichever step failed, no servers row named "boom" is left behind.
        EXPECT_EQ(sql(u"select count(*) from public.servers where name = 'boom'"_s), u"0"_s) << table.toStdString();
    }
    // The function can be dropped only here, after every trigger that uses it is gone.
    sql(u"drop function public.test_fail_for_boom()"_s);
}

TEST_F(ServersTest, JoiningGivesTheBaseRoleOnceAlsoWhenTwoJoinsMeet) {
    User a(*server, u"cem"_s), b(*server, u"deniz"_s);
    const QString id = a.create(u"Açık"_s);
    // The base role is the lowest position, ties by id, on both sides.
    sql(u"insert into public.roles (server_id, name, color, position) values ('%1', 'Eş', '#000000', 0)"_s.arg(id));
    const QString base = sql(u"select id from public.roles where server_id = '%1' order by position, id limit 1"_s.arg(id));

    // Both joins are issued before either is awaited, so their requests may overlap. Both must end
    // as members with a single membership row.
    auto first = b.core.servers.joinServer(id, b.uid);
    auto second = b.core.servers.joinServer(id, b.uid);
    const servers::Joined x = runTask(std::move(first)), y = runTask(std::move(second));
    EXPECT_TRUE(x.ok && y.ok) << "two joins at once both end as members";
    EXPECT_EQ(sql(u"select count(*) from public.server_members where server_id = '%1' and user_id = '%2'"_s.arg(id, b.uid)), u"1"_s);
    // The joiner gets the role chosen by lowest position and then id, the same as the query above.
    EXPECT_EQ(roleOf(b.load(id), b.uid), base);
    const servers::Joined again = runTask(b.core.servers.joinServer(id, b.uid));
    // Joining again still reports success, flagged as already a member.
    EXPECT_TRUE(again.ok && again.already);

    const QString bare = a.create(u"Rolsüz"_s);
    // With every role of the server deleted, a join still succeeds and the member's RoleID falls
    // back to "member".
    sql(u"delete from public.roles where server_id = '%1'"_s.arg(bare));
    EXPECT_TRUE(runTask(b.core.servers.joinServer(bare, b.uid)).ok);
    EXPECT_EQ(roleOf(b.load(bare), b.uid), u"member"_s);

    const QString hidden = a.create(u"Gizli"_s, u"private"_s);
    EXPECT_FALSE(runTask(b.core.servers.joinServer(hidden, b.uid)).ok);
    // A non-member can neither join nor read a private server.
    EXPECT_FALSE(runTask(b.core.servers.getServerById(hidden, b.uid)).has_value()) << "a private server is its members' only";
}

// A change the backend's rules refuse is a failure with its reason, never a success.
TEST_F(ServersTest, RefusedChangesFailAndChangeNothing) {
    // b joins as a plain member, so every change b asks for is refused by the backend's rules.
    User a(*server, u"ece"_s), b(*server, u"fuat"_s);
    const QString id = a.create(u"Sahipli"_s, u"public"_s, {u"eski"_s});
    ASSERT_TRUE(runTask(b.core.servers.joinServer(id, b.uid)).ok);

    // b's update and delete come back as failures with their reasons. Nothing changes: the server
    // keeps its name and its one tag.
    const servers::Outcome update = runTask(b.core.servers.updateServer(id, {u"Benim"_s, {}, {}, {}, {}, QJsonArray{}}));
    EXPECT_FALSE(update.ok);
    EXPECT_EQ(update.error, u"Sunucu güncellenemedi — yetkiniz yok veya sunucu bulunamadı"_s);
    const servers::Outcome removal = runTask(b.core.servers.deleteServer(id));
    EXPECT_FALSE(removal.ok);
    EXPECT_EQ(removal.error, u"Sunucu silinemedi — yetkiniz yok veya sunucu bulunamadı"_s);
    EXPECT_EQ(a.load(id).value(u"ServerName").toString(), u"Sahipli"_s);
    EXPECT_EQ(a.load(id).value(u"ServerTags").toArray(), QJsonArray{u"eski"_s});

    // The public URL of the server-icons bucket. Icons under it, and under the /defaults path, are
    // accepted; any other host is refused.
    const QString icons = a.core.client.publicUrl(u"server-icons"_s, {});
    // The cases run in order on the same server. Each gives the expected result, the error and the
    // sorted tags after a success. A nullopt tag list keeps "eski". "Bir" and "bir" merge into one
    // tag, and an empty array clears the tags. A foreign icon is refused, and so is a 51-character
    // name, since the limit is 50.
    const struct { servers::ServerInput input; bool ok; QString error; QStringList tags; } cases[] = {
        {{u"Yeni ad"_s, u"açıklama"_s, u"private"_s, u"/defaults/server-icons/2.png"_s, {}, std::nullopt}, true, {}, {u"eski"_s}},
        {{u"Yeni ad"_s, {}, {}, icons + u"a/b.png"_s, {}, QJsonArray{u"Bir"_s, u"bir"_s, u"iki"_s}}, true, {}, {u"bir"_s, u"iki"_s}},
        {{u"Yeni ad"_s, std::nullopt, std::nullopt, std::nullopt, std::nullopt, QJsonArray{}}, true, {}, {}},
        {{u"Yeni ad"_s, {}, {}, u"https://evil.example/pixel.png"_s, {}, std::nullopt}, false, u"Görsel adresi kabul edilmedi"_s, {}},
        {{QString(51, u'n'), {}, {}, {}, {}, std::nullopt}, false, u"Sunucu adı en fazla 50 karakter olabilir"_s, {}},
    };
    for (const auto &c : cases) {
        const servers::Outcome o = runTask(a.core.servers.updateServer(id, c.input));
        EXPECT_EQ(o.ok, c.ok) << c.input.iconUrl.value_or(QString()).toStdString();
        EXPECT_EQ(o.error, c.error);
        // Tags are read back after every case but compared only when the case succeeded.
        QStringList stored = texts(a.load(id).value(u"ServerTags"));
        stored.sort();
        if (c.ok) {
            EXPECT_EQ(stored, c.tags);
        }
    }
    // Fields left out keep what is stored: the server stays private, described and with its icon.
    const QJsonObject kept = a.load(id);
    EXPECT_EQ(kept.value(u"ServerType").toString(), u"private"_s);
    EXPECT_EQ(kept.value(u"ServerDescription").toString(), u"açıklama"_s);
    EXPECT_EQ(kept.value(u"ServerPhotoURL").toString(), icons + u"a/b.png"_s);
    // The backend refuses a foreign image address too, whoever asks.
    auto direct = backend::Query::from(u"servers"_s);
    direct.update(QJsonObject{{u"icon_url"_s, u"https://evil.example/pixel.png"_s}}, true).eq(u"id"_s, id);
    EXPECT_FALSE(runTask(a.core.client.execute(direct)).ok());

    EXPECT_TRUE(runTask(a.core.servers.deleteServer(id)).ok);
    // Deleting the server takes its roles with it.
    EXPECT_EQ(sql(u"select count(*) from public.roles where server_id = '%1'"_s.arg(id)), u"0"_s);
}

TEST_F(ServersTest, RoleEditsAreWrittenInTheOrderAsked) {
    User a(*server, u"gül"_s);
    const QString id = a.create(u"Renkler"_s);
    // With name and colour left empty, the new role gets the default name and the base role's
    // colour.
    const servers::CreatedRole role = runTask(a.core.roles.createRole(id, {{}, {}, {}, 2}));
    ASSERT_FALSE(role.role.isEmpty()) << role.error.toStdString();
    EXPECT_EQ(role.role.value(u"RoleName").toString(), u"Yeni Rol"_s);
    EXPECT_EQ(role.role.value(u"RoleColor").toString(), u"#B9BBBE"_s);
    const QString rid = role.role.value(u"RoleID").toString();

    // Started together, finished in order: the last colour asked for is the one kept.
    const QStringList colours{u"#111111"_s, u"#222222"_s, u"#333333"_s, u"#444444"_s, u"#555555"_s, u"#666666"_s};
    // All six updates are created before any is awaited, and they are then awaited in order. The
    // colour kept must be the last one asked for, #666666.
    std::vector<QCoro::Task<servers::Outcome>> writes;
    for (const QString &c : colours) writes.push_back(a.core.roles.updateRole(rid, {std::nullopt, c, std::nullopt}));
    for (auto &w : writes) EXPECT_TRUE(runTask(std::move(w)).ok);
    EXPECT_EQ(sql(u"select color from public.roles where id = '%1'"_s.arg(rid)), colours.last());

    // The cases apply in order to one role. The padded name is trimmed and stored. A blank name, a
    // 31-character name (the limit is 30) and a colour not in #RRGGBB form are refused.
    // Permissions are set on their own, and an empty change succeeds and changes nothing.
    const struct { servers::RoleChange change; bool ok; QString error; } cases[] = {
        {{u"  Moderatör  "_s, std::nullopt, std::nullopt}, true, {}},
        {{u"  "_s, std::nullopt, std::nullopt}, false, u"Rol adı boş olamaz"_s},
        {{QString(31, u'r'), std::nullopt, std::nullopt}, false, u"Rol adı en fazla 30 karakter olabilir"_s},
        {{std::nullopt, u"kırmızı"_s, std::nullopt}, false, u"Renk #RRGGBB biçiminde olmalı"_s},
        {{std::nullopt, std::nullopt, QStringList{u"KICK_MEMBERS"_s}}, true, {}},
        {{}, true, {}},
    };
    for (const auto &c : cases) {
        const servers::Outcome o = runTask(a.core.roles.updateRole(rid, c.change));
        EXPECT_EQ(o.ok, c.ok) << c.error.toStdString();
        EXPECT_EQ(o.error, c.error);
    }
    // The final name and permissions show that the refused cases and the empty change left the
    // earlier values in place.
    EXPECT_EQ(sql(u"select name || ' ' || array_to_string(permissions, ',') from public.roles where id = '%1'"_s.arg(rid)), u"Moderatör KICK_MEMBERS"_s);

    const QJsonObject s = a.load(id);
    // The base role cannot be deleted, and the error does not say why.
    const servers::Outcome base = runTask(a.core.roles.deleteRole(roleNamed(s, u"Üye"_s)));
    EXPECT_FALSE(base.ok);
    EXPECT_EQ(base.error, u"Rol silinemedi"_s);
    EXPECT_TRUE(runTask(a.core.roles.deleteRole(rid)).ok);
    // A second delete of the same role finds nothing, and that counts as a failure. So does an
    // update of the deleted role.
    const servers::Outcome gone = runTask(a.core.roles.deleteRole(rid));
    EXPECT_FALSE(gone.ok) << "nothing deleted is not a success";
    EXPECT_FALSE(runTask(a.core.roles.updateRole(rid, {u"Hayalet"_s, std::nullopt, std::nullopt})).ok);
}

// Role management is not a way up; refused assignments and kicks say why in the users' words,
// refused role edits say the edit failed.
TEST_F(ServersTest, EscalationAttemptsAreRefusedInTheUsersWords) {
    User owner(*server, u"hale"_s), mod(*server, u"ilker"_s), plain(*server, u"jale"_s), other(*server, u"kaan"_s);
    const QString id = owner.create(u"Merdiven"_s);
    for (User *u : {&mod, &plain}) ASSERT_TRUE(runTask(u->core.servers.joinServer(id, u->uid)).ok);
    // mod gets a role with MANAGE_ROLES and KICK_MEMBERS. settingsRole holds MANAGE_SERVER, which
    // mod lacks. The Admin role of another user's server serves as a role that belongs elsewhere.
    const QString modRole = runTask(owner.core.roles.createRole(id, {u"Mod"_s, u"#123456"_s, {u"MANAGE_ROLES"_s, u"KICK_MEMBERS"_s}, 2})).role.value(u"RoleID").toString();
    ASSERT_TRUE(runTask(owner.core.roles.assignMemberRole(id, mod.uid, modRole)).ok);
    const QJsonObject s = owner.load(id);
    const QString admin = roleNamed(s, u"Admin"_s), base = roleNamed(s, u"Üye"_s);
    const QString settingsRole = runTask(owner.core.roles.createRole(id, {u"Ayar"_s, u"#654321"_s, {u"MANAGE_SERVER"_s}, 3})).role.value(u"RoleID").toString();
    const QString foreignServer = other.create(u"Başka"_s);
    const QString foreign = roleNamed(other.load(foreignServer), u"Admin"_s);
    // mod's own permissions are exactly those of mod's role, in the order they were given.
    EXPECT_EQ(texts(mod.load(id).value(u"OwnPermissions")), (QStringList{u"MANAGE_ROLES"_s, u"KICK_MEMBERS"_s}));

    // Each attempt makes its task only when called, so the cases run one after another in the
    // order listed. Assignments and kicks give specific reasons; refused role edits and deletes
    // give only the generic failure text.
    const struct { const char *what; std::function<QCoro::Task<servers::Outcome>()> attempt; QString error; } cases[] = {
        {"administrator for oneself", [&] { return mod.core.roles.assignMemberRole(id, mod.uid, admin); }, u"Sahip olmadığın izinleri veremezsin"_s},
        {"a permission one lacks", [&] { return mod.core.roles.updateRole(modRole, {std::nullopt, std::nullopt, QStringList{u"MANAGE_ROLES"_s, u"MANAGE_SERVER"_s}}); }, u"Rol güncellenemedi"_s},
        {"kicking the owner", [&] { return mod.core.roles.kickMember(id, owner.uid); }, u"Sunucu sahibi sunucudan atılamaz"_s},
        {"the owner's role", [&] { return mod.core.roles.assignMemberRole(id, owner.uid, base); }, u"Sunucu sahibinin rolü değiştirilemez"_s},
        {"a role of another server", [&] { return mod.core.roles.assignMemberRole(id, plain.uid, foreign); }, u"Bu rol bu sunucuya ait değil"_s},
        {"kicking without the right", [&] { return plain.core.roles.kickMember(id, mod.uid); }, u"Üyeleri atmak için yetkin yok"_s},
        {"assigning without the right", [&] { return plain.core.roles.assignMemberRole(id, plain.uid, modRole); }, u"Rol atamak için yetkin yok"_s},
        {"renaming the administrator role", [&] { return mod.core.roles.updateRole(admin, {u"Eski"_s, std::nullopt, std::nullopt}); }, u"Rol güncellenemedi"_s},
        {"a role with a permission one lacks deleted", [&] { return mod.core.roles.deleteRole(settingsRole); }, u"Rol silinemedi"_s},
        {"a role by one without the right", [&] { return plain.core.roles.updateRole(base, {u"Benim"_s, std::nullopt, std::nullopt}); }, u"Rol güncellenemedi"_s},
    };
    for (const auto &c : cases) {
        const servers::Outcome o = runTask(c.attempt());
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.error, c.error) << c.what;
    }
    // After all the refusals, no one's role has changed and all three members are still there.
    const QJsonObject after = owner.load(id);
    EXPECT_EQ(roleOf(after, mod.uid), modRole);
    EXPECT_EQ(roleOf(after, owner.uid), admin);
    EXPECT_EQ(column(after.value(u"Users").toArray(), u"UserID").size(), 3);

    // What one holds may be handed on, and a kick with the right removes the member.
    EXPECT_TRUE(runTask(mod.core.roles.kickMember(id, plain.uid)).ok);
    // Kicking plain leaves two members. A second kick of plain fails because plain is no longer a
    // member.
    EXPECT_EQ(column(owner.load(id).value(u"Users").toArray(), u"UserID").size(), 2);
    EXPECT_FALSE(runTask(mod.core.roles.kickMember(id, plain.uid)).ok) << "no longer a member";
}

TEST_F(ServersTest, TheMemberListIsOneRead) {
    // b is made with an empty name. In the member list, b's nickName is expected to be the given
    // name "Ada".
    User a(*server, u"leyla"_s), b(*server, u""_s);
    const QString id = a.create(u"Liste"_s);
    ASSERT_TRUE(runTask(b.core.servers.joinServer(id, b.uid)).ok);
    // The stored status is dnd, but the last heartbeat is an hour old, so the member list must
    // report b as offline.
    sql(u"update public.profiles set status = 'dnd', last_seen = now() - interval '1 hour' where id = '%1'"_s.arg(b.uid));
    const quint64 before = a.core.client.requestsSent();
    // The whole member list, with profiles and roles, is fetched in one request.
    const auto members = runTask(a.core.servers.getServerMembers(id));
    EXPECT_EQ(a.core.client.requestsSent() - before, 1u);
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), 2);
    for (const QJsonValue &v : *members) {
        const QJsonObject m = v.toObject();
        // Only b's entry is checked; a's entry is skipped.
        if (m.value(u"userID").toString() != b.uid) continue;
        EXPECT_EQ(m.value(u"nickName").toString(), u"Ada"_s) << "the given name when there is no nickname";
        EXPECT_EQ(m.value(u"status").toString(), u"offline"_s) << "a stale heartbeat shows offline";
        EXPECT_EQ(m.value(u"roleId").toString(), roleNamed(a.load(id), u"Üye"_s));
        EXPECT_EQ(m.value(u"photoURL").toString(), u"/defaults/avatars/1.png"_s);
    }
}

// Over the bridge the page names servers and roles, never the acting user; failures carry the
// texts the page shows.
TEST_F(ServersTest, BridgeOperations) {
    User a(*server, u"mert"_s);
    // Requests go through the dispatcher as compact JSON. page stands for the page that sends
    // them, and answers come back through the callback.
    bridge::Dispatcher dispatcher(bridge::Schema::builtin());
    bridge::registerCoreApi(dispatcher, a.core.services());
    QObject page;
    // Gives each request a fresh @extra number: 1, then 2, and so on.
    int extra = 0;
    // Sends one request, waits until the callback has filled answer, and returns it. If waitUntil
    // gives up, the expectation fails and an empty object is returned.
    auto ask = [&](QJsonObject request) {
        request.insert(u"@extra"_s, ++extra);
        QJsonObject answer;
        dispatcher.receive(QJsonDocument(request).toJson(QJsonDocument::Compact), &page,
                           [&](const QByteArray &m) { answer = QJsonDocument::fromJson(m).object(); });
        EXPECT_TRUE(waitUntil([&] { return !answer.isEmpty(); }));
        return answer;
    };
    // No user id is sent; the operation acts as the signed-in user of a.core. The created server's
    // id comes back as serverId.
    const QJsonObject made = ask({{u"@type"_s, u"createServer"_s}, {u"name"_s, u"Köprü"_s}, {u"tags"_s, QJsonArray{u"a"_s}}});
    const QString id = made.value(u"serverId").toString();
    ASSERT_FALSE(id.isEmpty()) << QJsonDocument(made).toJson().constData();
    const QJsonObject loaded = ask({{u"@type"_s, u"getServerById"_s}, {u"serverId"_s, id}});
    EXPECT_EQ(loaded.value(u"server").toObject().value(u"ServerOwnerID").toString(), a.uid);
    const QJsonObject missing = ask({{u"@type"_s, u"getServerById"_s}, {u"serverId"_s, u"00000000-0000-0000-0000-000000000000"_s}});
    // A server that is not found answers with a null server field, not with an error.
    EXPECT_TRUE(missing.value(u"server").isNull());
    // A blank name is refused, and the answer carries the refusal text as message.
    const QJsonObject blank = ask({{u"@type"_s, u"createServer"_s}, {u"name"_s, u"   "_s}});
    EXPECT_EQ(blank.value(u"message").toString(), u"Sunucu adı boş olamaz"_s);
    // The creator is already a member, so joining answers with already set to true.
    EXPECT_EQ(ask({{u"@type"_s, u"joinServer"_s}, {u"serverId"_s, id}}).value(u"already").toBool(), true);

    // Every operation answers through its handler; fields an update leaves out stay as stored.
    User b(*server, u"nur"_s);
    ASSERT_TRUE(runTask(b.core.servers.joinServer(id, b.uid)).ok);
    // Returns only the answer's @type. Operations that return nothing else answer "ok".
    const auto type = [&](QJsonObject r) { return ask(std::move(r)).value(u"@type").toString(); };
    EXPECT_EQ(type({{u"@type"_s, u"updateServer"_s}, {u"serverId"_s, id}, {u"name"_s, u"Köprü"_s}, {u"type"_s, u"private"_s},
                    {u"iconUrl"_s, u"/defaults/server-icons/1.png"_s}}), u"ok"_s);
    // This update carries only a name. The type, icon and tags set earlier must stay as stored.
    EXPECT_EQ(type({{u"@type"_s, u"updateServer"_s}, {u"serverId"_s, id}, {u"name"_s, u"Köprü 2"_s}}), u"ok"_s);
    const QJsonObject stored = ask({{u"@type"_s, u"getServerById"_s}, {u"serverId"_s, id}}).value(u"server"_s).toObject();
    EXPECT_EQ(stored.value(u"ServerType").toString(), u"private"_s);
    EXPECT_EQ(stored.value(u"ServerPhotoURL").toString(), u"/defaults/server-icons/1.png"_s);
    EXPECT_EQ(stored.value(u"ServerTags").toArray(), QJsonArray{u"a"_s});
    EXPECT_EQ(ask({{u"@type"_s, u"getUserServers"_s}}).value(u"servers").toArray().size(), 1);
    // The voice channel map is keyed by server id, so one server gives one key.
    EXPECT_EQ(ask({{u"@type"_s, u"getVoiceChannelsMap"_s}, {u"serverIds"_s, QJsonArray{id}}}).value(u"channels").toObject().size(), 1);
    EXPECT_EQ(type({{u"@type"_s, u"getPublicServers"_s}}), u"publicServerList"_s);
    EXPECT_EQ(ask({{u"@type"_s, u"getServerMembers"_s}, {u"serverId"_s, id}}).value(u"members").toArray().size(), 2);
    // The role is created with only a position; the other fields take their defaults.
    const QJsonObject role = ask({{u"@type"_s, u"createRole"_s}, {u"serverId"_s, id}, {u"position"_s, 5}}).value(u"role").toObject();
    const QString rid = role.value(u"RoleID").toString();
    ASSERT_FALSE(rid.isEmpty());
    EXPECT_EQ(type({{u"@type"_s, u"updateRole"_s}, {u"roleId"_s, rid}, {u"permissions"_s, QJsonArray{u"KICK_MEMBERS"_s}}}), u"ok"_s);
    EXPECT_EQ(ask({{u"@type"_s, u"updateRole"_s}, {u"roleId"_s, rid}, {u"name"_s, u" "_s}}).value(u"message").toString(), u"Rol adı boş olamaz"_s);
    EXPECT_EQ(type({{u"@type"_s, u"assignMemberRole"_s}, {u"serverId"_s, id}, {u"userId"_s, b.uid}, {u"roleId"_s, rid}}), u"ok"_s);
    // Kicking the owner is refused with the text the page shows. Kicking b afterwards succeeds.
    EXPECT_EQ(ask({{u"@type"_s, u"kickMember"_s}, {u"serverId"_s, id}, {u"userId"_s, a.uid}}).value(u"message").toString(),
              u"Sunucu sahibi sunucudan atılamaz"_s);
    EXPECT_EQ(type({{u"@type"_s, u"kickMember"_s}, {u"serverId"_s, id}, {u"userId"_s, b.uid}}), u"ok"_s);
    EXPECT_EQ(type({{u"@type"_s, u"deleteRole"_s}, {u"roleId"_s, rid}}), u"ok"_s);
    EXPECT_EQ(type({{u"@type"_s, u"deleteServer"_s}, {u"serverId"_s, id}}), u"ok"_s);
    // Deleting a server that is already gone fails with the same text as a refused delete.
    EXPECT_EQ(ask({{u"@type"_s, u"deleteServer"_s}, {u"serverId"_s, id}}).value(u"message").toString(),
              u"Sunucu silinemedi — yetkiniz yok veya sunucu bulunamadı"_s);
    // After a signs out, the bridge answers with code 401 instead of running the operation.
    runTask(a.core.session.signOut());
    EXPECT_EQ(ask({{u"@type"_s, u"getUserServers"_s}}).value(u"code").toInt(), 401);
}
