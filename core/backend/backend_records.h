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
std::optional<UserRecord> mapProfileRow(const QJsonValue &row);

// Live-change topics: table or purpose, key, and a suffix unique to this subscription.
QString notificationsTopic(const QString &userId);
QString messagesTopic(const QString &channelId);
QString serverStructureTopic(const QString &serverId);

} // namespace corvel::backend
