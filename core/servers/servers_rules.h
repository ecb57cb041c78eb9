#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace corvel::servers {

// The permission keys, in the order the role editor lists them.
inline const QStringList kPermissionOrder = {QStringLiteral("ADMINISTRATOR"),   QStringLiteral("MANAGE_SERVER"),
                                             QStringLiteral("MANAGE_ROLES"),    QStringLiteral("MANAGE_CHANNELS"),
                                             QStringLiteral("MANAGE_MESSAGES"), QStringLiteral("KICK_MEMBERS")};

inline constexpr int kMaxServerName = 50;
inline constexpr int kMaxDescription = 300;
inline constexpr int kMaxRoleName = 30;
inline constexpr int kMaxTag = 24;
inline constexpr int kMaxTags = 8;

// Characters as the database counts them (code points), so the client and the backend agree
// on every limit.
int textLength(const QString &text);

// Trimmed, lower case (locale-independent), 1–24 characters, no repeats (first kept), the
// first eight; non-text values count by their text form.
QStringList normalizeServerTags(const QJsonArray &values);

// Whether `uid` may do `key` in the server (a ServerData record): the owner always; otherwise
// the member's role of this server must hold the key or "ADMINISTRATOR".
bool hasServerPermission(const QJsonObject &serverData, const QString &uid, const QString &key);
// Every key `uid` holds there, in the editor's order.
QStringList heldPermissions(const QJsonObject &serverData, const QString &uid);

// Roles in the order the backend picks the base role by: position, then id.
bool roleBefore(const QJsonObject &a, const QJsonObject &b);

// A server image: none, a packaged default of the bucket ("/defaults/<bucket>/N.png") or a
// public address under `bucketAddress` (the bucket's public address, ending in "/").
bool isServerImage(const QString &url, const QString &bucket, const QString &bucketAddress);

// The user's text for a refused server input, or empty when it is acceptable.
QString serverInputProblem(const QString &name, const QString &description);
QString roleNameProblem(const QString &name);
// What is wrong with a name of a channel, category or role ("<what> adı …"), as the backend's
// corvel.is_channel_name judges it (with its own maximum): 1 to `max` code points, something that shows, no control or
// direction-override characters. Empty when nothing.
QString shownNameProblem(const QString &name, const QString &what, int max);

// The backend's refusals of role and member changes, as users read them; `fallback` for the rest.
QString refusalText(const QString &backendMessage, const QString &fallback);

} // namespace corvel::servers
