#pragma once

#include "auth/auth_mailer.h"
#include "db/db_pool.h"
#include "http/http_server.h"
#include "server_settings.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QNetworkAccessManager>

namespace corvel::server::auth {

// Counts events per key in a sliding window.
class RateLimiter {
public:
    RateLimiter(int limit, std::chrono::seconds window) : m_limit(limit), m_window(window) {}
    bool allow(const QString &key);
    bool allow(const QString &key, qint64 nowMs);
    qsizetype size() const { return m_events.size(); } // addresses remembered

private:
    int m_limit;
    std::chrono::seconds m_window;
    QHash<QString, QList<qint64>> m_events;
    int m_sinceSweep = 0;
};

// The account endpoints under /auth/v1, shaped as the official JS client expects them.
class AuthService {
public:
    AuthService(const ServerConfig &config, db::Pool &pool);

    void registerRoutes(http::HttpServer &server);

private:
    QCoro::Task<http::Response> signUp(http::Request request);
    QCoro::Task<http::Response> token(http::Request request);
    QCoro::Task<http::Response> getUser(http::Request request);
    QCoro::Task<http::Response> updateUser(http::Request request);
    QCoro::Task<http::Response> logout(http::Request request);
    QCoro::Task<http::Response> recover(http::Request request);
    QCoro::Task<http::Response> verify(http::Request request);
    QCoro::Task<http::Response> authorize(http::Request request);
    QCoro::Task<http::Response> callback(http::Request request);

    QCoro::Task<http::Response> passwordGrant(const http::Request &request, QJsonObject body);
    QCoro::Task<http::Response> refreshGrant(QJsonObject body);
    // A new session for the user: the JSON body of a successful sign-in, or an error.
    QCoro::Task<std::optional<QJsonObject>> issueSession(QString userId, QString method);
    QCoro::Task<std::optional<QJsonObject>> userJson(QString userId);
    // The body of a successful sign-in: a signed access token for the session and the user.
    QJsonObject sessionBody(const QJsonObject &user, const QString &sessionId, const QString &refresh,
                            const QString &method) const;
    // A new link of `kind` ("signup" or "recovery") for the user, stored and mailed.
    QCoro::Task<QString> sendLink(QString userId, QString email, QString kind, QString redirectTo);
    // Mails an already stored link.
    QCoro::Task<QString> mailLink(QString email, QString kind, QString link, QString redirectTo);
    // The signed-in user behind the bearer token, or a refusal.
    QCoro::Task<std::pair<std::optional<QJsonObject>, http::Response>> sessionClaims(const http::Request &request);

    QString allowedRedirect(const QString &requested) const;
    bool emailThrottled(const QString &email);

    const ServerConfig &m_config;
    db::Pool &m_pool;
    Mailer m_mailer;
    RateLimiter m_signIns;
    RateLimiter m_signUps;
    QHash<QString, qint64> m_lastMail;
    int m_mailsSinceSweep = 0;
    QNetworkAccessManager m_network;
};

// {"code": status, "error_code": code, "msg": message}
http::Response authError(int status, const QString &code, const QString &message);

} // namespace corvel::server::auth
