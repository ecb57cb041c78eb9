// The server rules that need no backend: tags, limits, permissions, image addresses.
#include "servers/servers_rules.h"

#include <QJsonArray>

#include <gtest/gtest.h>

// Puts quotes around strings and brackets around lists in gtest failure output.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << '[' << l.join(u", ").toStdString() << ']'; }

using namespace Qt::StringLiterals;
using namespace corvel::servers;

TEST(ServerRules, TagsAreTrimmedLowerCaseUniqueAndAtMostEight) {
    const QString emoji24 = QString(u"😀"_s).repeated(24); // 48 UTF-16 units, 24 characters
    // Trace of the first case: "  Oyun " becomes "oyun", the repeat "oyun" and the empty string
    // are dropped, and 25 x's are over the 24-character limit. That leaves oyun and müzik.
    // Non-string entries become text, as 42 becomes "42".
    const struct { QJsonArray given; QStringList expected; } cases[] = {
        {{u"  Oyun "_s, u"oyun"_s, u""_s, QString(25, u'x'), u"müzik"_s}, {u"oyun"_s, u"müzik"_s}},
        {{QString(24, u'a')}, {QString(24, u'a')}},
        {{emoji24, emoji24 + u"😀"_s}, {emoji24}},
        {{u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s, u"f"_s, u"g"_s, u"h"_s, u"i"_s}, {u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s, u"f"_s, u"g"_s, u"h"_s}},
        {{u"A"_s, u"b"_s, u"B"_s, u" a"_s}, {u"a"_s, u"b"_s}},
        {{42, true, u"   "_s}, {u"42"_s, u"true"_s}},
        {{}, {}},
    };
    // The input size is streamed to help identify which case failed.
    for (const auto &c : cases) EXPECT_EQ(normalizeServerTags(c.given), c.expected) << c.given.size();
}

// Limits count characters as the database does, so a name the form takes is one it stores.
TEST(ServerRules, LimitsCountCharactersAsTheDatabaseDoes) {
    // A single character that takes two UTF-16 units, so length() would count double.
    const QString emoji = u"🎮"_s;
    // An empty problem string means the input is accepted. The fifth case passes because the 50
    // a's are counted after trimming.
    const struct { QString name, description, problem; } cases[] = {
        {u"Kulüp"_s, {}, {}},
        {u"   "_s, {}, u"Sunucu adı boş olamaz"_s},
        {emoji.repeated(50), {}, {}},
        {emoji.repeated(51), {}, u"Sunucu adı en fazla 50 karakter olabilir"_s},
        {u"  "_s + QString(50, u'a') + u"  "_s, {}, {}},
        {u"a"_s, emoji.repeated(300), {}},
        {u"a"_s, QString(301, u'd'), u"Açıklama en fazla 300 karakter olabilir"_s},
    };
    for (const auto &c : cases) EXPECT_EQ(serverInputProblem(c.name, c.description), c.problem) << c.name.left(8).toStdString();
    EXPECT_EQ(roleNameProblem(emoji.repeated(30)), QString());
    // Role names allow 30 characters, counted the same way as server names.
    EXPECT_EQ(roleNameProblem(emoji.repeated(31)), u"Rol adı en fazla 30 karakter olabilir"_s);
    // A name of only whitespace, including a tab, counts as empty.
    EXPECT_EQ(roleNameProblem(u" \t"_s), u"Rol adı boş olamaz"_s);
}

namespace {
// Builds the server row shape the rules read. Every role is given Position 0.
QJsonObject serverWith(const QString &owner, const QList<std::pair<QString, QString>> &members, const QList<std::pair<QString, QStringList>> &roles) {
    QJsonArray users, roleRows;
    for (const auto &[uid, role] : members) users.append(QJsonObject{{u"UserID"_s, uid}, {u"RoleID"_s, role}});
    for (const auto &[id, keys] : roles)
        roleRows.append(QJsonObject{{u"RoleID"_s, id}, {u"Permissions"_s, QJsonArray::fromStringList(keys)}, {u"Position"_s, 0}});
    return QJsonObject{{u"ServerId"_s, u"s"_s}, {u"ServerOwnerID"_s, owner}, {u"Users"_s, users}, {u"Roles"_s, roleRows}};
}
} // namespace

