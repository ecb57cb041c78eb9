#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QString>

namespace corvel::profiles {

// A client that stopped its heartbeat this long ago is shown offline, whatever was chosen
// (three heartbeat periods).
inline constexpr qint64 kPresenceWindowMs = 90'000;

// The status others see: the chosen one while the heartbeat is fresh, else "offline".
// `lastSeen` is the heartbeat's timestamp text (or null); `now` is injectable for tests.
QString effectiveStatus(const QString &status, const QJsonValue &lastSeen,
                        const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace corvel::profiles
