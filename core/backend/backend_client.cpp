/*
 * Talks HTTP to the auth, REST, RPC and storage endpoints and owns the login session. Every
 * request goes through send(), which builds the URL and headers; calls made for a user first get a
 * token from accessToken(), which refreshes a session that is close to expiry. setSession() holds
 * the session in m_session, mirrors it to the KvStore under kSessionKey, and emits
 * authStateChanged with an event name and the session JSON for SessionService. A single-shot timer
 * refreshes the token before it expires, and refresh() lets only one exchange run at a time while
 * later callers wait for its result.
 */
#include "backend/backend_client.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcBackend, "corvel.backend")

namespace corvel::backend {
namespace {

constexpr int kRefreshMarginSeconds = 90; // the timer refreshes this long before the token expires
constexpr int kStaleSeconds = 30;          // a call refreshes first when less than this is left
constexpr int kMinRefreshDelaySeconds = 5; // short-lived tokens must not spin the timer
// Used as a transfer timeout, so a request that moves no data for 20 seconds is aborted.
constexpr int kTimeoutMs = 20000;

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

using NoHeaders = QList<std::pair<QByteArray, QByteArray>>;

// Status 400 with code session_missing, returned without any network call when there is no token.
Reply sessionMissing() {
    Reply r;
    r.status = 400;
    r.error = BackendError{u"Auth session missing!"_s, u"session_missing"_s, 400};
    return r;
}

// Both tokens are required, and a body missing either is not a session. expires_at is used first;
// without it the expiry is now plus expires_in, and expires_in defaults to 3600 seconds.
std::optional<Session> sessionFromAuthBody(const QJsonObject &o) {
    if (o.value(u"access_token").toString().isEmpty() || o.value(u"refresh_token").toString().isEmpty()) return std::nullopt;
    Session s;
    s.accessToken = o.value(u"access_token").toString();
    s.refreshToken = o.value(u"refresh_token").toString();
    s.expiresAt = qint64(o.value(u"expires_at").toDouble());
    if (s.expiresAt == 0) s.expiresAt = QDateTime::currentSecsSinceEpoch() + qint64(o.value(u"expires_in").toDouble(3600));
    s.user = o.value(u"user").toObject();
    return s;
}

} // namespace

// Has the same shape that sessionFromAuthBody reads, so a stored session round-trips through
// fromJson.
QJsonObject Session::toJson() const {
    return {{u"access_token"_s, accessToken}, {u"refresh_token"_s, refreshToken}, {u"expires_at"_s, expiresAt},
            {u"token_type"_s, u"bearer"_s}, {u"user"_s, user}};
}

std::optional<Session> Session::fromJson(const QJsonObject &o) { return sessionFromAuthBody(o); }

BackendClient::BackendClient(support::ClientConfig config, support::KvStore *store, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_store(store) {
    // Single-shot: scheduleRefresh re-arms it after each session change.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
}

// The message is taken from msg, then message, error_description and error, and falls back to
// "HTTP <status>". The code is taken from error_code, then a string code, then a string error. A
// transport failure has status 0 and skips body parsing.
Reply BackendClient::errorReply(const Http &http) {
    Reply r;
    r.status = http.status;
    if (!http.transportError.isEmpty()) {
        // Reads like a browser's network failure, which callers recognise.
        r.error = BackendError{u"Failed to fetch ("_s + http.transportError + u')', u"network_error"_s, 0};
        return r;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(http.body);
    const QJsonObject o = doc.object();
    QString message = o.value(u"msg").toString();
    if (message.isEmpty()) message = o.value(u"message").toString();
    if (message.isEmpty()) message = o.value(u"error_description").toString();
    if (message.isEmpty()) message = o.value(u"error").toString();
    if (message.isEmpty()) message = u"HTTP %1"_s.arg(http.status);
    QString code = o.value(u"error_code").toString();
    if (code.isEmpty() && o.value(u"code").isString()) code = o.value(u"code").toString();
    if (code.isEmpty() && o.value(u"error").isString()) code = o.value(u"error").toString();
    r.error = BackendError{message, code, http.status};
    return r;
}

QCoro::Task<BackendClient::Http> BackendClient::send(QByteArray method, QString path, QByteArray body,
                                                     QList<std::pair<QByteArray, QByteArray>> headers, QString bearer) {
    QUrl url = m_config.backendUrl;
    // Appends the endpoint to the base path without doubling the slash. A query inside path is set
    // separately in strict mode, so its encoding is kept: with base path "/" and path
    // "/auth/v1/token?grant_type=password", the URL path is "/auth/v1/token" and the query is
    // "grant_type=password".
    url.setPath(url.path().chopped(url.path().endsWith(u'/') ? 1 : 0) + path.section(u'?', 0, 0));
    if (path.contains(u'?')) url.setQuery(path.section(u'?', 1), QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    request.setRawHeader("apikey", m_config.publishableKey.toUtf8());
    // Without a user token, the publishable key also serves as the bearer.
    request.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? m_config.publishableKey : bearer).toUtf8());
    request.setRawHeader("X-Client-Info", "corvel/" CORVEL_VERSION);
    // Caller headers are set last, so they override the defaults, as upload does with
    // Content-Type.
    for (const auto &[k, v] : headers) request.setRawHeader(k, v);
    if (!body.isEmpty() && !request.hasRawHeader("Content-Type")) request.setRawHeader("Content-Type", "application/json");
    ++m_requestsSent;
    QNetworkReply *reply = co_await m_network.sendCustomRequest(request, method, body);
    Http http;
    // Status 0 means no HTTP answer arrived, so the reply's error text is kept for errorReply.
    http.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    http.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs()) http.headers.append({pair.first.toLower(), pair.second});
    if (http.status == 0) http.transportError = reply->errorString();
    // The caller owns the reply; deleteLater frees it once control is back in the event loop.
    reply->deleteLater();
    co_return http;
}

// Returns "" when signed out, or when a refresh ended the session or changed the account. Callers
// then send with the publishable key or report session_missing.
QCoro::Task<QString> BackendClient::accessToken() {
    QPointer<BackendClient> self(this);
    if (!m_session) co_return QString();
    // For example, a token expiring in 25 seconds is within the 30-second limit, so it is
    // refreshed first. If the refresh fails but keeps the session, the old token is still
    // returned.
    if (m_session->expiresAt - QDateTime::currentSecsSinceEpoch() <= kStaleSeconds) {
        const QString account = m_session->user.value(u"id").toString();
        co_await refresh();
        // A call made for one account never goes out with another's token.
        if (!self || !m_session || m_session->user.value(u"id").toString() != account) co_return QString();
    }
    // A copy first: g++ 12 moves a member named in co_return, emptying it.
    const QString token = m_session->accessToken;
    co_return token;
}

// Returns whether a new session was stored.
QCoro::Task<bool> BackendClient::refresh() {
    QPointer<BackendClient> self(this);
    if (!m_session) co_return false;
    // One refresh at a time: with rotating tokens a second one would end the session.
    if (m_refreshing) co_return co_await m_refreshWaiters.wait();
    m_refreshing = true;
    // Kept so that, after the await, the code can tell whether the session still belongs to this
    // login.
    const QString token = m_session->refreshToken;
    // Arguments are named first: braced lists inside co_await trip g++ 12.
    const QByteArray body = compact(QJsonObject{{u"refresh_token"_s, token}});
    const Http http = co_await send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, body, NoHeaders(), QString());
    if (!self) co_return false;
    // Cleared before any branch, so a retry or a later caller can start a new exchange.
    m_refreshing = false;
    bool ok = false;
    if (!m_session || m_session->refreshToken != token) {
        // Signed out, or in again, meanwhile: this answer belongs to a login that is gone. (A
        // change of the same login, such as a new password, keeps its refresh token and takes
        // the rotated one below: the server has already revoked the old one.)
        ok = false;
    } else if (http.status == 200) {
        // A 200 answer without both tokens leaves ok false and keeps the session as it was.
        if (auto s = sessionFromAuthBody(QJsonDocument::fromJson(http.body).object())) {
            setSession(s, u"TOKEN_REFRESHED"_s);
            ok = true;
        }
    } else if (http.status >= 400 && http.status < 500) {
        // The refresh token is dead (revoked, reused or the account is gone): signed out.
        qCWarning(lcBackend) << "session refresh refused:" << errorReply(http).error->message;
        setSession(std::nullopt, u"SIGNED_OUT"_s);
    } else {
        // Unreachable backend: keep the session and try again shortly.
        m_refreshTimer.start(std::chrono::seconds(10));
    }
    // Wakes every waiter with the same outcome, including when the answer belonged to a login that
    // is gone.
    m_refreshWaiters.release(ok);
    co_return ok;
}

