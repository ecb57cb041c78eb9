/*
 * Turns a request's API key and bearer token into a database caller, or into a 401 response in
 * PostgREST's error shape. authorize first requires the apikey header, or an apikey URL parameter
 * when the header is empty, to equal the publishable key. It then hands the bearer token to
 * callerForToken, which verifies a JWT and accepts only the roles authenticated and anon.
 */
#include "auth/auth_caller.h"

#include "auth/auth_jwt.h"

#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace corvel::server::auth {

std::optional<db::Caller> callerForToken(const QByteArray &token, const QByteArray &publishableKey,
                                         const QByteArray &jwtSecret, QString *reason) {
    // An empty token or one equal to the publishable key yields the anon caller, with claims
    // {role: anon}, and no JWT is verified.
    if (token.isEmpty() || token == publishableKey) return db::Caller{u"anon"_s, {{u"role"_s, u"anon"_s}}};
    auto claims = verifyJwt(token, jwtSecret, reason);
    if (!claims) return std::nullopt;
    const QString role = claims->value(u"role").toString();
    if (role != u"authenticated" && role != u"anon") {
        *reason = u"token role is not allowed"_s;
        return std::nullopt;
    }
    return db::Caller{role, *claims};
}

Gate authorize(const http::Request &request, const QByteArray &publishableKey, const QByteArray &jwtSecret) {
    QByteArray apikey = request.header("apikey");
    if (apikey.isEmpty()) apikey = QUrlQuery(request.url).queryItemValue(u"apikey"_s).toUtf8();
    if (apikey.isEmpty())
        return {std::nullopt, http::Response::json(401, {{u"message"_s, u"No API key found in request"_s},
                                                         {u"hint"_s, u"No `apikey` request header or url param was found."_s}})};
    if (apikey != publishableKey) return {std::nullopt, http::Response::json(401, {{u"message"_s, u"Invalid API key"_s}})};
    QByteArray bearer = request.header("authorization");
    // A missing authorization header passes; only a present one lacking the "Bearer " or "bearer "
    // prefix is refused.
    if (!bearer.isEmpty() && !bearer.startsWith("Bearer ") && !bearer.startsWith("bearer "))
        return {std::nullopt, http::Response::json(401, {{u"code"_s, u"PGRST301"_s}, {u"details"_s, QJsonValue()},
                                                         {u"hint"_s, QJsonValue()}, {u"message"_s, u"Invalid authorization header"_s}})};
    QString reason;
    // mid(7) drops the seven-character prefix; with no header the token is empty, so the request
    // runs as anon.
    auto caller = callerForToken(bearer.mid(7).trimmed(), publishableKey, jwtSecret, &reason);
    if (!caller) {
        // A reason containing "expired" becomes PGRST303 "JWT expired"; any other becomes PGRST301
        // with the reason appended.
        const bool expired = reason.contains(u"expired");
        return {std::nullopt, http::Response::json(401, {{u"code"_s, expired ? u"PGRST303"_s : u"PGRST301"_s},
                                                         {u"details"_s, QJsonValue()}, {u"hint"_s, QJsonValue()},
                                                         {u"message"_s, expired ? u"JWT expired"_s : u"JWT invalid: "_s + reason}})};
    }
    return {caller, {}};
}

} // namespace corvel::server::auth
