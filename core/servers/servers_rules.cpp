/*
 * Pure checks and conversions shared by the server services: code-point counting, tag
 * normalisation, permission lookup in an assembled server record, image address acceptance, name
 * validation against code-point range tables, and mapping backend refusal messages to user text.
 * Nothing here touches the backend. hasServerPermission and heldPermissions read the record shape
 * getServerById builds (ServerOwnerID, Users, Roles), and roleNameProblem hands over to
 * shownNameProblem with the role limit.
 */
#include "servers/servers_rules.h"

#include <QRegularExpression>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvel::servers {

// toUcs4 turns a surrogate pair into one code point, so a character outside the BMP counts 1 here
// but 2 in QString::size.
int textLength(const QString &text) { return int(text.toUcs4().size()); }

QStringList normalizeServerTags(const QJsonArray &values) {
    QStringList tags;
    for (const QJsonValue &v : values) {
        QString text;
        // Numbers go through QString::number on the double, so 3 becomes "3" and 1.5 becomes
        // "1.5".
        if (v.isString()) text = v.toString();
        else if (v.isDouble()) text = QString::number(v.toDouble());
        else if (v.isBool()) text = v.toBool() ? u"true"_s : u"false"_s;
        else if (v.isNull() || v.isUndefined()) text = u"null"_s;
        else continue; // lists and records have no sensible text form
        text = text.trimmed().toLower();
        const int length = textLength(text);
        // Length and repeats are judged after trimming and lowercasing, so of "Game" and " game"
        // only the first is kept.
        if (length < 1 || length > kMaxTag || tags.contains(text)) continue;
        tags.append(text);
        // Stops once kMaxTags tags are accepted; later values are not examined at all.
        if (tags.size() == kMaxTags) break;
    }
    return tags;
}

bool roleBefore(const QJsonObject &a, const QJsonObject &b) {
    const int pa = a.value(u"Position").toInt(), pb = b.value(u"Position").toInt();
    if (pa != pb) return pa < pb;
    // Equal positions fall back to comparing RoleID as text, giving a total order.
    return a.value(u"RoleID").toString() < b.value(u"RoleID").toString();
}

namespace {

// The permissions of `uid`'s role in the server, or nullopt when they hold none.
std::optional<QStringList> rolePermissions(const QJsonObject &serverData, const QString &uid) {
    // If the member's RoleID is missing, roleId stays empty and the role loop below looks for a
    // role with an empty id.
    QString roleId;
    bool member = false;
    for (const QJsonValue &u : serverData.value(u"Users").toArray())
        if (u.toObject().value(u"UserID").toString() == uid) {
            roleId = u.toObject().value(u"RoleID").toString();
            member = true;
            break;
        }
    // A uid not listed in Users holds nothing, which differs from a member whose role lists no
    // keys (an empty list).
    if (!member) return std::nullopt;
    for (const QJsonValue &r : serverData.value(u"Roles").toArray())
        if (r.toObject().value(u"RoleID").toString() == roleId) {
            QStringList keys;
            for (const QJsonValue &k : r.toObject().value(u"Permissions").toArray()) keys.append(k.toString());
            return keys;
        }
    return std::nullopt;
}

} // namespace

bool hasServerPermission(const QJsonObject &serverData, const QString &uid, const QString &key) {
    // Refusing an empty record or uid first means an empty uid can never match an empty owner id.
    if (serverData.isEmpty() || uid.isEmpty()) return false;
    if (serverData.value(u"ServerOwnerID").toString() == uid) return true;
    const auto keys = rolePermissions(serverData, uid);
    return keys && (keys->contains(u"ADMINISTRATOR"_s) || keys->contains(key));
}

QStringList heldPermissions(const QJsonObject &serverData, const QString &uid) {
    QStringList held;
    // Each key is checked on its own, so the owner or an ADMINISTRATOR holder gets every key in
    // kPermissionOrder.
    for (const QString &key : kPermissionOrder)
        if (hasServerPermission(serverData, uid, key)) held.append(key);
    return held;
}

bool isServerImage(const QString &url, const QString &bucket, const QString &bucketAddress) {
    // An empty address means no image and is accepted.
    if (url.isEmpty()) return true;
    static const QRegularExpression defaults(u"^/defaults/(server-icons|server-banners)/[0-9]{1,3}\\.png$"_s);
    const auto m = defaults.match(url);
    // A default image is accepted only for its own bucket: "/defaults/server-icons/7.png" passes
    // for the icon bucket but not for banners.
    if (m.hasMatch()) return m.captured(1) == bucket;
    const QString &prefix = bucketAddress;
    // The address must be longer than the prefix, so the bare bucket address itself is refused.
    if (!url.startsWith(prefix) || url.size() == prefix.size()) return false;
    // Nothing that leaves the bucket or carries more than a path.
    static const QRegularExpression unsafe(u"\\.\\.|%2e|\\\\|[?#\\s]"_s, QRegularExpression::CaseInsensitiveOption);
    // Only the part after the prefix is searched, case-insensitively, so "%2E" is refused as well
    // as "%2e".
    return !url.mid(prefix.size()).contains(unsafe);
}