// Every session change goes through here: store, re-arm the refresh timer, then notify. The store
// write comes before the signal, so listeners see the state the store now holds unless the save
// failed.
void BackendClient::setSession(std::optional<Session> session, const QString &event) {
    m_session = std::move(session);
    // A session that cannot be saved still holds for this run; the next start asks to sign in.
    const bool saved = m_session ? m_store->set(QString::fromLatin1(kSessionKey), m_session->toJson())
                                 : m_store->remove(QString::fromLatin1(kSessionKey));
    if (!saved) qCWarning(lcBackend) << "session could not be saved to" << m_store->path() << "; kept in memory";
    scheduleRefresh();
    Q_EMIT authStateChanged(event, m_session ? m_session->toJson() : QJsonObject());
}

void BackendClient::scheduleRefresh() {
    m_refreshTimer.stop();
    if (!m_session) return;
    // For example, a token expiring in 3600 seconds schedules the refresh at 3510 seconds; one
    // expiring in 60 gives -30, which is raised to 5 seconds.
    const qint64 in = m_session->expiresAt - kRefreshMarginSeconds - QDateTime::currentSecsSinceEpoch();
    m_refreshTimer.start(std::chrono::seconds(std::max<qint64>(in, kMinRefreshDelaySeconds)));
}

QCoro::Task<> BackendClient::start() {
    QPointer<BackendClient> self(this);
    auto stored = Session::fromJson(m_store->get(QString::fromLatin1(kSessionKey)).toObject());
    // An expired stored session is refreshed before it is reported. One that has not expired is
    // reported as it is and left to the timer or to accessToken.
    if (stored && stored->expiresAt <= QDateTime::currentSecsSinceEpoch()) {
        m_session = stored;
        co_await refresh(); // reports TOKEN_REFRESHED or SIGNED_OUT itself
        if (!self) co_return;
        // refresh() may have replaced or cleared the session, so use what it left.
        stored = m_session;
    }
    m_session = stored;
    scheduleRefresh();
    // Emitted on every start, with an empty object when signed out, which ends SessionService's
    // loading.
    Q_EMIT authStateChanged(u"INITIAL_SESSION"_s, m_session ? m_session->toJson() : QJsonObject());
}

