#pragma once

#include "backend/backend_query.h"
#include "support/support_client_config.h"
#include "support/support_kvstore.h"
#include "support/support_waitlist.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>

#include <optional>

namespace corvel::backend {

// What every backend operation yields: data, or an error with message and code.
struct BackendError {
    QString message;
    QString code;
    int status = 0;
};

struct Reply {
    QJsonValue data;
    std::optional<BackendError> error;
    std::optional<qint64> count;
    int status = 0;
    bool ok() const { return !error; }
};

struct Session {
    QString accessToken;
    QString refreshToken;
    qint64 expiresAt = 0; // seconds since the epoch
    QJsonObject user;

    QJsonObject toJson() const;
    static std::optional<Session> fromJson(const QJsonObject &o);
};

// The one backend client: accounts with a persisted, self-refreshing session; tables,
// procedures and storage over the backend's public protocol.
class BackendClient : public QObject {
    Q_OBJECT
public:
    static constexpr char kSessionKey[] = "corvel-auth";

    BackendClient(support::ClientConfig config, support::KvStore *store, QObject *parent = nullptr);

    // Restores the stored session (refreshing it when due) and reports "INITIAL_SESSION".
    QCoro::Task<> start();
    // Takes a session from a redirect's address fragment (implicit flow); true when one was there.
    QCoro::Task<bool> takeSessionFromFragment(QString fragment);

    QCoro::Task<Reply> signUp(QString email, QString password, QString redirectTo, QJsonObject metadata);
    QCoro::Task<Reply> signInWithPassword(QString email, QString password);
    QString oauthSignInUrl(const QString &provider, const QString &redirectTo, const QList<std::pair<QString, QString>> &params) const;
    QCoro::Task<Reply> resetPasswordForEmail(QString email, QString redirectTo);
    QCoro::Task<Reply> updatePassword(QString password);
    QCoro::Task<Reply> getUser();
    QCoro::Task<Reply> signOut();
    // The auth service's public settings (which external providers are enabled).
    QCoro::Task<Reply> authSettings();

    QCoro::Task<Reply> execute(Query query);
    // Requests sent so far (for measuring how many a piece of work costs).
    quint64 requestsSent() const { return m_requestsSent; }
    // With `account`, the call goes out only while that account is the one signed in.
    QCoro::Task<Reply> rpc(QString name, QJsonObject args = {}, QString account = {});
    QCoro::Task<Reply> upload(QString bucket, QString path, QByteArray bytes, QString contentType);
    QString publicUrl(const QString &bucket, const QString &path) const;

    std::optional<Session> session() const { return m_session; }
    // A valid access token, refreshed first when it is about to expire; the publishable key
    // when signed out. Concurrent callers share one refresh.
    QCoro::Task<QString> accessToken();
    // Refreshes the session now (also what the timer does before expiry); false when signed out.
    QCoro::Task<bool> refreshSession() { return refresh(); }
    const support::ClientConfig &config() const { return m_config; }

Q_SIGNALS:
    // event: INITIAL_SESSION, SIGNED_IN, TOKEN_REFRESHED, USER_UPDATED, SIGNED_OUT, PASSWORD_RECOVERY;
    // session: empty when there is none.
    void authStateChanged(const QString &event, const QJsonObject &session);

private:
    struct Http {
        int status = 0;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QString transportError;
    };
    QCoro::Task<Http> send(QByteArray method, QString path, QByteArray body,
                           QList<std::pair<QByteArray, QByteArray>> headers, QString bearer);
    QCoro::Task<Reply> authCall(QByteArray method, QString path, QJsonObject body, QString bearer);
    QCoro::Task<bool> refresh();
    void setSession(std::optional<Session> session, const QString &event);
    void scheduleRefresh();
    static Reply errorReply(const Http &http);

    support::ClientConfig m_config;
    support::KvStore *m_store;
    QNetworkAccessManager m_network;
    quint64 m_requestsSent = 0;
    std::optional<Session> m_session;
    QTimer m_refreshTimer;
    bool m_refreshing = false;
    support::WaitList<bool> m_refreshWaiters{this};
};

} // namespace corvel::backend
