/*
 * Serves the account endpoints under /auth/v1: sign-up, password and refresh-token grants, reading
 * and changing the user, logout, recovery, e-mail link verification and a Google sign-in round
 * trip. When no mail server is set it also serves the local outbox page. Passwords are hashed with
 * libsodium on a worker thread, and link and refresh tokens are stored only as SHA-256 hashes,
 * with the raw value going to the mail or the client. issueSession creates a session row with its
 * refresh token, and sessionBody signs an access token whose session_id each authenticated handler
 * checks against the database. Two RateLimiters guard sign-in and sign-up per peer address, and
 * emailThrottled spaces mails to one address.
 */
#include "auth/auth_service.h"

#include "auth/auth_caller.h"
#include "auth/auth_outbox_page.h"
#include "auth/auth_jwt.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrlQuery>
#include <QUuid>
#include <QtConcurrent>

#include <sodium.h>

using namespace Qt::StringLiterals;
using Method = QHttpServerRequest::Method;

namespace corvel::server::auth {
namespace {

// verify compares the stored send time against these: a sign-up link stays valid for a day, a
// recovery link for an hour.
constexpr int kSignupLinkSeconds = 24 * 3600;
constexpr int kRecoveryLinkSeconds = 3600;

// The user object of the protocol, built by the database in one statement.
const QString kUserJson = uR"(json_build_object(
  'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email, 'phone', '',
  'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.email_confirmed_at,
  'confirmation_sent_at', u.confirmation_sent_at, 'recovery_sent_at', u.recovery_sent_at,
  'last_sign_in_at', u.last_sign_in_at, 'app_metadata', u.raw_app_meta_data,
  'user_metadata', u.raw_user_meta_data,
  'identities', coalesce((select json_agg(json_build_object('identity_id', i.id, 'id', i.provider_id,
      'user_id', i.user_id, 'identity_data', i.identity_data, 'provider', i.provider,
      'last_sign_in_at', i.last_sign_in_at, 'created_at', i.created_at, 'updated_at', i.updated_at,
      'email', i.identity_data ->> 'email') order by i.created_at) from auth.identities i where i.user_id = u.id), '[]'),
  'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', false)::text)"_s;