// Reads the tokens from a redirect fragment of the form
// "#access_token=…&refresh_token=…&expires_in=…&type=…".
QCoro::Task<bool> BackendClient::takeSessionFromFragment(QString fragment) {
    QPointer<BackendClient> self(this);
    const QUrlQuery q(fragment.startsWith(u'#') ? fragment.mid(1) : fragment);
    if (!q.hasQueryItem(u"access_token"_s) || !q.hasQueryItem(u"refresh_token"_s)) co_return false;
    Session s;
    // FullyDecoded removes the percent-encoding from the tokens.
    s.accessToken = q.queryItemValue(u"access_token"_s, QUrl::FullyDecoded);
    s.refreshToken = q.queryItemValue(u"refresh_token"_s, QUrl::FullyDecoded);
    s.expiresAt = q.queryItemValue(u"expires_at"_s).toLongLong();
    if (s.expiresAt == 0) s.expiresAt = QDateTime::currentSecsSinceEpoch() + q.queryItemValue(u"expires_in"_s).toLongLong();
    // The fragment carries no user: ask for it with the new token before accepting the session.
    const Http http = co_await send("GET", u"/auth/v1/user"_s, QByteArray(), NoHeaders(), s.accessToken);
    // A token the backend rejects is never stored.
    if (!self || http.status != 200) co_return false;
    s.user = QJsonDocument::fromJson(http.body).object();
    // A recovery type makes SessionService set passwordRecovery.
    setSession(s, q.queryItemValue(u"type"_s) == u"recovery" ? u"PASSWORD_RECOVERY"_s : u"SIGNED_IN"_s);
    co_return true;
}

