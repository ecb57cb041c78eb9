/*
 * Tracks who is signed in by following BackendClient's authStateChanged events, loads or creates
 * that user's profile row, and publishes the combined SessionState through the changed signal.
 * start() arms a loading deadline and then starts the client, whose INITIAL_SESSION event normally
 * ends loading. Each signed-in account gets a last_seen heartbeat, which restarts only when the
 * account changes. The async steps check the service still exists and check m_lastLoadedUid or
 * m_recordGeneration, so a late answer does not overwrite newer state.
 */
#include "accounts/accounts_session.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcSession, "corvel.session")

namespace corvel::accounts {

QJsonObject SessionState::toJson() const {
    // A signed-out user and a missing record both serialise as JSON null, not as an empty object,
    // so the page can test them directly.
    return {{u"@type"_s, u"session"_s},
            {u"currentUser"_s, currentUser.isEmpty() ? QJsonValue() : QJsonValue(currentUser)},
            {u"userData"_s, userData ? QJsonValue(userData->toJson()) : QJsonValue()},
            {u"loading"_s, loading},
            {u"passwordRecovery"_s, passwordRecovery}};
}

// The checks run in this order: still loading, signed out, in recovery, nickname missing. Signed
// out redirects to /login and puts the requested path in from. A signed-in user whose record never
// loaded (userData empty) is shown the screen, not sent to profile creation.
AuthDecision requireAuth(const SessionState &state, const QString &path, bool requireProfile) {
    if (state.loading) return {AuthDecision::Wait, {}, {}};
    if (state.currentUser.isEmpty()) return {AuthDecision::Redirect, u"/login"_s, path};
    if (state.passwordRecovery) return {AuthDecision::Redirect, u"/reset-password"_s, {}};
    if (requireProfile && state.userData && state.userData->nickName.isEmpty())
        return {AuthDecision::Redirect, u"/create_profile"_s, {}};
    return {AuthDecision::Show, {}, {}};
}

SessionService::SessionService(backend::BackendClient &client, std::unique_ptr<Ticker> heartbeat,
                               std::chrono::milliseconds loadingLimit, QObject *parent)
    : QObject(parent), m_client(client),
      m_heartbeat(heartbeat ? std::move(heartbeat) : std::make_unique<IntervalTicker>(std::chrono::seconds(30))) {
    m_loadingTimer.setSingleShot(true);
    m_loadingTimer.setInterval(loadingLimit);
    // If no auth event ends loading within loadingLimit, guarded screens stop waiting anyway. The
    // check avoids a second signal when loading has already ended.
    connect(&m_loadingTimer, &QTimer::timeout, this, [this] {
        if (!m_state.loading) return;
        m_state.loading = false;
        Q_EMIT changed();
    });
    // Each event starts its own onAuthState run, so several can be in flight at once.
    connect(&m_client, &backend::BackendClient::authStateChanged, this,
            [this](const QString &event, const QJsonObject &session) { onAuthState(event, session); });
}

void SessionService::start() {
    // The deadline starts before the client, so it also covers the stored-session refresh in
    // BackendClient::start.
    m_loadingTimer.start();
    m_client.start();
}

// Keeps every field of the backend user and adds the names the page reads. A missing or non-string
// full_name or avatar_url becomes "" instead of null.
QJsonObject SessionService::authUserRecord(const QJsonObject &user) {
    QJsonObject record = user;
    const QJsonObject meta = user.value(u"user_metadata").toObject();
    record.insert(u"uid"_s, user.value(u"id"));
    record.insert(u"email"_s, user.value(u"email"));
    record.insert(u"displayName"_s, meta.value(u"full_name").isString() ? meta.value(u"full_name") : QJsonValue(u""_s));
    record.insert(u"photoURL"_s, meta.value(u"avatar_url").isString() ? meta.value(u"avatar_url") : QJsonValue(u""_s));
    return record;
}

QCoro::Task<> SessionService::onAuthState(QString event, QJsonObject session) {
    QPointer<SessionService> self(this);
    // Only sign-out or clearPasswordRecovery clears recovery; other events leave the flag as it
    // is.
    if (event == u"PASSWORD_RECOVERY") m_state.passwordRecovery = true;
    if (event == u"SIGNED_OUT") m_state.passwordRecovery = false;
    const QJsonObject user = session.value(u"user").toObject();
    // No user id means signed out. State is reset, loading ends and the heartbeat stops.
    if (user.value(u"id").toString().isEmpty()) {
        m_lastLoadedUid.clear();
        m_state.currentUser = {};
        m_state.userData.reset();
        m_state.loading = false;
        setHeartbeatFor({});
        Q_EMIT changed();
        co_return;
    }
    m_state.currentUser = authUserRecord(user);
    const QString uid = user.value(u"id").toString();
    // A token refresh or user update for the same account skips the profile read and keeps the
    // current userData.
    if (uid != m_lastLoadedUid) {
        // Set first, so a second event during the read does not start another one.
        m_lastLoadedUid = uid;
        auto record = co_await ensureUserProfile(user);
        // The service may have been destroyed during the await, and touching its members would
        // then be invalid.
        if (!self) co_return;
        if (m_lastLoadedUid != uid) co_return; // signed out or switched meanwhile
        m_state.userData = record;
    }
    m_state.loading = false;
    setHeartbeatFor(uid);
    Q_EMIT changed();
}

void SessionService::setHeartbeatFor(const QString &uid) {
    if (uid == m_heartbeatUid) return; // a token refresh for the same account keeps the rhythm
    m_heartbeatUid = uid;
    m_heartbeat->stop();
    if (uid.isEmpty()) return;
    // Writes presence at once instead of waiting a full interval.
    touchLastSeen(uid);
    // The tick reads m_heartbeatUid each time it fires, not the uid passed now.
    m_heartbeat->start([this] { touchLastSeen(m_heartbeatUid); });
}

void SessionService::reportActivity() {
    if (!m_heartbeatUid.isEmpty()) touchLastSeen(m_heartbeatUid);
}

// Without this, requireAuth keeps redirecting to /reset-password until sign-out.
void SessionService::clearPasswordRecovery() {
    m_state.passwordRecovery = false;
    Q_EMIT changed();
}

QString SessionService::generateFriendshipCode() {
    static const QString alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"_s;
    QString code;
    // The system generator draws from the operating system's secure source.
    for (int i = 0; i < 10; ++i) code += alphabet[int(QRandomGenerator::system()->bounded(quint32(alphabet.size())))];
    return code;
}

QCoro::Task<std::optional<backend::UserRecord>> SessionService::fetchUserByUid(QString uid) {
    auto query = backend::Query::from(u"profiles"_s);
    query.select().eq(u"id"_s, uid).single();
    const backend::Reply r = co_await m_client.execute(query);
    if (!r.ok()) {
        // .single() turns a missing row into code PGRST116, which is logged only as a warning;
        // every other error is logged as critical.
        if (r.error->code == u"PGRST116") qCWarning(lcSession).noquote() << "No user found with uid:" << uid;
        else qCCritical(lcSession).noquote() << "Error fetching user by uid:" << r.error->message;
        co_return std::nullopt;
    }
    co_return backend::mapProfileRow(r.data);
}

// Reads the profile row and returns it if found. Any failed read, not only a missing row, leads to
// inserting a fresh row built from the auth user.
QCoro::Task<std::optional<backend::UserRecord>> SessionService::ensureUserProfile(QJsonObject user) {
    const QString uid = user.value(u"id").toString();
    if (uid.isEmpty()) co_return std::nullopt;
    QPointer<SessionService> self(this);
    auto read = backend::Query::from(u"profiles"_s);
    read.select().eq(u"id"_s, uid).single();
    const backend::Reply existing = co_await m_client.execute(read);
    if (!self) co_return std::nullopt;
    if (existing.ok()) co_return backend::mapProfileRow(existing.data);

    const QJsonObject meta = user.value(u"user_metadata").toObject();
    // Splits full_name on spaces. "Ada Mary Lovelace" gives name "Ada" and surname "Mary
    // Lovelace", and an empty full_name gives two empty strings.
    const QStringList words = meta.value(u"full_name").toString().trimmed().split(u' ', Qt::SkipEmptyParts);
    const QJsonObject row{{u"id"_s, uid},
                          {u"avatar_url"_s, meta.value(u"avatar_url").toString()},
                          {u"nickname"_s, u""_s},
                          {u"name"_s, words.value(0)},
                          {u"surname"_s, words.mid(1).join(u' ')},
                          {u"birthdate"_s, QJsonValue()},
                          {u"email"_s, user.value(u"email").toString()},
                          {u"friendship_code"_s, generateFriendshipCode()},
                          {u"status"_s, u"online"_s}};
    auto insert = backend::Query::from(u"profiles"_s);
    insert.insert(row);
    const backend::Reply created = co_await m_client.execute(insert);
    if (!self) co_return std::nullopt;
    if (!created.ok()) {
        qCCritical(lcSession).noquote() << "Failed to auto-create user document:" << created.error->message;
        co_return std::nullopt;
    }
    qCWarning(lcSession).noquote() << "Missing user document created for" << uid;
    // The record is built from the row that was sent, not read back. createdDate is therefore set
    // to undefined, because the server's timestamp is not known here.
    QJsonObject mapped = row;
    mapped.remove(u"created_at"_s);
    auto record = backend::mapProfileRow(mapped);
    if (record) record->createdDate = QJsonValue(QJsonValue::Undefined);
    co_return record;
}

QCoro::Task<> SessionService::touchLastSeen(QString uid) {
    if (uid.isEmpty()) co_return;
    auto update = backend::Query::from(u"profiles"_s);
    // The timestamp comes from the client's clock, in UTC and ISO format with milliseconds.
    update.update({{u"last_seen"_s, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}}).eq(u"id"_s, uid);
    const backend::Reply r = co_await m_client.execute(update);
    // Failures are only logged at debug level; the next tick or activity report writes again.
    if (!r.ok()) qCDebug(lcSession).noquote() << "last_seen update failed:" << r.error->message;
}

// Local state is cleared even when the backend call fails. BackendClient::signOut also emits
// SIGNED_OUT, which resets the state again through onAuthState.
QCoro::Task<> SessionService::signOut() {
    QPointer<SessionService> self(this);
    const backend::Reply r = co_await m_client.signOut();
    if (!self) co_return;
    if (!r.ok()) qCCritical(lcSession).noquote() << "Sign out error:" << r.error->message;
    m_lastLoadedUid.clear();
    m_state.currentUser = {};
    m_state.userData.reset();
    setHeartbeatFor({});
    Q_EMIT changed();
}

// Asks the backend which user the token belongs to instead of trusting the cached uid, then reads
// that user's profile.
QCoro::Task<std::optional<backend::UserRecord>> SessionService::refreshUserData() {
    QPointer<SessionService> self(this);
    const backend::Reply user = co_await m_client.getUser();
    if (!self || !user.ok()) co_return std::nullopt; // signed out: userData stays as it is
    const QString uid = user.data.toObject().value(u"id").toString();
    // Taken before the read, so a takeOwnRecord or another refresh that lands during the read wins
    // over this one.
    const quint64 records = m_recordGeneration;
    auto record = co_await fetchUserByUid(uid);
    if (!self) co_return std::nullopt;
    // Signed in as someone else meanwhile, or a newer copy arrived (a save): this one is stale.
    if (uid != this->uid() || records != m_recordGeneration) co_return uid == this->uid() ? m_state.userData : std::nullopt;
    m_state.userData = record;
    ++m_recordGeneration;
    Q_EMIT changed();
    co_return record;
}

void SessionService::takeOwnRecord(const backend::UserRecord &record) {
    // When signed out, uid() is "", so an empty userID would otherwise match; hence the first
    // check.
    if (record.userID.isEmpty() || record.userID != uid()) return;
    m_state.userData = record;
    ++m_recordGeneration;
    Q_EMIT changed();
}

QCoro::Task<DeleteAccountResult> SessionService::deleteAccount() {
    QPointer<SessionService> self(this);
    // Without a local session there is nothing to ask the backend about.
    if (!m_client.session()) co_return DeleteAccountResult{false, u"no-user"_s};
    const backend::Reply user = co_await m_client.getUser();
    if (!self) co_return DeleteAccountResult{false, u"unknown"_s};
    if (!user.ok()) co_return DeleteAccountResult{false, u"no-user"_s};
    // The account asked about is the one deleted, even if another signed in meanwhile.
    const QString account = user.data.toObject().value(u"id").toString();
    if (account.isEmpty() || account != uid()) co_return DeleteAccountResult{false, u"no-user"_s};
    // Passing the account makes rpc refuse if the signed-in id changes while the token is being
    // fetched.
    const backend::Reply r = co_await m_client.rpc(u"delete_own_account"_s, QJsonObject(), account);
    if (!self) co_return DeleteAccountResult{false, u"unknown"_s};
    if (!r.ok()) {
        qCCritical(lcSession).noquote() << "Delete account error:" << r.error->message;
        // The reason is the backend's message, or "unknown" when it has none; every session
        // mismatch above is reported as no-user.
        co_return DeleteAccountResult{false, r.error->message.isEmpty() ? u"unknown"_s : r.error->message};
    }
    // The sign-out reply is not checked; BackendClient::signOut ends the local session in any
    // case.
    co_await m_client.signOut();
    co_return DeleteAccountResult{true, {}};
}

} // namespace corvel::accounts
