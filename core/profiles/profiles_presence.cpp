#include "profiles/profiles_presence.h"

using namespace Qt::StringLiterals;

namespace corvel::profiles {

// Gives offline when the chosen status is offline, when there is no heartbeat text, or when that
// text does not parse or is over 90 s old. A fresh heartbeat with an empty status gives "online".
// Example: seen 60 s ago with "busy" gives "busy".
QString effectiveStatus(const QString &status, const QJsonValue &lastSeen, const QDateTime &now) {
    const QString seenText = lastSeen.isString() ? lastSeen.toString() : QString();
    if (status == u"offline" || seenText.isEmpty()) return u"offline"_s;
    const QDateTime seen = QDateTime::fromString(seenText, Qt::ISODateWithMs);
    if (!seen.isValid() || seen.msecsTo(now) > kPresenceWindowMs) return u"offline"_s;
    return status.isEmpty() ? u"online"_s : status;
}

} // namespace corvel::profiles