// A 2xx answer with an empty body gives a reply with null data; a body that is not JSON is an
// error even with a 2xx status.
QCoro::Task<Reply> BackendClient::authCall(QByteArray method, QString path, QJsonObject body, QString bearer) {
    const QByteArray payload = body.isEmpty() ? QByteArray() : compact(body);
    const Http http = co_await send(method, path, payload, NoHeaders(), bearer);
    if (http.status < 200 || http.status >= 300) co_return errorReply(http);
    Reply r;
    r.status = http.status;
    const QJsonDocument doc = QJsonDocument::fromJson(http.body);
    if (!http.body.isEmpty() && doc.isNull()) {
        r.error = BackendError{u"Unreadable answer from the backend"_s, u"unexpected_response"_s, http.status};
        co_return r;
    }
    r.data = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    co_return r;
}

QCoro::Task<Reply> BackendClient::signUp(QString email, QString password, QString redirectTo, QJsonObject metadata) {
    QPointer<BackendClient> self(this);
    // redirect_to is percent-encoded, so its own query stays inside this query.
    const QString path = u"/auth/v1/signup?redirect_to="_s + QString::fromLatin1(QUrl::toPercentEncoding(redirectTo));
    const QJsonObject body{{u"email"_s, email}, {u"password"_s, password}, {u"data"_s, metadata}};
    Reply r = co_await authCall("POST", path, body, QString());
    if (self && r.ok())
        if (auto s = sessionFromAuthBody(r.data.toObject())) setSession(s, u"SIGNED_IN"_s);
    co_return r;
}

QCoro::Task<Reply> BackendClient::signInWithPassword(QString email, QString password) {
    QPointer<BackendClient> self(this);
    const QJsonObject body{{u"email"_s, email}, {u"password"_s, password}};
    Reply r = co_await authCall("POST", u"/auth/v1/token?grant_type=password"_s, body, QString());
    if (!self || !r.ok()) co_return r;
    auto s = sessionFromAuthBody(r.data.toObject());
    // A 2xx answer without tokens is turned into an error, so callers never see ok without a
    // stored session.
    if (!s) {
        r.error = BackendError{u"The backend answered without a session"_s, u"unexpected_response"_s, r.status};
        co_return r;
    }
    setSession(s, u"SIGNED_IN"_s);
    co_return r;
}

QString BackendClient::oauthSignInUrl(const QString &provider, const QString &redirectTo,
                                      const QList<std::pair<QString, QString>> &params) const {
    QUrl url = m_config.backendUrl;
    // Replaces the base path, unlike send(), which appends to it.
    url.setPath(u"/auth/v1/authorize"_s);
    QUrlQuery q;
    q.addQueryItem(u"provider"_s, provider);
    q.addQueryItem(u"redirect_to"_s, QString::fromLatin1(QUrl::toPercentEncoding(redirectTo)));
    // Values are added already percent-encoded.
    for (const auto &[k, v] : params) q.addQueryItem(k, QString::fromLatin1(QUrl::toPercentEncoding(v)));
    url.setQuery(q);
    return url.toString(QUrl::FullyEncoded);
}