TEST(ServerRules, PermissionCheck) {
    const QJsonObject server = serverWith(u"owner"_s,
        {{u"admin"_s, u"r-admin"_s}, {u"plain"_s, u"member"_s}, {u"stray"_s, u"r-elsewhere"_s}, {u"mod"_s, u"r-mod"_s}, {u"msgs"_s, u"r-msgs"_s}},
        {{u"r-admin"_s, {u"ADMINISTRATOR"_s}}, {u"r-mod"_s, {u"MANAGE_ROLES"_s}}, {u"r-msgs"_s, {u"MANAGE_MESSAGES"_s}}});
    // Full access is returned as kPermissionOrder in its own order, both for the owner and for
    // ADMINISTRATOR. Other roles give only the keys they list.
    const struct { const char *uid; QStringList held; } cases[] = {
        {"owner", kPermissionOrder},  // no membership row at all
        {"admin", kPermissionOrder},
        {"plain", {}},                // "member" names no role
        {"stray", {}},                // a role this server does not have
        {"nobody", {}},
        {"mod", {u"MANAGE_ROLES"_s}},
        {"msgs", {u"MANAGE_MESSAGES"_s}},
        {"", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(heldPermissions(server, QString::fromLatin1(c.uid)), c.held) << c.uid;
    // An empty server object names no owner, so the uid "owner" holds nothing.
    EXPECT_FALSE(hasServerPermission({}, u"owner"_s, u"MANAGE_SERVER"_s));
}

TEST(ServerRules, RolesOrderByPositionThenId) {
    const auto role = [](int position, const char *id) { return QJsonObject{{u"Position"_s, position}, {u"RoleID"_s, QString::fromLatin1(id)}}; };
    // A lower Position comes first. When positions are equal, RoleID decides.
    EXPECT_TRUE(roleBefore(role(0, "b"), role(1, "a")));
    EXPECT_TRUE(roleBefore(role(1, "a"), role(1, "b")));
    EXPECT_FALSE(roleBefore(role(1, "b"), role(1, "a")));
}

TEST(ServerRules, ServerImagesComeFromDefaultsOrTheirBucket) {
    const QString icons = u"http://127.0.0.1:5400/storage/v1/object/public/server-icons/"_s;
    // Accepted: no image, a default icon path, or a file inside the given bucket. Rejected: other
    // default folders, dot segments (including percent-encoded ones), a bare bucket prefix, query
    // strings, other buckets, other hosts and other schemes.
    const struct { QString url; bool ok; } cases[] = {
        {u""_s, true},
        {u"/defaults/server-icons/3.png"_s, true},
        {u"/defaults/server-banners/3.png"_s, false},
        {u"/defaults/server-icons/../avatars/1.png"_s, false},
        {icons + u"u1/icon.png"_s, true},
        {icons, false},
        {icons + u"../../../auth/v1/user"_s, false},
        {icons + u"%2E%2E/x"_s, false},
        {icons + u"x.png?track=1"_s, false},
        {u"http://127.0.0.1:5400/storage/v1/object/public/avatars/u1/a.png"_s, false},
        {u"https://evil.example/storage/v1/object/public/server-icons/x.png"_s, false},
        {u"javascript:alert(1)"_s, false},
    };
    for (const auto &c : cases) EXPECT_EQ(isServerImage(c.url, u"server-icons"_s, icons), c.ok) << c.url.toStdString();
}

TEST(ServerRules, BackendRefusalsInTheUsersWords) {
    // The ids inside the messages vary, and the mapping still matches.
    const struct { QString message, text; } cases[] = {
        {u"role 1b2c does not belong to server 9f8e"_s, u"Bu rol bu sunucuya ait değil"_s},
        {u"user 1b2c is not a member of server 9f8e"_s, u"Bu kullanıcı sunucuda değil"_s},
        {u"the owner cannot be removed"_s, u"Sunucu sahibi sunucudan atılamaz"_s},
        // Messages that only start alike keep the fallback.
        {u"role name too long"_s, u"Rol atanamadı"_s},
        {u"user-defined function failed"_s, u"Rol atanamadı"_s},
        {u"permission denied for table server_members"_s, u"Rol atanamadı"_s},
    };
    // The second argument is the text returned when no message matches.
    for (const auto &c : cases) EXPECT_EQ(refusalText(c.message, u"Rol atanamadı"_s), c.text) << c.message.toStdString();
}