// 32 bytes give 43 base64url characters and 24 bytes give 32. The URL-safe alphabet without
// padding lets a token go into a link unencoded.
QString randomToken(int bytes = 32) {
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), size_t(raw.size()));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Link and refresh tokens are kept only as hashes.
QString tokenHash(const QString &token) {
    // The 64 hex characters are what the tables hold and what lookups compare, so a stored value
    // cannot be used as a token by itself.
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString hashPasswordBlocking(QString password) {
    char out[crypto_pwhash_STRBYTES];
    const QByteArray pw = password.toUtf8();
    // Failure yields an empty string, which callers report as "Password could not be stored".
    if (crypto_pwhash_str(out, pw.constData(), quint64(pw.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return QString();
    return QString::fromLatin1(out);
}

bool verifyPasswordBlocking(QString hash, QString password) {
    const QByteArray h = hash.toLatin1();
    const QByteArray pw = password.toUtf8();
    // An empty stored hash never matches, for example for an account created through Google, whose
    // password is coalesced to '' by the sign-in query.
    return !h.isEmpty() && crypto_pwhash_str_verify(h.constData(), pw.constData(), quint64(pw.size())) == 0;
}

// Argon2id takes tens of milliseconds of CPU: keep it off the event loop.
QCoro::Task<QString> hashPassword(QString password) {
    // QtConcurrent runs the hash on the global thread pool; the coroutine resumes on completion
    // with the result.
    co_return co_await QtConcurrent::run(hashPasswordBlocking, std::move(password));
}
QCoro::Task<bool> verifyPassword(QString hash, QString password) {
    co_return co_await QtConcurrent::run(verifyPasswordBlocking, std::move(hash), std::move(password));
}

bool validEmail(const QString &email) {
    static const QRegularExpression re(u"^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"_s);
    return email.size() <= 255 && re.match(email).hasMatch();
}

// Every body the auth endpoints take is one JSON object; anything else is refused as the
// service does, before any field is read.
std::optional<QJsonObject> bodyObject(const http::Request &request, http::Response *refusal) {
    // On failure the refusal is a 400 bad_json carrying the parser's message, and the caller
    // returns it unchanged.
    QString error;
    auto body = http::jsonObjectBody(request.body, &error);
    if (!body) *refusal = authError(400, u"bad_json"_s, u"Could not parse request body as JSON: "_s + error);
    return body;
}

http::Response redirect(const QString &location) {
    // 303 makes the browser follow with a GET whatever method led here.
    http::Response r{303, "text/plain", {}, {}};
    r.headers.append({"Location", location.toUtf8()});
    return r;
}

// Both rate limits key on the peer address as the socket reports it.
QString clientKey(const http::Request &request) { return request.remote.toString(); }

QString fragment(const QList<std::pair<QString, QString>> &items) {
    QUrlQuery q;
    // Each value is percent-encoded before it is added, so an & or = inside an error description
    // cannot split into extra items.
    for (const auto &[k, v] : items) q.addQueryItem(k, QString::fromLatin1(QUrl::toPercentEncoding(v)));
    return q.toString(QUrl::FullyEncoded);
}

} // namespace

http::Response authError(int status, const QString &code, const QString &message) {
    // Every refusal has one shape, for example {"code":400,"error_code":"bad_json","msg":"..."}.
    return http::Response::json(status, {{u"code"_s, status}, {u"error_code"_s, code}, {u"msg"_s, message}});
}

bool RateLimiter::allow(const QString &key) { return allow(key, QDateTime::currentMSecsSinceEpoch()); }

// Sliding window per key: timestamps older than the window are dropped, and a request passes while
// fewer than the limit remain. With a limit of 5 in 5 minutes, a sixth attempt within 300000 ms is
// refused. A refused attempt is not recorded, so access returns once the oldest entry ages out.
bool RateLimiter::allow(const QString &key, qint64 now) {
    // Addresses seen once would otherwise stay forever: now and then, forget the quiet ones.
    if (++m_sinceSweep >= 256) {
        m_sinceSweep = 0;
        // The sweep runs on every 256th call and drops keys with no events or whose newest event
        // is outside the window. The current key is simply recreated below if it was dropped.
        m_events.removeIf([&](QHash<QString, QList<qint64>>::iterator it) {
            return it->isEmpty() || now - it->last() > qint64(m_window.count()) * 1000;
        });
    }
    QList<qint64> &events = m_events[key];
    events.removeIf([&](qint64 t) { return now - t > qint64(m_window.count()) * 1000; });
    // A limit of 0 refuses every request.
    if (events.size() >= m_limit) return false;
    events.append(now);
    return true;
}

// The mailer writes to the same outbox folder the /outbox route reads. Sign-ins are counted over 5
// minutes and sign-ups over an hour.
AuthService::AuthService(const ServerConfig &config, db::Pool &pool)
    : m_config(config), m_pool(pool),
      m_mailer(QDir(config.dataDir).filePath(u"outbox"_s), config.smtpFrom,
               SmtpSettings{config.smtpHost, config.smtpPort, config.smtpUser, config.smtpPassword}),
      m_signIns(config.signInLimit, std::chrono::minutes(5)), m_signUps(config.signUpLimit, std::chrono::hours(1)) {
    // libsodium must be initialised before randombytes_buf or the password hash are used; failure
    // ends the process.
    if (sodium_init() < 0) qFatal("libsodium could not be initialised");
}

void AuthService::registerRoutes(http::HttpServer &server) {
    // With no mail server the mails stay on this machine; the outbox page shows them.
    if (m_config.smtpHost.isEmpty())
        server.route(Method::Get, u"/outbox"_s, [dir = QDir(m_config.dataDir).filePath(u"outbox"_s)](http::Request r) -> QCoro::Task<http::Response> {
            co_return outboxPage(dir, r);
        });
    server.route(Method::Get, u"/auth/v1/settings"_s, [this](http::Request) -> QCoro::Task<http::Response> {
        // google is advertised only when a client id is configured, and mailer_autoconfirm mirrors
        // the configured auto-confirm.
        co_return http::Response::json(200, {{u"external"_s, QJsonObject{{u"email"_s, true}, {u"google"_s, !m_config.googleClientId.isEmpty()}}},
                                             {u"disable_signup"_s, false}, {u"mailer_autoconfirm"_s, m_config.autoConfirm},
                                             {u"phone_autoconfirm"_s, false}, {u"sms_provider"_s, u""_s}, {u"saml_enabled"_s, false}});
    });
    server.route(Method::Post, u"/auth/v1/signup"_s, [this](http::Request r) { return signUp(std::move(r)); });
    server.route(Method::Post, u"/auth/v1/token"_s, [this](http::Request r) { return token(std::move(r)); });
    server.route(Method::Get, u"/auth/v1/user"_s, [this](http::Request r) { return getUser(std::move(r)); });
    server.route(Method::Put, u"/auth/v1/user"_s, [this](http::Request r) { return updateUser(std::move(r)); });
    server.route(Method::Post, u"/auth/v1/logout"_s, [this](http::Request r) { return logout(std::move(r)); });
    server.route(Method::Post, u"/auth/v1/recover"_s, [this](http::Request r) { return recover(std::move(r)); });
    server.route(Method::Get, u"/auth/v1/verify"_s, [this](http::Request r) { return verify(std::move(r)); });
    server.route(Method::Get, u"/auth/v1/authorize"_s, [this](http::Request r) { return authorize(std::move(r)); });
    server.route(Method::Get, u"/auth/v1/callback"_s, [this](http::Request r) { return callback(std::move(r)); });
}

QString AuthService::allowedRedirect(const QString &requested) const {
    if (requested.isEmpty()) return m_config.siteUrl;
    const QUrl url(requested);
    if (!url.isValid() || url.scheme().isEmpty()) return m_config.siteUrl;
    // Only our own site or addresses listed in the settings: no open redirect with tokens.
    QStringList allowed = m_config.redirectUrls;
    allowed.prepend(m_config.siteUrl);
    for (const QString &prefix : std::as_const(allowed)) {
        const QUrl base(prefix);
        if (url.scheme() == base.scheme() && url.host() == base.host() && url.port() == base.port() &&
            url.path().startsWith(base.path()))
            return requested;
    }
    return m_config.siteUrl;
}

// Returns true while the last recorded mail to this address is under emailInterval seconds old;
// otherwise it records now and returns false, so an allowed call also claims the slot. With an
// interval of 60 and a mail at 1000, a call at 1030 is refused and one at 1060 passes and stores
// 1060. Every 256th call forgets entries whose interval has passed.
bool AuthService::emailThrottled(const QString &email) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (++m_mailsSinceSweep >= 256) {
        m_mailsSinceSweep = 0;
        m_lastMail.removeIf([&](QHash<QString, qint64>::iterator it) { return now - it.value() >= m_config.emailInterval; });
    }
    const qint64 last = m_lastMail.value(email, 0);
    if (last && now - last < m_config.emailInterval) return true;
    m_lastMail.insert(email, now);
    return false;
}

// kUserJson yields one text column per row; a failed query or anything but exactly one row gives
// nothing.
QCoro::Task<std::optional<QJsonObject>> AuthService::userJson(QString userId) {
    const db::QueryResult r = co_await m_pool.run(u"select "_s + kUserJson + u" from auth.users u where u.id = $1::uuid"_s, db::params(userId));
    if (!r.ok() || r.rows() != 1) co_return std::nullopt;
    co_return QJsonDocument::fromJson(r.bytes(0, 0)).object();
}

// One statement with data-modifying CTEs inserts the session, stores the refresh token's hash
// under it and stamps last_sign_in_at. PostgreSQL runs every such CTE even when nothing selects
// from it. The raw refresh token leaves only in the returned body.
QCoro::Task<std::optional<QJsonObject>> AuthService::issueSession(QString userId, QString method) {
    const QString refresh = randomToken(24);
    const db::QueryResult r = co_await m_pool.run(uR"(
        with s as (insert into auth.sessions (user_id) values ($1::uuid) returning id),
             t as (insert into auth.refresh_tokens (token, session_id, user_id) select $2, s.id, $1::uuid from s),
             u as (update auth.users set last_sign_in_at = now() where id = $1::uuid)
        select id from s)"_s, db::params(userId, tokenHash(refresh)));
    if (!r.ok() || r.rows() != 1) co_return std::nullopt;
    const QString sessionId = r.value(0, 0);
    auto user = co_await userJson(userId);
    if (!user) co_return std::nullopt;
    co_return sessionBody(*user, sessionId, refresh, method);
}

QJsonObject AuthService::sessionBody(const QJsonObject &user, const QString &sessionId, const QString &refresh,
                                     const QString &method) const {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With jwtExpiry 3600 and now 1700000000, exp is 1700003600. The same value appears as
    // expires_at and inside the signed claims.
    const qint64 exp = now + m_config.jwtExpiry;
    // session_id and sub are what sessionClaims later checks against auth.sessions; role
    // "authenticated" is what it requires.
    const QJsonObject claims{
        {u"aud"_s, u"authenticated"_s}, {u"exp"_s, exp}, {u"iat"_s, now}, {u"iss"_s, m_config.externalUrl + u"/auth/v1"_s},
        {u"sub"_s, user.value(u"id")}, {u"email"_s, user.value(u"email")}, {u"phone"_s, u""_s},
        {u"app_metadata"_s, user.value(u"app_metadata")}, {u"user_metadata"_s, user.value(u"user_metadata")},
        {u"role"_s, u"authenticated"_s}, {u"aal"_s, u"aal1"_s},
        {u"amr"_s, QJsonArray{QJsonObject{{u"method"_s, method}, {u"timestamp"_s, now}}}},
        {u"session_id"_s, sessionId}, {u"is_anonymous"_s, false}};
    return QJsonObject{{u"access_token"_s, QString::fromLatin1(signJwt(claims, m_config.jwtSecret))},
                       {u"token_type"_s, u"bearer"_s}, {u"expires_in"_s, m_config.jwtExpiry}, {u"expires_at"_s, exp},
                       {u"refresh_token"_s, refresh}, {u"user"_s, user}};
}

QCoro::Task<QString> AuthService::sendLink(QString userId, QString email, QString kind, QString redirectTo) {
    const QString link = randomToken();
    // kind selects one of two fixed column prefixes, so the formatted SQL never contains caller
    // input; any kind other than "signup" is treated as recovery.
    const QString column = kind == u"signup" ? u"confirmation"_s : u"recovery"_s;
    const db::QueryResult r = co_await m_pool.run(
        u"update auth.users set %1_token = $2, %1_sent_at = now() where id = $1::uuid"_s.arg(column), db::params(userId, tokenHash(link)));
    if (!r.ok()) co_return r.error;
    co_return co_await mailLink(std::move(email), std::move(kind), link, std::move(redirectTo));
}

QCoro::Task<QString> AuthService::mailLink(QString email, QString kind, QString link, QString redirectTo) {
    const bool signup = kind == u"signup";
    QUrl url(m_config.externalUrl + u"/auth/v1/verify"_s);
    QUrlQuery q;
    q.addQueryItem(u"token"_s, link);
    q.addQueryItem(u"type"_s, kind);
    // redirect_to is percent-encoded before it is added, so its own ? and & stay inside this one
    // value; the token is base64url and needs no encoding.
    q.addQueryItem(u"redirect_to"_s, QString::fromLatin1(QUrl::toPercentEncoding(redirectTo)));
    url.setQuery(q);
    const QString address = url.toString(QUrl::FullyEncoded);
    const QString subject = signup ? u"Confirm your signup"_s : u"Reset your password"_s;
    const QString body = signup ? u"Follow this link to confirm your account:\r\n\r\n%1\r\n"_s.arg(address)
                                : u"Follow this link to reset the password of your account:\r\n\r\n%1\r\n"_s.arg(address);
    // The mailer's result is passed on: empty on success, else the reason.
    co_return co_await m_mailer.send(email, subject, body);
}

QCoro::Task<http::Response> AuthService::signUp(http::Request request) {
    http::Response badBody;
    const auto parsed = bodyObject(request, &badBody);
    if (!parsed) co_return badBody;
    const QJsonObject &body = *parsed;
    const QString email = body.value(u"email").toString().trimmed().toLower();
    const QString password = body.value(u"password").toString();
    const QString redirectTo = allowedRedirect(QUrlQuery(request.url).queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded));
    // Format and length are checked before the rate limit, so malformed requests do not use up a
    // client's sign-up allowance.
    if (!validEmail(email)) co_return authError(400, u"validation_failed"_s, u"Unable to validate email address: invalid format"_s);
    if (password.size() < 6) {
        http::Response r = authError(422, u"weak_password"_s, u"Password should be at least 6 characters."_s);
        // The standard error body is parsed back and extended, giving
        // {"code":422,"error_code":"weak_password","msg":"...","weak_password":{"reasons":["length"]}}.
        QJsonObject o = QJsonDocument::fromJson(r.body).object();
        o.insert(u"weak_password"_s, QJsonObject{{u"reasons"_s, QJsonArray{u"length"_s}}});
        r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
        co_return r;
    }
    if (!m_signUps.allow(clientKey(request))) co_return authError(429, u"over_request_rate_limit"_s, u"Request rate limit reached"_s);

    const db::QueryResult existing = co_await m_pool.run(
        u"select id, email_confirmed_at is not null from auth.users where email = $1"_s, db::params(email));
    if (!existing.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error checking email"_s);
    if (existing.rows() == 1) {
        const QString id = existing.value(0, 0);
        // The boolean column arrives in PostgreSQL's text form, "t" or "f".
        if (existing.value(0, 1) == u"t") {
            if (m_config.autoConfirm) co_return authError(422, u"user_already_exists"_s, u"User already registered"_s);
            // Answer like a fresh sign-up, so the address's owner is not revealed; no identities.
            const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            // The random id and empty identities match nothing stored, and no mail is sent in this
            // branch.
            co_return http::Response::json(200, {{u"id"_s, QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                 {u"aud"_s, u"authenticated"_s}, {u"role"_s, u"authenticated"_s},
                                                 {u"email"_s, email}, {u"phone"_s, u""_s}, {u"confirmation_sent_at"_s, now},
                                                 {u"app_metadata"_s, QJsonObject{{u"provider"_s, u"email"_s}, {u"providers"_s, QJsonArray{u"email"_s}}}},
                                                 {u"user_metadata"_s, QJsonObject{}}, {u"identities"_s, QJsonArray{}},
                                                 {u"created_at"_s, now}, {u"updated_at"_s, now}, {u"is_anonymous"_s, false}});
        }
        // Not confirmed yet: the new password and details replace the old ones, together with
        // the link, so only the newest mail's link confirms and it confirms the newest password.
        // Otherwise whoever registered someone else's address first would hold the account's
        // password once its owner confirms. A sign-up refused for the mail interval changes nothing.
        if (emailThrottled(email))
            co_return authError(429, u"over_email_send_rate_limit"_s,
                                u"For security purposes, you can only request this after %1 seconds."_s.arg(m_config.emailInterval));
        // A sign-up that fails from here on sent nothing, so it does not count against the interval.
        auto unsent = qScopeGuard([this, email] { m_lastMail.remove(email); });
        // The guard captures email by copy and removes the time emailThrottled just stored on
        // every return before dismiss(), including the error returns below.
        const QString hash = co_await hashPassword(password);
        if (hash.isEmpty()) co_return authError(500, u"unexpected_failure"_s, u"Password could not be stored"_s);
        const QString link = randomToken();
        // The email_confirmed_at is null condition makes this a no-op if the address was confirmed
        // in the meantime, and zero rows then report the user as existing. Missing "data" stores
        // {} in place of the earlier metadata.
        const db::QueryResult replaced = co_await m_pool.run(
            u"update auth.users set encrypted_password = $2, raw_user_meta_data = $3::jsonb, updated_at = now(), "
            "confirmation_token = $4, confirmation_sent_at = now() "
            "where id = $1 and email_confirmed_at is null returning id"_s,
            db::params(id, hash, QString::fromUtf8(QJsonDocument(body.value(u"data").toObject()).toJson(QJsonDocument::Compact)),
                       tokenHash(link)));
        if (!replaced.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error updating user"_s);
        if (replaced.rows() != 1) co_return authError(422, u"user_already_exists"_s, u"User already registered"_s);
        const QString sent = co_await mailLink(email, u"signup"_s, link, redirectTo);
        if (!sent.isEmpty()) co_return authError(500, u"unexpected_failure"_s, u"Error sending confirmation email"_s);
        unsent.dismiss();
        auto user = co_await userJson(id);
        co_return http::Response::json(200, user.value_or(QJsonObject{}));
    }

    const QString hash = co_await hashPassword(password);
    if (hash.isEmpty()) co_return authError(500, u"unexpected_failure"_s, u"Password could not be stored"_s);
    const QJsonObject metadata = body.value(u"data").toObject();
    // on conflict do nothing makes a concurrent sign-up for the same address return zero rows,
    // which is answered with 500. $4 is sent as the text "true" or "false" and picks now() or null
    // for email_confirmed_at. The identity insert reads from u, so it adds nothing when the user
    // insert did nothing.
    const db::QueryResult created = co_await m_pool.run(uR"(
        with u as (insert into auth.users (email, encrypted_password, raw_user_meta_data, raw_app_meta_data, email_confirmed_at)
                   values ($1, $2, $3::jsonb, '{"provider":"email","providers":["email"]}', case when $4 then now() end)
                   on conflict (email) do nothing returning id),
             i as (insert into auth.identities (user_id, provider, provider_id, identity_data)
                   select id, 'email', id::text, json_build_object('sub', id::text, 'email', $1::text,
                          'email_verified', false, 'phone_verified', false) from u)
        select id from u)"_s, db::params(email, hash, QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)),
         m_config.autoConfirm ? u"true"_s : u"false"_s));
    if (!created.ok() || created.rows() != 1) co_return authError(500, u"unexpected_failure"_s, u"Database error saving new user"_s);
    const QString id = created.value(0, 0);
    // With auto-confirm the new account signs in at once and the answer is a full session.
    if (m_config.autoConfirm) {
        auto session = co_await issueSession(id, u"password"_s);
        if (!session) co_return authError(500, u"unexpected_failure"_s, u"Session could not be created"_s);
        co_return http::Response::json(200, *session);
    }
    // Called only to record this mail's time, so the next request for the address is spaced; its
    // answer is not used.
    emailThrottled(email);
    const QString sent = co_await sendLink(id, email, u"signup"_s, redirectTo);
    if (!sent.isEmpty()) co_return authError(500, u"unexpected_failure"_s, u"Error sending confirmation email"_s);
    auto user = co_await userJson(id);
    co_return http::Response::json(200, user.value_or(QJsonObject{}));
}

QCoro::Task<http::Response> AuthService::token(http::Request request) {
    // grant_type comes from the query, but the body must still be a JSON object for either grant.
    const QString grant = QUrlQuery(request.url).queryItemValue(u"grant_type"_s);
    http::Response badBody;
    const auto parsed = bodyObject(request, &badBody);
    if (!parsed) co_return badBody;
    const QJsonObject &body = *parsed;
    if (grant == u"password") co_return co_await passwordGrant(request, body);
    if (grant == u"refresh_token") co_return co_await refreshGrant(body);
    co_return authError(400, u"validation_failed"_s, u"unsupported_grant_type"_s);
}

QCoro::Task<http::Response> AuthService::passwordGrant(const http::Request &request, QJsonObject body) {
    // Every attempt counts against the limit before the lookup, whatever its outcome.
    if (!m_signIns.allow(clientKey(request))) co_return authError(429, u"over_request_rate_limit"_s, u"Request rate limit reached"_s);
    const QString email = body.value(u"email").toString().trimmed().toLower();
    const QString password = body.value(u"password").toString();
    const db::QueryResult r = co_await m_pool.run(
        u"select id, coalesce(encrypted_password, ''), email_confirmed_at is not null from auth.users where email = $1"_s, db::params(email));
    if (!r.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error querying schema"_s);
    const bool found = r.rows() == 1;
    // A missing account costs the same hash check as a wrong password.
    static const QString dummy = hashPasswordBlocking(u"corvel-timing-equaliser"_s);
    // Named first: g++ 12 destroys a conditional's temporary twice inside co_await.
    const QString storedHash = found ? r.value(0, 1) : dummy;
    const bool match = co_await verifyPassword(storedHash, password);
    // A missing account and a wrong password get the same answer.
    if (!found || !match) co_return authError(400, u"invalid_credentials"_s, u"Invalid login credentials"_s);
    // Confirmation is checked only after the password matched, so the account's state is revealed
    // only to someone who knows the password.
    if (r.value(0, 2) != u"t") co_return authError(400, u"email_not_confirmed"_s, u"Email not confirmed"_s);
    auto session = co_await issueSession(r.value(0, 0), u"password"_s);
    if (!session) co_return authError(500, u"unexpected_failure"_s, u"Session could not be created"_s);
    co_return http::Response::json(200, *session);
}

QCoro::Task<http::Response> AuthService::refreshGrant(QJsonObject body) {
    const QString refresh = body.value(u"refresh_token").toString();
    if (refresh.isEmpty()) co_return authError(400, u"refresh_token_not_found"_s, u"Invalid Refresh Token: Refresh Token Not Found"_s);
    const QString hash = tokenHash(refresh);
    // Revoke atomically: of two refreshes with one token, exactly one wins.
    const db::QueryResult used = co_await m_pool.run(
        u"update auth.refresh_tokens set revoked = true, updated_at = now() where token = $1 and not revoked returning session_id, user_id"_s, db::params(hash));
    if (!used.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error granting user"_s);
    // Zero rows means the token is unknown or already revoked.
    if (used.rows() != 1) {
        // Its successor was issued moments ago and never used: the client most likely lost that
        // answer (quit or dropped connection mid-refresh). Replace the successor instead of
        // ending the session.
        const db::QueryResult retry = co_await m_pool.run(uR"(
            update auth.refresh_tokens c set revoked = true, updated_at = now()
            from auth.refresh_tokens p
            where p.token = $1 and p.revoked and c.parent = p.token and not c.revoked
              and c.created_at > now() - make_interval(secs => $2::int)
            returning p.session_id, p.user_id)"_s,
            db::params(hash, QString::number(m_config.refreshReuseInterval)));
        // With an interval of 10 s: A was exchanged for B at t=0 and the client sends A again at
        // t=4, so B is revoked and C is issued with parent A. The same A sent at t=30 falls
        // through and ends the session.
        if (retry.ok() && retry.rows() == 1) {
            const QString sessionId = retry.value(0, 0), userId = retry.value(0, 1);
            const QString next = randomToken(24);
            // The new token records the reused token as its parent, so a further retry inside the
            // interval finds it the same way.
            const db::QueryResult stored = co_await m_pool.run(
                u"insert into auth.refresh_tokens (token, session_id, user_id, parent) values ($1, $2::uuid, $3::uuid, $4)"_s,
                db::params(tokenHash(next), sessionId, userId, hash));
            std::optional<QJsonObject> user;
            if (stored.ok()) user = co_await userJson(userId);
            if (user) co_return http::Response::json(200, sessionBody(*user, sessionId, next, u"token_refresh"_s));
        }
        // A revoked token used again means it leaked: end the whole session.
        const db::QueryResult reuse = co_await m_pool.run(
            u"delete from auth.sessions where id = (select session_id from auth.refresh_tokens where token = $1) returning id"_s, db::params(hash));
        // An unknown token matches no session, nothing is deleted, and the answer is not-found.
        if (reuse.ok() && reuse.rows() == 1)
            co_return authError(400, u"refresh_token_already_used"_s, u"Invalid Refresh Token: Already Used"_s);
        co_return authError(400, u"refresh_token_not_found"_s, u"Invalid Refresh Token: Refresh Token Not Found"_s);
    }
    const QString sessionId = used.value(0, 0), userId = used.value(0, 1);
    const QString next = randomToken(24);
    const db::QueryResult stored = co_await m_pool.run(
        u"insert into auth.refresh_tokens (token, session_id, user_id, parent) values ($1, $2::uuid, $3::uuid, $4)"_s, db::params(tokenHash(next), sessionId, userId, hash));
    if (!stored.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error granting user"_s);
    auto user = co_await userJson(userId);
    // The session exists but its user row does not.
    if (!user) co_return authError(400, u"user_not_found"_s, u"User from sub claim in JWT does not exist"_s);
    co_return http::Response::json(200, sessionBody(*user, sessionId, next, u"token_refresh"_s));
}

QCoro::Task<std::pair<std::optional<QJsonObject>, http::Response>> AuthService::sessionClaims(const http::Request &request) {
    const QByteArray bearer = request.header("authorization");
    QString reason;
    // The prefix must be exactly "Bearer " in that case; any other header is treated as no token.
    auto claims = bearer.startsWith("Bearer ") ? verifyJwt(bearer.mid(7).trimmed(), m_config.jwtSecret, &reason) : std::nullopt;
    // Requiring role "authenticated" keeps the oauth_state tokens, signed with the same secret,
    // from passing as access tokens.
    if (!claims || claims->value(u"role").toString() != u"authenticated")
        co_return std::pair{std::nullopt, authError(401, u"no_authorization"_s, u"This endpoint requires a valid Bearer token"_s)};
    // The session must still exist, so after logout its unexpired access tokens are refused.
    const db::QueryResult s = co_await m_pool.run(u"select 1 from auth.sessions where id = $1::uuid and user_id = $2::uuid"_s, db::params(claims->value(u"session_id").toString(), claims->value(u"sub").toString()));
    if (!s.ok() || s.rows() != 1)
        co_return std::pair{std::nullopt, authError(403, u"session_not_found"_s, u"Session from session_id claim in JWT does not exist"_s)};
    // The response half is meaningful only when no claims are returned.
    co_return std::pair{claims, http::Response{}};
}

QCoro::Task<http::Response> AuthService::getUser(http::Request request) {
    auto [claims, refusal] = co_await sessionClaims(request);
    if (!claims) co_return refusal;
    auto user = co_await userJson(claims->value(u"sub").toString());
    if (!user) co_return authError(403, u"user_not_found"_s, u"User from sub claim in JWT does not exist"_s);
    co_return http::Response::json(200, *user);
}

QCoro::Task<http::Response> AuthService::updateUser(http::Request request) {
    auto [claims, refusal] = co_await sessionClaims(request);
    if (!claims) co_return refusal;
    const QString id = claims->value(u"sub").toString();
    http::Response badBody;
    const auto parsed = bodyObject(request, &badBody);
    if (!parsed) co_return badBody;
    const QJsonObject &body = *parsed;
    // A request containing "email" is refused before anything is written.
    if (body.contains(u"email"_s)) co_return authError(422, u"validation_failed"_s, u"Changing the e-mail address is not supported"_s);
    if (body.contains(u"password"_s)) {
        const QString password = body.value(u"password").toString();
        // The same six-character minimum as sign-up; a shorter password changes nothing.
        if (password.size() < 6) co_return authError(422, u"weak_password"_s, u"Password should be at least 6 characters."_s);
        const QString hash = co_await hashPassword(password);
        const db::QueryResult r = co_await m_pool.run(
            u"update auth.users set encrypted_password = $2, updated_at = now() where id = $1::uuid"_s, db::params(id, hash));
        if (!r.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error updating user"_s);
    }
    if (body.value(u"data").isObject()) {
        // || merges top-level keys: {"a":1,"b":2} || {"b":3} gives {"a":1,"b":3}, and a nested
        // object is replaced whole.
        const db::QueryResult r = co_await m_pool.run(
            u"update auth.users set raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = now() where id = $1::uuid"_s, db::params(id, QString::fromUtf8(QJsonDocument(body.value(u"data").toObject()).toJson(QJsonDocument::Compact))));
        if (!r.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error updating user"_s);
    }
    auto user = co_await userJson(id);
    if (!user) co_return authError(403, u"user_not_found"_s, u"User from sub claim in JWT does not exist"_s);
    co_return http::Response::json(200, *user);
}

QCoro::Task<http::Response> AuthService::logout(http::Request request) {
    auto [claims, refusal] = co_await sessionClaims(request);
    if (!claims) co_return refusal;
    const QString scope = QUrlQuery(request.url).queryItemValue(u"scope"_s);
    const QString user = claims->value(u"sub").toString(), session = claims->value(u"session_id").toString();
    QString sql = u"delete from auth.sessions where user_id = $1::uuid and id = $2::uuid"_s;
    // Without a scope only the current session is deleted. The global statement still refers to $2
    // so every variant takes the same two parameters.
    if (scope == u"global") sql = u"delete from auth.sessions where user_id = $1::uuid and $2::uuid is not null"_s;
    else if (scope == u"others") sql = u"delete from auth.sessions where user_id = $1::uuid and id <> $2::uuid"_s;
    const db::QueryResult r = co_await m_pool.run(sql, db::params(user, session));
    if (!r.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error signing out"_s);
    // 204 with an empty body, whichever scope was used.
    co_return http::Response{204, {}, {}, {}};
}

QCoro::Task<http::Response> AuthService::recover(http::Request request) {
    http::Response badBody;
    const auto parsed = bodyObject(request, &badBody);
    if (!parsed) co_return badBody;
    const QJsonObject &body = *parsed;
    const QString email = body.value(u"email").toString().trimmed().toLower();
    if (!validEmail(email)) co_return authError(400, u"validation_failed"_s, u"Unable to validate email address: invalid format"_s);
    const QString redirectTo = allowedRedirect(QUrlQuery(request.url).queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded));
    // The throttle runs before the lookup and records unknown addresses too, so known and unknown
    // addresses are answered alike.
    if (emailThrottled(email))
        co_return authError(429, u"over_email_send_rate_limit"_s,
                            u"For security purposes, you can only request this after %1 seconds."_s.arg(m_config.emailInterval));
    const db::QueryResult r = co_await m_pool.run(u"select id from auth.users where email = $1"_s, db::params(email));
    if (!r.ok()) co_return authError(500, u"unexpected_failure"_s, u"Database error finding user"_s);
    // The answer is the same whether or not the address has an account.
    if (r.rows() == 1) {
        const QString sent = co_await sendLink(r.value(0, 0), email, u"recovery"_s, redirectTo);
        if (!sent.isEmpty()) co_return authError(500, u"unexpected_failure"_s, u"Error sending recovery email"_s);
    }
    // The answer is an empty JSON object, whether or not a mail was sent.
    co_return http::Response::json(200, {});
}

QCoro::Task<http::Response> AuthService::verify(http::Request request) {
    const QUrlQuery q(request.url);
    const QString type = q.queryItemValue(u"type"_s);
    const QString target = allowedRedirect(q.queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded));
    const QString hash = tokenHash(q.queryItemValue(u"token"_s, QUrl::FullyDecoded));
    auto fail = [&](const QString &code, const QString &description) {
        return redirect(target + u'#' + fragment({{u"error"_s, u"access_denied"_s}, {u"error_code"_s, code},
                                                  {u"error_description"_s, description}}));
    };
    QString sql;
    // A matching token is cleared as it is used, so each link works once. coalesce keeps the first
    // confirmation time. A recovery link sent 30 minutes ago passes the 3600-second check; one
    // sent 90 minutes ago does not.
    if (type == u"signup" || type == u"email")
        sql = u"update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()), confirmation_token = null "
              "where confirmation_token = $1 and confirmation_sent_at > now() - make_interval(secs => %1) returning id"_s.arg(kSignupLinkSeconds);
    else if (type == u"recovery" || type == u"magiclink")
        sql = u"update auth.users set recovery_token = null, email_confirmed_at = coalesce(email_confirmed_at, now()) "
              "where recovery_token = $1 and recovery_sent_at > now() - make_interval(secs => %1) returning id"_s.arg(kRecoveryLinkSeconds);
    else
        co_return fail(u"validation_failed"_s, u"Verify requires a verification type"_s);
    const db::QueryResult r = co_await m_pool.run(sql, db::params(hash));
    if (!r.ok()) co_return fail(u"unexpected_failure"_s, u"Database error"_s);
    // An unknown, used or expired token all give the same error.
    if (r.rows() != 1) co_return fail(u"otp_expired"_s, u"Email link is invalid or has expired"_s);
    auto session = co_await issueSession(r.value(0, 0), u"otp"_s);
    if (!session) co_return fail(u"unexpected_failure"_s, u"Session could not be created"_s);
    // The tokens go in the fragment, which the browser does not send to the server when it follows
    // the redirect; "email" is reported back as "signup".
    co_return redirect(target + u'#' +
                       fragment({{u"access_token"_s, session->value(u"access_token").toString()},
                                 {u"expires_at"_s, QString::number(qint64(session->value(u"expires_at").toDouble()))},
                                 {u"expires_in"_s, QString::number(m_config.jwtExpiry)},
                                 {u"refresh_token"_s, session->value(u"refresh_token").toString()},
                                 {u"token_type"_s, u"bearer"_s}, {u"type"_s, type == u"email" ? u"signup"_s : type}}));
}

QCoro::Task<http::Response> AuthService::authorize(http::Request request) {
    const QUrlQuery q(request.url);
    // Only Google is accepted, and only when a client id is configured.
    if (q.queryItemValue(u"provider"_s) != u"google" || m_config.googleClientId.isEmpty())
        co_return authError(400, u"validation_failed"_s, u"Unsupported provider: provider is not enabled"_s);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The round trip's state is signed by us, so the callback can trust where to return.
    const QJsonObject state{{u"redirect_to"_s, allowedRedirect(q.queryItemValue(u"redirect_to"_s, QUrl::FullyDecoded))},
                            {u"provider"_s, u"google"_s}, {u"nonce"_s, randomToken(12)}, {u"exp"_s, now + 600},
                            {u"role"_s, u"oauth_state"_s}};
    QUrl target(m_config.googleAuthorizeUrl);
    // Starting from the configured URL's own query keeps any items it already carries.
    QUrlQuery out(target);
    out.addQueryItem(u"client_id"_s, m_config.googleClientId);
    out.addQueryItem(u"redirect_uri"_s, m_config.externalUrl + u"/auth/v1/callback"_s);
    out.addQueryItem(u"response_type"_s, u"code"_s);
    const QString scopes = q.queryItemValue(u"scopes"_s, QUrl::FullyDecoded);
    // The default scopes are "openid email profile" unless the client asks for others.
    out.addQueryItem(u"scope"_s, QString::fromLatin1(QUrl::toPercentEncoding(scopes.isEmpty() ? u"openid email profile"_s : scopes)));
    out.addQueryItem(u"state"_s, QString::fromLatin1(signJwt(state, m_config.jwtSecret)));
    // Only these three client options are passed on to the provider.
    for (const QString &passed : {u"prompt"_s, u"access_type"_s, u"login_hint"_s})
        if (q.hasQueryItem(passed)) out.addQueryItem(passed, QString::fromLatin1(QUrl::toPercentEncoding(q.queryItemValue(passed, QUrl::FullyDecoded))));
    target.setQuery(out);
    // 302 sends the browser on to the provider's sign-in page.
    http::Response r{302, "text/plain", {}, {}};
    r.headers.append({"Location", target.toEncoded()});
    co_return r;
}

QCoro::Task<http::Response> AuthService::callback(http::Request request) {
    const QUrlQuery q(request.url);
    QString reason;
    const auto state = verifyJwt(q.queryItemValue(u"state"_s).toLatin1(), m_config.jwtSecret, &reason);
    // The return address is taken from the state only once the state is validly signed, unexpired
    // and of the right role. It is checked again through allowedRedirect, and the site URL is used
    // otherwise.
    const QString target = state && state->value(u"role").toString() == u"oauth_state"
                               ? allowedRedirect(state->value(u"redirect_to").toString())
                               : m_config.siteUrl;
    auto fail = [&](const QString &code, const QString &description) {
        return redirect(target + u'#' + fragment({{u"error"_s, code}, {u"error_description"_s, description}}));
    };
    if (!state || state->value(u"role").toString() != u"oauth_state") co_return fail(u"invalid_request"_s, u"OAuth state is invalid or expired"_s);
    // An error reported by the provider is passed on to the site with its own code.
    if (q.hasQueryItem(u"error"_s)) co_return fail(q.queryItemValue(u"error"_s), q.queryItemValue(u"error_description"_s, QUrl::FullyDecoded));

    // Code → provider token → the provider's account.
    QNetworkRequest tokenRequest{QUrl(m_config.googleTokenUrl)};
    tokenRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    tokenRequest.setTransferTimeout(10000);
    QUrlQuery form;
    form.addQueryItem(u"grant_type"_s, u"authorization_code"_s);
    // Values are percent-encoded before they are added, so a + or & in the code or secret survives
    // the form encoding.
    form.addQueryItem(u"code"_s, QString::fromLatin1(QUrl::toPercentEncoding(q.queryItemValue(u"code"_s, QUrl::FullyDecoded))));
    form.addQueryItem(u"redirect_uri"_s, QString::fromLatin1(QUrl::toPercentEncoding(m_config.externalUrl + u"/auth/v1/callback"_s)));
    form.addQueryItem(u"client_id"_s, QString::fromLatin1(QUrl::toPercentEncoding(m_config.googleClientId)));
    form.addQueryItem(u"client_secret"_s, QString::fromLatin1(QUrl::toPercentEncoding(m_config.googleClientSecret)));
    const QByteArray formBody = form.toString(QUrl::FullyEncoded).toLatin1();
    QNetworkReply *tokenReply = co_await m_network.post(tokenRequest, formBody);
    // The body and error are read before deleteLater; a failed or non-JSON reply gives an empty
    // object and the check below refuses it.
    const QJsonObject tokens = QJsonDocument::fromJson(tokenReply->readAll()).object();
    const bool tokenOk = tokenReply->error() == QNetworkReply::NoError;
    tokenReply->deleteLater();
    const QString providerToken = tokens.value(u"access_token").toString();
    if (!tokenOk || providerToken.isEmpty()) co_return fail(u"server_error"_s, u"Unable to exchange external code"_s);

    QNetworkRequest infoRequest{QUrl(m_config.googleUserinfoUrl)};
    infoRequest.setRawHeader("Authorization", "Bearer " + providerToken.toUtf8());
    infoRequest.setTransferTimeout(10000);
    QNetworkReply *infoReply = co_await m_network.get(infoRequest);
    const QJsonObject info = QJsonDocument::fromJson(infoReply->readAll()).object();
    const bool infoOk = infoReply->error() == QNetworkReply::NoError;
    infoReply->deleteLater();
    const QString sub = info.value(u"sub").toString();
    const QString email = info.value(u"email").toString().trimmed().toLower();
    const bool verified = info.value(u"email_verified").toBool();
    // A usable profile needs a sub and a valid address; the address is lower-cased like every
    // other address here.
    if (!infoOk || sub.isEmpty() || !validEmail(email)) co_return fail(u"server_error"_s, u"Error getting user profile from external provider"_s);

    const QJsonObject identity{{u"sub"_s, sub}, {u"email"_s, email}, {u"email_verified"_s, verified},
                               {u"name"_s, info.value(u"name")}, {u"full_name"_s, info.value(u"name")},
                               {u"picture"_s, info.value(u"picture")}, {u"avatar_url"_s, info.value(u"picture")},
                               {u"provider_id"_s, sub}, {u"iss"_s, m_config.googleAuthorizeUrl}};
    const QString identityJson = QString::fromUtf8(QJsonDocument(identity).toJson(QJsonDocument::Compact));
    // The account of this provider identity; else the account of a verified address, linked;
    // else a new, confirmed account.
    QString userId;
    const db::QueryResult known = co_await m_pool.run(
        u"select user_id from auth.identities where provider = 'google' and provider_id = $1"_s, db::params(sub));
    if (!known.ok()) co_return fail(u"server_error"_s, u"Database error finding user"_s);
    if (known.rows() == 1) {
        userId = known.value(0, 0);
    } else {
        const db::QueryResult existing = co_await m_pool.run(u"select id from auth.users where email = $1"_s, db::params(email));
        if (!existing.ok()) co_return fail(u"server_error"_s, u"Database error finding user"_s);
        // Linking to an existing account through an unverified address would let the provider
        // account enter an account whose address it has not proven to own.
        if (existing.rows() == 1 && !verified)
            co_return fail(u"access_denied"_s, u"The address is registered and the provider has not verified it"_s);
        if (existing.rows() == 1) {
            userId = existing.value(0, 0);
        } else {
            // The new account is confirmed and has no password, so the password grant never
            // matches it.
            const db::QueryResult created = co_await m_pool.run(
                u"insert into auth.users (email, raw_user_meta_data, raw_app_meta_data, email_confirmed_at) "
                "values ($1, $2::jsonb, '{\"provider\":\"google\",\"providers\":[\"google\"]}', now()) returning id"_s,
                db::params(email, identityJson));
            if (!created.ok() || created.rows() != 1) co_return fail(u"server_error"_s, u"Database error saving user"_s);
            userId = created.value(0, 0);
        }
        // on conflict do nothing leaves an identity that is already linked in place. The providers
        // list is rebuilt as the distinct union of its entries and "google", so repeated sign-ins
        // add nothing.
        const db::QueryResult linked = co_await m_pool.run(uR"(
            with i as (insert into auth.identities (user_id, provider, provider_id, identity_data)
                       values ($1::uuid, 'google', $2, $3::jsonb) on conflict (provider, provider_id) do nothing)
            update auth.users set raw_app_meta_data = jsonb_set(raw_app_meta_data, '{providers}',
                (select jsonb_agg(distinct p) from (select jsonb_array_elements_text(coalesce(raw_app_meta_data -> 'providers', '[]')) as p
                                                   union select 'google') x))
            where id = $1::uuid)"_s,
            db::params(userId, sub, identityJson));
        if (!linked.ok()) co_return fail(u"server_error"_s, u"Database error saving user"_s);
    }
    // The session method is "oauth", which appears in the access token's amr claim.
    auto session = co_await issueSession(userId, u"oauth"_s);
    if (!session) co_return fail(u"server_error"_s, u"Session could not be created"_s);
    // Besides the session, the fragment carries the provider's own access token as provider_token.
    co_return redirect(target + u'#' +
                       fragment({{u"access_token"_s, session->value(u"access_token").toString()},
                                 {u"expires_at"_s, QString::number(qint64(session->value(u"expires_at").toDouble()))},
                                 {u"expires_in"_s, QString::number(m_config.jwtExpiry)},
                                 {u"provider_token"_s, providerToken},
                                 {u"refresh_token"_s, session->value(u"refresh_token").toString()},
                                 {u"token_type"_s, u"bearer"_s}}));
}

} // namespace corvel::server::auth