QCoro::Task<Reply> BackendClient::resetPasswordForEmail(QString email, QString redirectTo) {
    const QJsonObject body{{u"email"_s, email}};
    const QString path = u"/auth/v1/recover?redirect_to="_s + QString::fromLatin1(QUrl::toPercentEncoding(redirectTo));
    co_return co_await authCall("POST", path, body, QString());
}

QCoro::Task<Reply> BackendClient::updatePassword(QString password) {
    QPointer<BackendClient> self(this);
    // accessToken may refresh first; an empty token means signed out, and no request is sent.
    const QString token = co_await accessToken();
    if (!self) co_return Reply{};
    if (token.isEmpty()) co_return sessionMissing();
    const QJsonObject body{{u"password"_s, password}};
    Reply r = co_await authCall("PUT", u"/auth/v1/user"_s, body, token);
    // The new user object replaces the one in the session and keeps its tokens; USER_UPDATED then
    // reaches SessionService.
    if (self && r.ok() && m_session) {
        Session s = *m_session;
        s.user = r.data.toObject();
        setSession(s, u"USER_UPDATED"_s);
    }
    co_return r;
}

QCoro::Task<Reply> BackendClient::getUser() {
    QPointer<BackendClient> self(this);
    const QString token = co_await accessToken();
    if (!self) co_return Reply{};
    if (token.isEmpty()) co_return sessionMissing();
    // Asks the backend for the token's user, which also confirms the session is still valid there.
    co_return co_await authCall("GET", u"/auth/v1/user"_s, QJsonObject(), token);
}

QCoro::Task<Reply> BackendClient::authSettings() {
    // Settings are read with the publishable key as the bearer, even when signed in.
    QString key = m_config.publishableKey;
    co_return co_await authCall("GET", u"/auth/v1/settings"_s, QJsonObject(), std::move(key));
}

QCoro::Task<Reply> BackendClient::signOut() {
    QPointer<BackendClient> self(this);
    // Without a local access token no logout request is sent.
    const QString token = m_session ? m_session->accessToken : QString();
    Reply r;
    if (!token.isEmpty()) r = co_await authCall("POST", u"/auth/v1/logout?scope=local"_s, QJsonObject(), token);
    if (!self) co_return r;
    // Signed out locally whatever the backend said; a session it no longer knows is gone anyway.
    if (!r.ok() && (r.error->code == u"session_not_found" || r.status == 401 || r.status == 403)) r.error.reset();
    // SIGNED_OUT is emitted even when the backend call failed for another reason, and the returned
    // reply still reports that error.
    setSession(std::nullopt, u"SIGNED_OUT"_s);
    co_return r;
}

QCoro::Task<Reply> BackendClient::execute(Query query) {
    QPointer<BackendClient> self(this);
    // With no session the token is empty, and send() uses the publishable key as the bearer.
    const QString token = co_await accessToken();
    if (!self) co_return Reply{};
    // Indexed by Query::Method, so this order has to match that enum.
    static const QByteArray methods[] = {"GET", "HEAD", "POST", "PATCH", "DELETE"};
    const Http http = co_await send(methods[int(query.method())], query.path(), query.body(), query.headers(), token);
    if (http.status < 200 || http.status >= 300) co_return errorReply(http);
    Reply r;
    r.status = http.status;
    for (const auto &[k, v] : http.headers)
        if (k == "content-range" && v.contains('/') && !v.endsWith("/*")) r.count = v.mid(v.indexOf('/') + 1).toLongLong();
    // HEAD answers carry only the count.
    if (query.method() == Query::Method::Head || http.body.isEmpty()) co_return r;
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(http.body, &perr);
    if (doc.isNull()) {
        r.error = BackendError{u"Unreadable answer from the backend: "_s + perr.errorString(), u"unexpected_response"_s, http.status};
        co_return r;
    }
    if (doc.isObject()) {
        r.data = doc.object();
    } else if (query.wantsMaybeSingle()) {
        const QJsonArray rows = doc.array();
        if (rows.size() > 1) {
            r.error = BackendError{u"JSON object requested, multiple (or no) rows returned"_s, u"PGRST116"_s, 406};
            co_return r;
        }
        r.data = rows.isEmpty() ? QJsonValue() : rows.first();
    } else {
        r.data = doc.array();
    }
    co_return r;
}

