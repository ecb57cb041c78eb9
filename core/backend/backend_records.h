#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace corvel::backend {

// A user's profile as every screen shows it (the signed-in user's own and everyone else's).
struct UserRecord {
    QString userID, photoURL, nickName, name, surname, birthdate;
    QJsonValue createdDate; // timestamp text, or absent for a row just created here
    QString email, friendshipID, status;
    QJsonValue lastSeen; // timestamp text or null
    QString profileBannerUrl, about;
    QJsonArray favoriteGifs;
    QString displayStatus; // what others see, decided when the row was read

    QJsonObject toJson() const;
};

// A `profiles` row as a user record; nothing for a missing row.
// The profile record declared once: each field as the page names it and its column in the
// database. Reads, writes and inserts all go through this table.
struct ProfileField {
    const char16_t *field;
    const char16_t *column;
};
inline constexpr ProfileField kProfileFields[] = {
    {u"userID", u"id"},           {u"photoURL", u"avatar_url"},    {u"nickName", u"nickname"},
    {u"name", u"name"},           {u"surname", u"surname"},        {u"birthdate", u"birthdate"},
    {u"createdDate", u"created_at"}, {u"email", u"email"},         {u"friendshipID", u"friendship_code"},
    {u"status", u"status"},       {u"lastSeen", u"last_seen"},     {u"profileBannerUrl", u"profile_banner_url"},
    {u"about", u"about"},         {u"favoriteGifs", u"favorite_gifs"},
};
// The column of a record field; empty for a name that is not one.
QString profileColumn(QStringView field);

std::optional<UserRecord> mapProfileRow(const QJsonValue &row);

// Live-change topics: table or purpose, key, and a suffix unique to this subscription.
QString notificationsTopic(const QString &userId);
QString messagesTopic(const QString &channelId);
QString serverStructureTopic(const QString &serverId);
QString voiceChannelTopic(const QString &channelId);

} // namespace corvel::backend
