/*
 * Turns database profile rows into UserRecord values and builds the names of live-change topics.
 * Every field lookup goes through profileColumn, which finds a page field's column by scanning
 * kProfileFields, so mapProfileRow reads the columns that table lists. mapProfileRow fills in
 * defaults for a missing status and last-seen value, then works out the displayed status from
 * both. A topic name joins a kind, a key and a random base-36 suffix, and some suffixes start with
 * the current time in milliseconds.
 */
#include "backend/backend_records.h"

#include "profiles/profiles_presence.h"

#include <QDateTime>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace corvel::backend {
namespace {

// A field's value in a database row, found through its column.
QJsonValue cell(const QJsonObject &row, QStringView field) { return row.value(profileColumn(field)); }
// A cell that is null, a number or missing reads as an empty string, so callers test isEmpty
// rather than null.
QString text(const QJsonObject &row, const char16_t *field) {
    const QJsonValue v = cell(row, field);
    return v.isString() ? v.toString() : QString();
}

// Each of the length characters is drawn on its own from the 36 symbols; bounded(36) yields 0 to
// 35, which is always a valid index.
QString randomBase36(int length) {
    static const QString digits = u"0123456789abcdefghijklmnopqrstuvwxyz"_s;
    QString out;
    for (int i = 0; i < length; ++i) out += digits[int(QRandomGenerator::global()->bounded(36))];
    return out;
}

} // namespace

QString profileColumn(QStringView field) {
    for (const ProfileField &f : kProfileFields)
        if (field == QStringView(f.field)) return QString::fromUtf16(f.column);
    return {};
}

QJsonObject UserRecord::toJson() const {
    QJsonObject o{{u"userID"_s, userID}, {u"photoURL"_s, photoURL}, {u"nickName"_s, nickName}, {u"name"_s, name},
                  {u"surname"_s, surname}, {u"birthdate"_s, birthdate}, {u"email"_s, email},
                  {u"friendshipID"_s, friendshipID}, {u"status"_s, status}, {u"lastSeen"_s, lastSeen},
                  {u"profileBannerUrl"_s, profileBannerUrl}, {u"about"_s, about}, {u"favoriteGifs"_s, favoriteGifs},
                  {u"displayStatus"_s, displayStatus}};
    // createdDate stays undefined for a record that did not come from a row, and then the key is
    // left out rather than written as null.
    if (!createdDate.isUndefined()) o.insert(u"createdDate"_s, createdDate);
    return o;
}

std::optional<UserRecord> mapProfileRow(const QJsonValue &value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject row = value.toObject();
    UserRecord r;
    r.userID = text(row, u"userID");
    r.photoURL = text(row, u"photoURL");
    r.nickName = text(row, u"nickName");
    r.name = text(row, u"name");
    r.surname = text(row, u"surname");
    r.birthdate = text(row, u"birthdate");
    r.createdDate = cell(row, u"createdDate");
    r.email = text(row, u"email");
    r.friendshipID = text(row, u"friendshipID");
    r.status = text(row, u"status");
    // An empty or non-string status counts as offline.
    if (r.status.isEmpty()) r.status = u"offline"_s;
    const QJsonValue seen = cell(row, u"lastSeen");
    // An empty or non-string last-seen value becomes null, so effectiveStatus below sees only
    // timestamp text or null.
    r.lastSeen = seen.isString() && !seen.toString().isEmpty() ? seen : QJsonValue();
    r.profileBannerUrl = text(row, u"profileBannerUrl");
    r.about = text(row, u"about");
    r.favoriteGifs = cell(row, u"favoriteGifs").toArray();
    r.displayStatus = profiles::effectiveStatus(r.status, r.lastSeen);
    return r;
}

static QString topic(const QString &kind, const QString &key, bool withTime) {
    // Example: notificationsTopic("u1") gives notifications:u1:<ms>-<6 chars>, while
    // serverStructureTopic("s1") gives server-structure:s1:<8 chars>.
    const QString suffix = withTime ? QString::number(QDateTime::currentMSecsSinceEpoch()) + u'-' + randomBase36(6) : randomBase36(8);
    return kind + u':' + key + u':' + suffix;
}

QString notificationsTopic(const QString &userId) { return topic(u"notifications"_s, userId, true); }
QString messagesTopic(const QString &channelId) { return topic(u"messages"_s, channelId, true); }
QString serverStructureTopic(const QString &serverId) { return topic(u"server-structure"_s, serverId, false); }
QString voiceChannelTopic(const QString &channelId) { return topic(u"voice-channel"_s, channelId, false); }

} // namespace corvel::backend
