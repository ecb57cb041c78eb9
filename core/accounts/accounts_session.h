#pragma once

#include "backend/backend_client.h"
#include "backend/backend_records.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace corvel::accounts {

// The rhythm of the presence heartbeat; tests drive a manual one.
class Ticker {
public:
    virtual ~Ticker() = default;
    virtual void start(std::function<void()> tick) = 0;
    virtual void stop() = 0;
};

class IntervalTicker : public Ticker {
public:
    explicit IntervalTicker(std::chrono::milliseconds interval) { m_timer.setInterval(interval); }
    void start(std::function<void()> tick) override {
        QObject::disconnect(&m_timer, nullptr, nullptr, nullptr);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(tick));
        m_timer.start();
    }
    void stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

struct DeleteAccountResult {
    bool ok = false;
    QString reason;
};

// Where a guarded screen goes: wait (still loading), show it, or redirect.
struct AuthDecision {
    enum Action { Wait, Show, Redirect } action = Wait;
    QString to;
    QString from;
};

struct SessionState {
    QJsonObject currentUser; // empty: signed out
    std::optional<backend::UserRecord> userData;
    bool loading = true;
    bool passwordRecovery = false;
    QJsonObject toJson() const;
};

AuthDecision requireAuth(const SessionState &state, const QString &path, bool requireProfile = true);

// The signed-in session and the current user record: follows the backend's authentication
// state, creates a missing profile row, keeps the presence heartbeat, and offers sign-out,
// reload and account deletion.
class SessionService : public QObject {
    Q_OBJECT
public:
    SessionService(backend::BackendClient &client, std::unique_ptr<Ticker> heartbeat = nullptr,
                   std::chrono::milliseconds loadingLimit = std::chrono::seconds(8), QObject *parent = nullptr);

    void start();
    const SessionState &state() const { return m_state; }

    void clearPasswordRecovery();
    QCoro::Task<> signOut();
    QCoro::Task<std::optional<backend::UserRecord>> refreshUserData();
    // A fresh copy of the signed-in user's own record (e.g. returned by a save); another
    // account's record is ignored.
    void takeOwnRecord(const backend::UserRecord &record);
    // The signed-in account's id, or "" when signed out.
    QString uid() const { return m_state.currentUser.value(QStringLiteral("uid")).toString(); }
    QCoro::Task<DeleteAccountResult> deleteAccount();
    QCoro::Task<std::optional<backend::UserRecord>> fetchUserByUid(QString uid);
    QCoro::Task<std::optional<backend::UserRecord>> ensureUserProfile(QJsonObject user);
    QCoro::Task<> touchLastSeen(QString uid);
    // The page reports focus and visibility changes; both write the heartbeat at once.
    void reportActivity();

    static QString generateFriendshipCode();
    static QJsonObject authUserRecord(const QJsonObject &user);

Q_SIGNALS:
    void changed();

private:
    quint64 m_recordGeneration = 0; // counts copies of the own record taken, so a late read cannot undo a newer one
    QCoro::Task<> onAuthState(QString event, QJsonObject session);
    void setHeartbeatFor(const QString &uid);

    backend::BackendClient &m_client;
    std::unique_ptr<Ticker> m_heartbeat;
    QString m_heartbeatUid;
    QTimer m_loadingTimer;
    SessionState m_state;
    QString m_lastLoadedUid;
};

} // namespace corvel::accounts
