#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace corvel::server::auth {

// HS256 JSON Web Tokens.
QByteArray signJwt(const QJsonObject &claims, const QByteArray &secret);
// The claims of a well-formed, correctly signed, unexpired token; otherwise nothing and a reason.
std::optional<QJsonObject> verifyJwt(const QByteArray &token, const QByteArray &secret, QString *reason);

} // namespace corvel::server::auth