QString serverInputProblem(const QString &name, const QString &description) {
    // The name is counted after trimming, the description as given.
    const int nameLength = textLength(name.trimmed());
    if (nameLength == 0) return u"Sunucu adı boş olamaz"_s;
    if (nameLength > kMaxServerName) return u"Sunucu adı en fazla 50 karakter olabilir"_s;
    if (textLength(description) > kMaxDescription) return u"Açıklama en fazla 300 karakter olabilir"_s;
    return {};
}

namespace {
// Code point ranges, inclusive. The backend's corvel.is_channel_name holds the same two sets.
struct Range {
    char32_t from, to;
};
constexpr Range kRefused[] = {{0x01, 0x1F}, {0x7F, 0x9F}, {0x2028, 0x2029}, {0x202A, 0x202E}, {0x2066, 0x2069}};
// What shows nothing: spaces of any script, fillers, zero-width, direction marks and variation
// selectors.
constexpr Range kBlank[] = {
    {0x09, 0x0D}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0xAD, 0xAD}, {0x34F, 0x34F}, {0x61C, 0x61C},
    {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F}, {0x2800, 0x2800}, {0x3000, 0x3000}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F},
    {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool inRanges(char32_t c, const Range (&ranges)[N]) {
    // True when c falls in any inclusive range; the array size is deduced so both tables share one
    // function.
    return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range &r) { return c >= r.from && c <= r.to; });
}
} // namespace

QString shownNameProblem(const QString &name, const QString &what, int max) {
    const QList<uint> points = name.toUcs4();
    // all_of over an empty list is true, so an empty name gets the same message as one made only
    // of blank characters.
    if (std::all_of(points.begin(), points.end(), [](uint c) { return inRanges(c, kBlank); }))
        return what + u" adı boş olamaz"_s;
    // The limit counts every code point, blank ones included, and is checked before refused
    // characters, so a long name with control characters reports its length.
    if (points.size() > max) return what + u" adı en fazla %1 karakter olabilir"_s.arg(max);
    // Zero is tested on its own because the first refused range starts at 1.
    if (std::any_of(points.begin(), points.end(), [](uint c) { return c == 0 || inRanges(c, kRefused); }))
        return what + u" adında görünmez denetim ya da yön değiştirme karakterleri olamaz"_s;
    return {};
}

// Trimming first means a name of only spaces is reported as empty.
QString roleNameProblem(const QString &name) { return shownNameProblem(name.trimmed(), u"Rol"_s, kMaxRoleName); }

QString refusalText(const QString &backendMessage, const QString &fallback) {
    // Matched on the procedures' and rules' own messages: their start, and for the ones that
    // name ids also a later part, so an unrelated message never matches.
    static const struct {
        const char16_t *start, *also, *text;
    } known[] = {
        {u"MANAGE_ROLES permission required", u"", u"Rol atamak için yetkin yok"},
        {u"KICK_MEMBERS permission required", u"", u"Üyeleri atmak için yetkin yok"},
        {u"the owner's role is the owner's", u"", u"Sunucu sahibinin rolü değiştirilemez"},
        {u"the owner cannot be removed", u"", u"Sunucu sahibi sunucudan atılamaz"},
        {u"role ", u" does not belong to server ", u"Bu rol bu sunucuya ait değil"},
        {u"a member gets only permissions the giver holds", u"", u"Sahip olmadığın izinleri veremezsin"},
        {u"a manager removes only members within their own permissions", u"", u"Senden fazla izni olan bir üyeyi atamazsın"},
        {u"user ", u" is not a member of server ", u"Bu kullanıcı sunucuda değil"},
    };
    // Entries are tried in order; an empty `also` matches any message, so those entries depend on
    // their start alone, while "role 12 does not belong to server 5" has to match both parts.
    for (const auto &k : known)
        if (backendMessage.startsWith(QStringView(k.start)) && backendMessage.contains(QStringView(k.also)))
            return QString::fromUtf16(k.text);
    // Any message not recognised gets the caller's text.
    return fallback;
}

} // namespace corvel::servers