QCoro::Task<Reply> BackendClient::rpc(QString name, QJsonObject args, QString account) {
    QPointer<BackendClient> self(this);
    const QString token = co_await accessToken();
    if (!self) co_return Reply{};
    // A non-empty account must still be the signed-in id after the token is fetched; otherwise
    // nothing is sent.
    if (!account.isEmpty() && (!m_session || m_session->user.value(u"id").toString() != account)) {
        Reply r;
        r.error = BackendError{u"Another account is signed in now"_s, u"session_changed"_s, 0};
        co_return r;
    }
    const QByteArray body = compact(args);
    const Http http = co_await send("POST", u"/rest/v1/rpc/"_s + name, body, NoHeaders(), token);
    if (http.status < 200 || http.status >= 300) co_return errorReply(http);
    Reply r;
    r.status = http.status;
    if (http.status == 204) co_return r; // a procedure that returns nothing
    QJsonParseError perr;
    // Wrapping the body in brackets lets any JSON value, including a bare number or string, parse
    // as a one-element array.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + http.body + "]", &perr);
    if (http.body.trimmed().isEmpty() || !doc.isArray() || doc.array().size() != 1) {
        // An answer we cannot read is not a success: the caller would act on nothing.
        r.error = BackendError{u"Unreadable answer from the backend (%1)"_s.arg(http.body.isEmpty() ? u"empty"_s : perr.errorString()),
                               u"PGRST000"_s, http.status};
        co_return r;
    }
    r.data = doc.array().first();
    co_return r;
}

QCoro::Task<Reply> BackendClient::upload(QString bucket, QString path, QByteArray bytes, QString contentType) {
    QPointer<BackendClient> self(this);
    const QString token = co_await accessToken();
    if (!self) co_return Reply{};
    QList<std::pair<QByteArray, QByteArray>> headers;
    headers.append(std::pair{QByteArray("Cache-Control"), QByteArray("max-age=3600")});
    // x-upsert set to true overwrites an existing object at the same path.
    headers.append(std::pair{QByteArray("x-upsert"), QByteArray("true")});
    headers.append(std::pair{QByteArray("Content-Type"), contentType.toUtf8()});
    // The bucket is fully encoded, while the path keeps its slashes, so "a b/c.png" becomes
    // "a%20b/c.png".
    const QString key = QString::fromLatin1(QUrl::toPercentEncoding(bucket)) + u'/' +
                        QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    const Http http = co_await send("POST", u"/storage/v1/object/"_s + key, bytes, headers, token);
    if (http.status < 200 || http.status >= 300) co_return errorReply(http);
    Reply r;
    r.status = http.status;
    // fullPath is taken from the storage answer's Key field.
    r.data = QJsonObject{{u"path"_s, path}, {u"fullPath"_s, QJsonDocument::fromJson(http.body).object().value(u"Key")}};
    co_return r;
}

// Built locally without a request; only the path is encoded, and the bucket is used as given.
QString BackendClient::publicUrl(const QString &bucket, const QString &path) const {
    QString base = m_config.backendUrl.toString(QUrl::FullyEncoded);
    if (base.endsWith(u'/')) base.chop(1);
    return base + u"/storage/v1/object/public/"_s + bucket + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

} // namespace corvel::backend
