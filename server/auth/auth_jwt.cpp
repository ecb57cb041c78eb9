/*
 * Signs and checks HS256 tokens. signJwt base64url-encodes a fixed header and the compact JSON
 * claims, joins them with a dot and appends the HMAC-SHA256 of that joined text. verifyJwt splits
 * a token into those three parts and checks that the header names HS256. It then recomputes the
 * HMAC over the first two parts exactly as received and compares it in constant time before it
 * reads any claim, and finally refuses a token whose exp is not in the future.
 */
#include "auth/auth_jwt.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

using namespace Qt::StringLiterals;

namespace corvel::server::auth {
namespace {

constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray hs256(const QByteArray &data, const QByteArray &secret) {
    return QMessageAuthenticationCode::hash(data, secret, QCryptographicHash::Sha256);
}

// Different lengths return at once; for equal lengths every byte difference is OR-ed in, so the
// time taken does not depend on where the first mismatch lies.
bool equalConstantTime(const QByteArray &a, const QByteArray &b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

QByteArray signJwt(const QJsonObject &claims, const QByteArray &secret) {
    const QByteArray header = QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64(kB64);
    const QByteArray payload = QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(kB64);
    const QByteArray signingInput = header + '.' + payload;
    return signingInput + '.' + hs256(signingInput, secret).toBase64(kB64);
}

// reason is written on every refusal without a null check, so callers must always pass a string.
std::optional<QJsonObject> verifyJwt(const QByteArray &token, const QByteArray &secret, QString *reason) {
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3) return *reason = u"malformed token"_s, std::nullopt;
    const auto header = QJsonDocument::fromJson(QByteArray::fromBase64(parts[0], kB64)).object();
    if (header.value(u"alg").toString() != u"HS256") return *reason = u"unsupported signing algorithm"_s, std::nullopt;
    const auto signature = QByteArray::fromBase64Encoding(parts[2], kB64);
    if (!signature || !equalConstantTime(*signature, hs256(parts[0] + '.' + parts[1], secret)))
        return *reason = u"invalid signature"_s, std::nullopt;
    const QJsonDocument payload = QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], kB64));
    if (!payload.isObject()) return *reason = u"malformed token"_s, std::nullopt;
    const QJsonObject claims = payload.object();
    // A missing or non-numeric exp reads as 0, so such a token always counts as expired.
    const qint64 exp = qint64(claims.value(u"exp").toDouble(0));
    if (exp <= QDateTime::currentSecsSinceEpoch()) return *reason = u"token is expired"_s, std::nullopt;
    return claims;
}

} // namespace corvel::server::auth
