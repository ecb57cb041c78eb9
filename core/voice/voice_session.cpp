/*
 * Holds one voice call and turns it into commands for a page-side media engine and events on the
 * relay. A join asks the engine for the microphone, and the engine's answer through mediaEvent
 * finishes it. Relay signalling handlers then build a mesh with one link per peer, plus prefixed
 * links for screen sharing. Generation counters tie asynchronous answers to the join or capture
 * that asked for them, so late answers are dropped or stopped. Every change ends in publish(),
 * which emits changed; state() returns the whole picture. Volumes and detection settings live in
 * the key-value store.
 */
#include "voice/voice_session.h"

#include "backend/backend_query.h"
#include "backend/backend_records.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace corvel::voice {
namespace {
Q_LOGGING_CATEGORY(lcVoice, "corvel.voice")

const QString kPublish = u"publish:"_s;
// Link ids for screens: "publish:" plus the viewer's socket for our outgoing share, "view:" plus
// the sharer's socket for one we watch. Voice links use the bare socket id, which is how
// addCandidate tells them apart by the colon.
const QString kView = u"view:"_s;

// Candidates kept per peer until its remote description is set; more are not sensible.
constexpr qsizetype kMaxWaitingCandidates = 64;

// Examples: 3.5 becomes 2.0, -1 becomes 0, and NaN or infinity becomes the neutral 1.0.
double clampVolume(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 2.0) : 1.0; }

// Accepts a stored value either as an object or as JSON text. Anything else, or text that does not
// parse, yields an empty object, so the callers fall back to defaults.
QJsonObject parseJson(const QJsonValue &stored) {
    if (stored.isObject()) return stored.toObject();
    if (!stored.isString()) return {};
    return QJsonDocument::fromJson(stored.toString().toUtf8()).object();
}

} // namespace

// Linear between the lowest and highest threshold. Example: 50 gives the midpoint, and 150 is
// clamped to 100, which gives the highest. A non-finite input uses the default aggressiveness.
double thresholdFor(double aggressiveness) {
    const double a = std::isfinite(aggressiveness) ? std::clamp(aggressiveness, 0.0, 100.0) : kDefaultAggressiveness;
    return kLowestThreshold + a / 100.0 * (kHighestThreshold - kLowestThreshold);
}

// Root mean square of unsigned 8-bit samples centred on 128, mapped to about -1..1. Example: bytes
// {128,128} give 0 and {0,0} give 1.0. An empty buffer gives 0.
double levelOf(const QByteArray &samples) {
    if (samples.isEmpty()) return 0;
    double sum = 0;
    for (const char c : samples) {
        const double v = (double(static_cast<unsigned char>(c)) - 128.0) / 128.0;
        sum += v * v;
    }
    return std::sqrt(sum / double(samples.size()));
}

// The returned lookup keeps a reference to the client, which must outlive it.
VoiceSession::ProfileLookup VoiceSession::lookupOver(backend::BackendClient &client) {
    return [&client](QString uid) -> QCoro::Task<ProfileAnswer> {
        auto q = backend::Query::from(u"profiles"_s);
        q.select(u"nickname, avatar_url"_s).eq(u"id"_s, uid).maybeSingle();
        const backend::Reply r = co_await client.execute(std::move(q));
        // A failed read is reported as failed. A missing row is a success with found false and
        // empty fields.
        if (!r.ok()) co_return ProfileAnswer{true, false, {}, {}};
        const QJsonObject p = r.data.toObject();
        co_return ProfileAnswer{false, !p.isEmpty(), p.value(u"nickname").toString(), p.value(u"avatar_url").toString()};
    };
}

namespace {

// Shared between the subscription callbacks and the stop function. fire calls gone at most once,
// whichever of the delete event or the check read comes first.
struct ChannelWatchState {
    bool stopped = false;
    int handle = 0;
    std::function<void(QString)> gone;
    void fire(const QString &notice) {
        // stopped is set before the call and gone is moved out, so a nested or later fire returns
        // at once.
        if (std::exchange(stopped, true)) return;
        const auto call = std::move(gone);
        call(notice);
    }
};

// Takes everything as parameters: a capturing lambda's captures would go with the callback copy
// that started it while the read is still out.
QCoro::Task<> checkChannel(backend::BackendClient *client, QString channelId, std::weak_ptr<ChannelWatchState> weak) {
    auto q = backend::Query::from(u"channels"_s);
    q.select(u"id"_s).eq(u"id"_s, channelId).maybeSingle();
    const backend::Reply r = co_await client->execute(std::move(q));
    // The state is locked only after the read. A stopped watch, a destroyed state or a failed read
    // do nothing; only a successful read with no row counts as gone.
    const auto w = weak.lock();
    // No row: deleted while the live connection was down, or no longer readable for us.
    if (w && !w->stopped && r.ok() && r.data.toObject().isEmpty()) w->fire(u"Bulunduğun ses kanalı silindi ya da artık erişimin yok."_s);
}

} // namespace

// Each call subscribes to DELETE changes of that one channel row and returns a stop function. The
// client and realtime objects are captured by reference and must outlive every watch.
VoiceSession::ChannelWatch VoiceSession::channelWatchOver(backend::BackendClient &client, backend::RealtimeClient &realtime) {
    return [&client, &realtime](QString channelId, std::function<void(QString)> gone) -> std::function<void()> {
        auto w = std::make_shared<ChannelWatchState>();
        w->gone = std::move(gone);
        // The callbacks hold only this weak reference. The strong one lives in the returned stop
        // function, so once that is dropped the callbacks find nothing.
        const std::weak_ptr<ChannelWatchState> weak = w;
        // Each (re)subscription reads the row too: a deletion while the live connection was
        // down, or before it stood, arrives as no row.
        w->handle = realtime.subscribe(
            backend::voiceChannelTopic(channelId), {{u"DELETE"_s, u"channels"_s, u"id=eq."_s + channelId}},
            [weak](const backend::Change &) {
                if (const auto w = weak.lock()) w->fire(u"Bulunduğun ses kanalı silindi."_s);
            },
            [client = &client, channelId, weak](const QString &status) {
                // Every SUBSCRIBED status, including after a reconnection, starts a read that
                // nothing awaits.
                if (status == u"SUBSCRIBED") checkChannel(client, channelId, weak);
            });
        return [w, &realtime] {
            // Marks the watch stopped first, so a check read still out finds it stopped and does
            // not fire.
            w->stopped = true;
            realtime.remove(w->handle);
        };
    };
}

// Stored volumes that are not numbers are skipped, and the rest are clamped like any newly set
// volume.
VoiceSession::VoiceSession(relay::RelayClient &relay, support::KvStore &store, QStringList iceServers,
                           std::function<Identity()> self, ProfileLookup lookup, QObject *parent)
    : QObject(parent), m_relay(relay), m_store(store), m_iceServers(std::move(iceServers)), m_self(std::move(self)),
      m_lookup(std::move(lookup)) {
    // Stored settings; anything unreadable takes the defaults.
    const QJsonObject volumes = parseJson(m_store.get(QString::fromLatin1(kVolumesKey)));
    for (auto it = volumes.begin(); it != volumes.end(); ++it)
        if (it->isDouble()) m_volumes.insert(it.key(), clampVolume(it->toDouble()));
    const QJsonObject vad = parseJson(m_store.get(QString::fromLatin1(kVadKey)));
    if (vad.value(u"enabled").isBool()) m_vad.enabled = vad.value(u"enabled").toBool();
    if (vad.value(u"aggressiveness").isDouble()) m_vad.aggressiveness = std::clamp(vad.value(u"aggressiveness").toDouble(), 0.0, 100.0);
    // Writes the settings back at once, so the store holds the normalised form, such as a clamped
    // aggressiveness.
    saveVad();

    m_relay.on(u"voice:state"_s, [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        const QString serverId = o.value(u"serverId").toString();
        // Reports for servers nobody watches are dropped.
        if (!m_watchCounts.contains(serverId)) return;
        // Each report is the server's whole occupancy: whoever it leaves out is gone.
        const QJsonObject state = o.value(u"state").toObject();
        m_occupancy.insert(serverId, state);
        Q_EMIT occupancyChanged(serverId, state);
        // Only the server chosen with watchServerVoice also feeds the voice state and the avatar
        // lookups.
        if (serverId != m_watchedServer) return;
        m_voiceState = state;
        for (auto it = m_voiceState.begin(); it != m_voiceState.end(); ++it)
            for (const QJsonValue &v : it->toArray()) {
                const QString uid = v.toObject().value(u"userId").toString();
                // Each user id is looked up once. lookUpAvatar removes a failed one, so the next
                // report asks again.
                if (uid.isEmpty() || m_requested.contains(uid)) continue;
                m_requested.insert(uid);
                lookUpAvatar(uid);
            }
        publish();
    });
    // After every (re)connection: every watch again (a new connection has none), and a call's
    // room joined again (the relay forgot the old connection, and everyone in the room with it).
    m_relay.onConnect([this] {
        for (auto it = m_watchCounts.cbegin(); it != m_watchCounts.cend(); ++it)
            m_relay.emit(u"voice:watch"_s, QJsonArray{QJsonObject{{u"serverId"_s, it.key()}}});
        // An empty m_joinedOn, left when joinRoom found the relay offline, also differs from the
        // new socket id, so the call joins now.
        if (!m_active.isEmpty() && m_joinedOn != m_relay.socketId()) rejoin();
    });
}

// Stops the channel watch, whose callback calls back into this object.
VoiceSession::~VoiceSession() {
    if (auto stop = std::exchange(m_stopChannelWatch, nullptr)) stop();
}

// Commands go to this sink; send() drops them while no engine is attached.
void VoiceSession::attachEngine(Command engine) { m_engine = std::move(engine); }

// Without an engine the call cannot carry media, so an active or pending call is left.
void VoiceSession::detachEngine() {
    m_engine = nullptr;
    if (!m_active.isEmpty() || m_connecting) leaveVoice();
}

void VoiceSession::send(const QJsonObject &command) {
    if (m_engine) m_engine(command);
}

// ---- joining and leaving -------------------------------------------------------------------

void VoiceSession::joinVoice(const QString &serverId, const QString &channelId, const QString &channelName,
                             const QString &serverName) {
    // The same channel already active: nothing. A pending join is not active yet, so asking for it
    // again restarts it.
    if (m_active.value(u"serverId").toString() == serverId && m_active.value(u"channelId").toString() == channelId) return;
    // teardown emits Superseded for a join that is still settling before this one begins.
    if (!m_active.isEmpty() || m_connecting) teardown();
    m_active = {};
    m_flags.insert(u"isDetached"_s, false);
    m_flags.insert(u"isTheaterExpanded"_s, true);
    m_connecting = true;
    m_pending = QJsonObject{{u"serverId"_s, serverId}, {u"channelId"_s, channelId}, {u"channelName"_s, channelName}, {u"serverName"_s, serverName}};
    // The microphone answer carries this number back. teardown increments it, so an answer for an
    // older join is not current.
    const quint64 generation = ++m_generation;
    m_settling = true;
    publish();
    // Without an engine the join fails synchronously through the same path as a refused
    // microphone, so Refused is emitted before joinVoice returns.
    if (!m_engine) {
        mediaEvent(QJsonObject{{u"event"_s, u"microphone"_s}, {u"generation"_s, double(generation)}, {u"ok"_s, false},
                               {u"error"_s, u"no media engine"_s}});
        return;
    }
    send(QJsonObject{{u"op"_s, u"openMicrophone"_s}, {u"generation"_s, double(generation)}});
}

void VoiceSession::finishJoin() {
    m_microphone = true;
    m_gateOpen = true;
    // The signalling handlers are registered before the relay is opened. m_active is set before
    // joinRoom, which reads its ids.
    registerSignalling();
    m_relay.open();
    m_active = std::exchange(m_pending, {});
    m_muted = false;
    m_connecting = false;
    // The watch is optional. Its callback carries this join's generation, so a notice from an
    // earlier call is ignored by channelGone.
    if (m_channelWatch) {
        const quint64 generation = m_generation;
        m_stopChannelWatch = m_channelWatch(m_active.value(u"channelId").toString(),
                                            [this, generation](const QString &notice) { channelGone(generation, notice); });
    }
    joinRoom();
    publish();
    // Cleared before the emit, so a teardown started by a joinSettled receiver does not emit
    // Superseded on top.
    m_settling = false;
    Q_EMIT joinSettled(JoinOutcome::Joined);
}

namespace {

// The relay's answer to a join; a refusal (no access to the channel any more) ends the call.
// Inputs as parameters: the session may be gone when the answer comes.
QCoro::Task<> awaitJoin(QPointer<VoiceSession> session, relay::RelayClient *relay, QJsonArray args, std::function<void(QString)> refused) {
    // Waits up to 15 seconds for the relay's acknowledgement.
    const std::optional<QJsonArray> answer = co_await relay->emitWithAck(u"voice:join"_s, std::move(args), std::chrono::seconds(15));
    if (!session || !answer) co_return; // no answer: the next connection joins again
    // An acknowledgement whose first element holds an error is a refusal.
    if (answer->first().toObject().contains(u"error")) refused(u"Bu ses kanalına artık erişimin yok."_s);
}

} // namespace

// Goes out only on a live connection (a buffered one could be dropped unseen); the next
// connection joins otherwise.
void VoiceSession::joinRoom() {
    // Cleared first, so a call made while offline keeps it empty and the connect handler joins
    // later.
    m_joinedOn.clear();
    if (!m_relay.isConnected()) return;
    const Identity me = m_self();
    // The room id joins the two ids with a colon; for example server s1 and channel c2 give
    // "s1:c2".
    const QJsonArray args{QJsonObject{
        {u"roomId"_s, m_active.value(u"serverId").toString() + u':' + m_active.value(u"channelId").toString()},
        {u"userId"_s, me.userId},
        {u"nickName"_s, me.nickName.isEmpty() ? u"Bilinmeyen"_s : me.nickName}}};
    // Recorded before the acknowledgement, so the refusal callback can tell whether it still
    // concerns this connection.
    m_joinedOn = m_relay.socketId();
    const quint64 generation = m_generation;
    const QString on = m_joinedOn;
    awaitJoin(this, &m_relay, args, [this, generation, on](const QString &notice) {
        // A refusal counts only if no newer join and no newer connection's join happened
        // meanwhile.
        if (generation == m_generation && on == m_joinedOn) endWithNotice(notice);
    });
}

// In again on a new connection, or after the relay let go of us: the others meet us anew.
void VoiceSession::rejoin() {
    // Iterates over a copy, because removePeer takes entries out of m_order.
    for (const QString &socketId : QStringList(m_order)) removePeer(socketId);
    m_early.clear();
    m_earlyWatchers.clear();
    joinRoom();
    // Still offline: nothing more to announce now; the connect handler calls rejoin again.
    if (m_joinedOn.isEmpty()) return publish();
    // The new connection knows nothing of us, so an ongoing share and a mute are announced again.
    if (m_sharing) m_relay.emit(u"screen:start"_s, {});
    if (m_muted) m_relay.emit(u"voice:mute"_s, QJsonArray{QJsonObject{{u"muted"_s, true}}});
    publish();
}

// The call ended without the user leaving: as a leave, and the user is told why.
void VoiceSession::endWithNotice(const QString &notice) {
    // With no active call there is nothing to end; for example a second refusal after the first
    // has no effect.
    if (m_active.isEmpty()) return;
    teardown();
    m_active = {};
    m_notice = notice;
    // Each notice gets a new id in state(), so the same text twice still shows as two notices.
    ++m_notices;
    publish();
}

// A notice from an earlier call, or one arriving after the call ended, is ignored.
void VoiceSession::channelGone(quint64 generation, const QString &notice) {
    if (generation != m_generation || m_active.isEmpty()) return;
    endWithNotice(notice);
}

void VoiceSession::leaveVoice() {
    // Neither in a call nor joining: nothing to leave.
    if (m_active.isEmpty() && !m_connecting) return;
    teardown();
    m_active = {};
    publish();
}

void VoiceSession::teardown() {
    // teardown does not clear m_active; its callers do. This flag decides whether the relay is
    // told of the leave.
    const bool joined = !m_active.isEmpty();
    if (m_sharing || m_capturing) {
        if (m_sharing) m_relay.emit(u"screen:stop"_s, {});
        // Iterates over a copy, because closePublisher removes viewers from the set.
        for (const QString &viewer : QStringList(m_publishers.values())) closePublisher(viewer);
        send({{u"op"_s, u"stopScreen"_s}});
    }
    if (m_viewing) closeLink(kView + m_watching);
    m_viewing = m_receiving = false;
    m_watching.clear();
    clearDetection();
    m_gateOpen = false;
    if (joined) m_relay.emit(u"voice:leave"_s, {});
    for (const QString &socketId : QStringList(m_order)) removePeer(socketId);
    m_early.clear();
    m_earlyWatchers.clear();
    ++m_screenGeneration;
    // A microphone still being asked for is stopped when its answer comes (another generation).
    ++m_generation;
    // The engine is told to close only a microphone that finishJoin marked as open.
    if (m_microphone) send({{u"op"_s, u"closeMicrophone"_s}});
    m_microphone = false;
    unregisterSignalling();
    if (auto stop = std::exchange(m_stopChannelWatch, nullptr)) stop();
    m_connecting = false;
    m_pending = {};
    m_joinedOn.clear();
    // Superseded goes out only for a join that was still settling.
    if (std::exchange(m_settling, false)) Q_EMIT joinSettled(JoinOutcome::Superseded);
    m_muted = m_sharing = m_capturing = false;
    m_selfPreview = true;
    m_sharers.clear();
}

// ---- the peer mesh ---------------------------------------------------------------------------

void VoiceSession::registerSignalling() {
    // Unregistering first keeps a second registration from doubling every handler.
    unregisterSignalling();
    // Each handler id is kept so that unregisterSignalling can remove it.
    auto on = [this](const char16_t *event, relay::RelayClient::Handler h) { m_signalling.append(m_relay.on(QString::fromUtf16(event), std::move(h))); };
    // The list of members already present: for each new one, this side makes the offer. Our own
    // socket and empty ids are skipped.
    on(u"voice:peers", [this](const QJsonArray &args) {
        for (const QJsonValue &v : args.first().toArray()) {
            const QJsonObject p = v.toObject();
            const QString socketId = p.value(u"socketId").toString();
            if (socketId.isEmpty() || socketId == m_relay.socketId()) continue;
            if (p.value(u"sharing").toBool() && !m_sharers.contains(socketId)) m_sharers.append(socketId);
            if (!m_peers.contains(socketId))
                addPeer(socketId, p.value(u"userId").toString(), p.value(u"nickName").toString(), p.value(u"muted").toBool(), true);
        }
        publish();
    });
    on(u"voice:offer", [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        const QString from = o.value(u"from").toString();
        if (from.isEmpty() || !o.value(u"sdp").isObject()) return;
        // The relay passes offers only between members of one room; one per pair.
        if (!m_peers.contains(from)) addPeer(from, o.value(u"userId").toString(), o.value(u"nickName").toString(), false, false);
        describe(from, o.value(u"sdp").toObject());
    });
    on(u"voice:answer", [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        const QString from = o.value(u"from").toString();
        // Answers from members not in the table, or without an SDP object, are ignored.
        if (m_peers.contains(from) && o.value(u"sdp").isObject()) describe(from, o.value(u"sdp").toObject());
    });
    on(u"voice:ice-candidate", [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        // addCandidate handles unknown and early senders itself.
        addCandidate(o.value(u"from").toString(), o.value(u"candidate"));
    });
    on(u"voice:peer-mute", [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        // Mute reports for unknown sockets are ignored.
        auto it = m_peers.find(o.value(u"socketId").toString());
        if (it == m_peers.end()) return;
        it->muted = o.value(u"muted").toBool();
        publish();
    });
    on(u"voice:peer-left", [this](const QJsonArray &args) {
        removePeer(args.first().toObject().value(u"socketId").toString());
        publish();
    });
    on(u"screen:started", [this](const QJsonArray &args) {
        const QString s = args.first().toObject().value(u"socketId").toString();
        if (!s.isEmpty() && !m_sharers.contains(s)) m_sharers.append(s);
        publish();
    });
    on(u"screen:stopped", [this](const QJsonArray &args) {
        const QString s = args.first().toObject().value(u"socketId").toString();
        m_sharers.removeAll(s);
        // A sharer we were watching stopped: our view link closes.
        if (s == m_watching) endViewing();
        publish();
    });
    // The relay let go of this connection's place in the room: after it lost track of us, we
    // join again; without access to the server any more, the call ends.
    on(u"voice:removed", [this](const QJsonArray &args) {
        // A "stale" reason rejoins; any other reason ends the call with a notice.
        if (args.first().toObject().value(u"reason").toString() == u"stale") return rejoin();
        endWithNotice(u"Bu ses kanalına artık erişimin yok."_s);
    });
    on(u"screen:watch-request", [this](const QJsonArray &args) {
        const QString from = args.first().toObject().value(u"from").toString();
        if (!m_sharing || from.isEmpty()) return;
        // A newcomer may ask before its offer arrives; the relay passes requests only within
        // the room, and it is answered once the member is in the table.
        if (!m_peers.contains(from)) {
            // At most 64 early viewers are remembered; later ones are dropped.
            if (m_earlyWatchers.size() < 64) m_earlyWatchers.insert(from);
            return;
        }
        closePublisher(from); // a viewer asking again gets a fresh connection, the old one closed
        m_publishers.insert(from);
        // The publisher link makes the offer to that viewer.
        openLink(kPublish + from, u"publish"_s, true);
    });
    on(u"screen:unwatch-request", [this](const QJsonArray &args) {
        const QString from = args.first().toObject().value(u"from").toString();
        // A viewer that stops asking before it is in the table is also forgotten.
        m_earlyWatchers.remove(from);
        closePublisher(from);
    });
    on(u"screen:answer", [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        const QString from = o.value(u"from").toString();
        // Only viewers we publish to may answer a screen offer.
        if (m_publishers.contains(from) && o.value(u"sdp").isObject()) describe(kPublish + from, o.value(u"sdp").toObject());
    });
    on(u"screen:offer", [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        const QString from = o.value(u"from").toString();
        // Only the sharer being watched may send a screen.
        if (from.isEmpty() || from != m_watching || !o.value(u"sdp").isObject()) return;
        closeLink(kView + from); // a second offer replaces the first connection, closed
        // A fresh view link receives no screen until the engine reports remoteScreen.
        m_viewing = true;
        m_receiving = false;
        openLink(kView + from, u"view"_s, false);
        describe(kView + from, o.value(u"sdp").toObject());
        publish();
    });
    on(u"screen:ice-candidate", [this](const QJsonArray &args) {
        const QJsonObject o = args.first().toObject();
        const QString from = o.value(u"from").toString();
        // Screen candidates go to the view link when they come from the sharer we watch, otherwise
        // to the publisher link for that viewer, if there is one.
        if (m_viewing && from == m_watching) addCandidate(kView + from, o.value(u"candidate"));
        else if (m_publishers.contains(from)) addCandidate(kPublish + from, o.value(u"candidate"));
    });
}

void VoiceSession::unregisterSignalling() {
    // Removes every handler added by registerSignalling.
    for (const int h : std::as_const(m_signalling)) m_relay.off(h);
    m_signalling.clear();
}

void VoiceSession::openLink(const QString &peerId, const QString &kind, bool offer) {
    // Inserting replaces any earlier Link with the same id, which resets its waiting candidates
    // and described flag. offer decides which side creates the offer.
    m_links.insert(peerId, Link{});
    send({{u"op"_s, u"createPeer"_s}, {u"peerId"_s, peerId}, {u"kind"_s, kind}, {u"offer"_s, offer},
          {u"iceServers"_s, QJsonArray::fromStringList(m_iceServers)}});
}

void VoiceSession::closeLink(const QString &peerId) {
    m_peerStates.remove(peerId); // a new connection to the same member starts "new"
    // closePeer goes to the engine only when a link existed.
    if (m_links.remove(peerId)) send({{u"op"_s, u"closePeer"_s}, {u"peerId"_s, peerId}});
}

void VoiceSession::addPeer(const QString &socketId, const QString &userId, const QString &nickName, bool muted, bool offer) {
    // A placeholder nickname and the default avatar stand until the profile lookup answers.
    m_peers.insert(socketId, Peer{userId, nickName.isEmpty() ? u"Bilinmeyen"_s : nickName, u"/defaults/avatars/1.png"_s, muted});
    m_order.append(socketId);
    openLink(socketId, u"voice"_s, offer);
    // Candidates that overtook the offer wait with the connection for its description.
    m_links[socketId].waiting = m_early.take(socketId);
    // The gain comes from the stored volume for that user, 1.0 when none is stored.
    send({{u"op"_s, u"setGain"_s}, {u"peerId"_s, socketId}, {u"gain"_s, getUserVolume(userId)}});
    if (!userId.isEmpty()) lookUpMember(socketId, userId, nickName);
    // A viewer that asked before it was in the table gets its publisher link now, if we are still
    // sharing.
    if (m_earlyWatchers.remove(socketId) && m_sharing) {
        m_publishers.insert(socketId);
        openLink(kPublish + socketId, u"publish"_s, true);
    }
    publish();
}

// An unknown socket only loses its early candidates and any early viewing request.
void VoiceSession::removePeer(const QString &socketId) {
    m_earlyWatchers.remove(socketId);
    if (!m_peers.contains(socketId)) {
        m_early.remove(socketId);
        return;
    }
    closeLink(socketId);
    m_peers.remove(socketId);
    m_order.removeAll(socketId);
    m_lastLoud.remove(socketId);
    m_sharers.removeAll(socketId);
    if (socketId == m_watching) endViewing();
    // A publisher link to this member closes too, if there is one.
    closePublisher(socketId);
}

void VoiceSession::describe(const QString &peerId, const QJsonObject &sdp) {
    // A description for an unknown or closed link is ignored.
    auto it = m_links.find(peerId);
    if (it == m_links.end()) return;
    send({{u"op"_s, u"remoteDescription"_s}, {u"peerId"_s, peerId}, {u"sdp"_s, sdp}});
    // From now on candidates go straight through; the ones that waited are sent in arrival order.
    it->described = true;
    for (const QJsonValue &c : std::exchange(it->waiting, {}))
        send({{u"op"_s, u"addCandidate"_s}, {u"peerId"_s, peerId}, {u"candidate"_s, c}});
}

void VoiceSession::addCandidate(const QString &peerId, const QJsonValue &candidate) {
    // Empty ids and null, undefined or empty-string candidates are dropped.
    if (peerId.isEmpty() || candidate.isNull() || candidate.isUndefined() || (candidate.isString() && candidate.toString().isEmpty())) return;
    auto it = m_links.find(peerId);
    if (it != m_links.end() && it->described) {
        send({{u"op"_s, u"addCandidate"_s}, {u"peerId"_s, peerId}, {u"candidate"_s, candidate}});
        return;
    }
    // Before the description, or from a member whose offer is still on its way.
    if (it == m_links.end() && (m_active.isEmpty() || peerId.contains(u':'))) return;
    QJsonArray &waiting = it != m_links.end() ? it->waiting : m_early[peerId];
    // Past kMaxWaitingCandidates, further candidates are dropped silently.
    if (waiting.size() < kMaxWaitingCandidates) waiting.append(candidate);
}

void VoiceSession::endViewing() {
    closeLink(kView + m_watching);
    m_viewing = m_receiving = false;
    m_watching.clear();
}

void VoiceSession::closePublisher(const QString &viewer) {
    // A link closes only for a viewer still in the publisher set, so calling this twice is
    // harmless.
    if (m_publishers.remove(viewer)) closeLink(kPublish + viewer);
}

// The peer is checked again after the lookup: it may have left, or its socket may now belong to
// another user. A failed lookup leaves the entry as it was.
QCoro::Task<> VoiceSession::lookUpMember(QString socketId, QString userId, QString given) {
    const QPointer<VoiceSession> self(this);
    const ProfileAnswer p = co_await m_lookup(userId);
    if (!self) co_return;
    auto it = m_peers.find(socketId);
    if (p.failed || it == m_peers.end() || it->userId != userId) co_return;
    // Falls back from the profile nickname to the given one, then to the default.
    it->nickName = !p.nickName.isEmpty() ? p.nickName : !given.isEmpty() ? given : u"Bilinmeyen"_s;
    it->photoURL = p.photoURL.isEmpty() ? u"/defaults/avatars/1.png"_s : p.photoURL;
    publish();
}

QCoro::Task<> VoiceSession::lookUpAvatar(QString userId) {
    const QPointer<VoiceSession> self(this);
    const ProfileAnswer p = co_await m_lookup(userId);
    if (!self) co_return;
    // A failed lookup removes the user from m_requested, so the next report asks again.
    if (p.failed) {
        m_requested.remove(userId); // asked again with the next state
        co_return;
    }
    // Only a found profile with a photo is stored. Without a photo, the user stays requested and
    // is not asked again.
    if (p.found && !p.photoURL.isEmpty()) {
        m_avatars.insert(userId, p.photoURL);
        publish();
    }
}

// ---- the microphone, mute, detection and the gate -------------------------------------------

void VoiceSession::mediaEvent(const QJsonObject &e) {
    // Dispatches on the engine's event name; unknown events are ignored.
    const QString event = e.value(u"event").toString();
    if (event == u"microphone") {
        // The generation travels as a JSON double and is read back as an integer.
        const quint64 generation = quint64(e.value(u"generation").toDouble());
        // An answer is current only while joining and for this join's generation.
        const bool current = m_connecting && generation == m_generation;
        if (e.value(u"ok").toBool()) {
            // An answer for a join that was left or replaced meanwhile: its tracks are stopped.
            if (!current) {
                // A stale success is answered by closing that generation's microphone.
                send({{u"op"_s, u"closeMicrophone"_s}, {u"generation"_s, double(generation)}});
                return;
            }
            finishJoin();
            return;
        }
        // A failure for a stale join is ignored.
        if (!current) return;
        qCWarning(lcVoice).noquote() << "getUserMedia error:" << e.value(u"error").toString();
        // A refused microphone undoes the pending join and settles it as Refused.
        m_settling = false;
        m_connecting = false;
        m_pending = {};
        m_active = {};
        publish();
        Q_EMIT joinSettled(JoinOutcome::Refused);
        return;
    }
    if (event == u"levels") return onLevels(e.value(u"levels").toObject());
    if (event == u"localDescription" || event == u"localCandidate") {
        const QString peerId = e.value(u"peerId").toString();
        // Events for a link closed meanwhile are ignored.
        if (!m_links.contains(peerId)) return; // a connection closed meanwhile
        const bool description = event == u"localDescription";
        const QString field = description ? u"sdp"_s : u"candidate"_s;
        QString to = peerId, name;
        // Example: "publish:abc" sends a screen:offer to "abc", and "view:abc" sends a
        // screen:answer. A bare voice id picks voice:offer or voice:answer from the SDP's type.
        if (peerId.startsWith(kPublish)) to = peerId.mid(kPublish.size()), name = description ? u"screen:offer"_s : u"screen:ice-candidate"_s;
        else if (peerId.startsWith(kView)) to = peerId.mid(kView.size()), name = description ? u"screen:answer"_s : u"screen:ice-candidate"_s;
        else {
            const QJsonObject sdp = e.value(u"sdp").toObject();
            name = !description ? u"voice:ice-candidate"_s : sdp.value(u"type") == u"answer"_s ? u"voice:answer"_s : u"voice:offer"_s;
        }
        // Forwarded under the original field name, sdp or candidate.
        m_relay.emit(name, QJsonArray{QJsonObject{{u"to"_s, to}, {field, e.value(field)}}});
        return;
    }
    if (event == u"screenCaptured") {
        // Only the answer to the capture still wanted; a cancelled one the engine stops itself.
        if (!m_capturing || quint64(e.value(u"generation").toDouble()) != m_screenGeneration) return;
        m_capturing = false;
        if (!e.value(u"ok").toBool()) {
            qCWarning(lcVoice).noquote() << "getDisplayMedia error:" << e.value(u"error").toString();
            publish();
            return;
        }
        if (m_active.isEmpty()) { // the session ended while the user chose
            send({{u"op"_s, u"stopScreen"_s}});
            return;
        }
        // The capture succeeded with the call still on: announce the share and show the preview.
        m_sharing = true;
        m_selfPreview = true;
        m_relay.emit(u"screen:start"_s, {});
        publish();
        return;
    }
    // The engine reports that the capture ended on its own; handled like a user stop.
    if (event == u"screenEnded") return stopScreenShare();
    if (event == u"remoteScreen") {
        // Counts only for the view link of the sharer currently watched.
        if (e.value(u"peerId").toString() == kView + m_watching && m_viewing) {
            m_receiving = true;
            publish();
        }
        return;
    }
    if (event == u"peerState") {
        const QString peerId = e.value(u"peerId").toString();
        // Connection states of unknown links are ignored; closeLink removes them, so a new link
        // starts at "new".
        if (m_links.contains(peerId)) {
            m_peerStates.insert(peerId, e.value(u"state").toString());
            publish();
        }
    }
}

void VoiceSession::toggleMute() {
    // Without an open microphone, mute cannot change.
    if (!m_microphone) return;
    m_muted = !m_muted;
    // Both the engine and the relay hear the change, so the others see it too.
    send({{u"op"_s, u"setMuted"_s}, {u"muted"_s, m_muted}});
    m_relay.emit(u"voice:mute"_s, QJsonArray{QJsonObject{{u"muted"_s, m_muted}}});
    publish();
}

void VoiceSession::onLevels(const QJsonObject &levels) {
    if (!m_microphone) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With detection on, the threshold follows aggressiveness; with it off, the lowest threshold
    // applies.
    const double threshold = m_vad.enabled ? thresholdFor(m_vad.aggressiveness) : kLowestThreshold;
    QSet<QString> speaking;
    auto consider = [&](const QString &key, double level, bool eligible) {
        // A key counts as speaking for kSpeakingHoldMs after its last level above the threshold. A
        // never-loud key has a stored time of 0 and so is not speaking. Our own level is ignored
        // while muted.
        if (eligible && level > threshold) m_lastLoud.insert(key, now);
        if (eligible && now - m_lastLoud.value(key, 0) < kSpeakingHoldMs) speaking.insert(key);
    };
    if (levels.contains(u"self")) {
        consider(u"self"_s, levels.value(u"self").toDouble(), !m_muted);
        // With detection on, the gate is open only while we speak; with it off, it is always open.
        // The command goes out only on a change.
        const bool wanted = m_vad.enabled ? speaking.contains(u"self"_s) : true;
        if (wanted != m_gateOpen) {
            m_gateOpen = wanted;
            send({{u"op"_s, u"setGate"_s}, {u"open"_s, wanted}});
        }
    }
    // Only members in the call are considered; other keys in the levels are ignored.
    for (const QString &socketId : std::as_const(m_order))
        if (levels.contains(socketId)) consider(socketId, levels.value(socketId).toDouble(), true);
    // Publishes only when the set of speakers changed.
    if (speaking != m_speaking) {
        m_speaking = speaking;
        publish();
    }
}

void VoiceSession::clearDetection() {
    m_lastLoud.clear();
    m_speaking.clear();
}

void VoiceSession::setVadEnabled(bool enabled) {
    m_vad.enabled = enabled;
    saveVad();
    publish();
}

void VoiceSession::setVadAggressiveness(double value) {
    // A non-finite value keeps the previous aggressiveness.
    m_vad.aggressiveness = std::isfinite(value) ? std::clamp(value, 0.0, 100.0) : m_vad.aggressiveness;
    saveVad();
    publish();
}

void VoiceSession::saveVad() {
    const QJsonObject o{{u"enabled"_s, m_vad.enabled}, {u"aggressiveness"_s, m_vad.aggressiveness}};
    // Stored as compact JSON text, the form parseJson reads back.
    m_store.set(QString::fromLatin1(kVadKey), QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// ---- volumes ----------------------------------------------------------------------------------

double VoiceSession::getUserVolume(const QString &userId) const { return m_volumes.value(userId).toDouble(1.0); }

// An empty id is ignored. The gain goes to every peer of that user, since one user may hold
// several sockets.
void VoiceSession::setUserVolume(const QString &userId, double volume) {
    if (userId.isEmpty()) return;
    const double v = clampVolume(volume);
    m_volumes.insert(userId, v);
    saveVolumes();
    for (auto it = m_peers.cbegin(); it != m_peers.cend(); ++it)
        if (it->userId == userId) send({{u"op"_s, u"setGain"_s}, {u"peerId"_s, it.key()}, {u"gain"_s, v}});
    publish();
}

void VoiceSession::saveVolumes() {
    m_store.set(QString::fromLatin1(kVolumesKey), QString::fromUtf8(QJsonDocument(m_volumes).toJson(QJsonDocument::Compact)));
}

// ---- screens ------------------------------------------------------------------------------------

void VoiceSession::startScreenShare() {
    // Needs an active call, and no share or capture already under way.
    if (m_active.isEmpty() || m_sharing || m_capturing) return;
    m_capturing = true;
    // The generation is incremented before the request, so only this request's answer matches.
    send({{u"op"_s, u"captureScreen"_s}, {u"generation"_s, double(++m_screenGeneration)}});
}

void VoiceSession::stopScreenShare() {
    if (!m_sharing && !m_capturing) return;
    if (m_sharing) m_relay.emit(u"screen:stop"_s, {});
    // Iterates over a copy, because closePublisher changes the set.
    for (const QString &viewer : QStringList(m_publishers.values())) closePublisher(viewer);
    send({{u"op"_s, u"stopScreen"_s}});
    m_sharing = m_capturing = false;
    // A capture still out is ignored when its answer comes.
    ++m_screenGeneration;
    publish();
}

void VoiceSession::toggleSelfPreview() {
    m_selfPreview = !m_selfPreview;
    publish();
}

void VoiceSession::watchScreen(const QString &socketId) {
    // An empty id, the sharer already watched, or no call: nothing.
    if (socketId.isEmpty() || socketId == m_watching || m_active.isEmpty()) return;
    // Watching one sharer at a time: the previous one hears an unwatch.
    if (!m_watching.isEmpty()) stopWatching();
    m_watching = socketId;
    m_receiving = false;
    // The sharer then offers, and the screen:offer handler accepts offers only from m_watching.
    m_relay.emit(u"screen:watch"_s, QJsonArray{QJsonObject{{u"to"_s, socketId}}});
    publish();
}

void VoiceSession::stopWatching() {
    const QString watched = m_watching;
    closeLink(kView + watched);
    m_viewing = m_receiving = false;
    m_watching.clear();
    // The relay hears the unwatch only if someone was being watched.
    if (!watched.isEmpty()) m_relay.emit(u"screen:unwatch"_s, QJsonArray{QJsonObject{{u"to"_s, watched}}});
    publish();
}

// ---- occupancy and flags --------------------------------------------------------------------

void VoiceSession::watchServerVoice(const QString &serverId) {
    // The voice state starts from any occupancy already known for the new server, so it needs no
    // fresh report.
    if (serverId == m_watchedServer) return;
    const QString previous = std::exchange(m_watchedServer, serverId);
    if (!serverId.isEmpty()) watchOccupancy(serverId);
    if (!previous.isEmpty()) unwatchOccupancy(previous);
    m_voiceState = serverId.isEmpty() ? QJsonObject() : occupancyOf(serverId);
    publish();
}

void VoiceSession::watchOccupancy(const QString &serverId) {
    if (serverId.isEmpty()) return;
    // Reference-counted: only the first watcher sends voice:watch. Example: two listeners watching
    // "s" give a count of 2 and one emit.
    if (m_watchCounts[serverId]++ > 0) return;
    m_relay.open();
    // While not connected, the connection handler sends it (a buffered copy would go twice).
    if (m_relay.isConnected()) m_relay.emit(u"voice:watch"_s, QJsonArray{QJsonObject{{u"serverId"_s, serverId}}});
}

void VoiceSession::unwatchOccupancy(const QString &serverId) {
    auto it = m_watchCounts.find(serverId);
    if (it == m_watchCounts.end()) return;
    // The last unwatcher removes the count and the cached occupancy.
    if (--*it > 0) return;
    m_watchCounts.erase(it);
    m_occupancy.remove(serverId);
    // A lost connection took its watches with it.
    if (m_relay.isConnected()) m_relay.emit(u"voice:unwatch"_s, QJsonArray{QJsonObject{{u"serverId"_s, serverId}}});
}

void VoiceSession::setFlags(const QJsonObject &flags) {
    for (auto it = flags.begin(); it != flags.end(); ++it)
        if (m_flags.contains(it.key()) && it->isBool()) m_flags.insert(it.key(), it->toBool());
    publish();
}

void VoiceSession::publish() { Q_EMIT changed(); }

QJsonObject VoiceSession::state() const {
    QJsonArray participants;
    for (const QString &socketId : m_order) {
        // Participants come in join order; a link without a reported state shows "new".
        const Peer &p = m_peers[socketId];
        participants.append(QJsonObject{{u"socketId"_s, socketId}, {u"userId"_s, p.userId}, {u"nickName"_s, p.nickName},
                                        {u"photoURL"_s, p.photoURL}, {u"muted"_s, p.muted},
                                        {u"connection"_s, m_peerStates.value(socketId, u"new"_s)}});
    }
    QJsonObject speaking;
    for (const QString &k : m_speaking) speaking.insert(k, true);
    // active is null outside a call, watchingSocketId is null when watching nobody, and notice
    // stays null until the first one.
    QJsonObject state{{u"active"_s, m_active.isEmpty() ? QJsonValue() : QJsonValue(m_active)},
                      {u"connecting"_s, m_connecting},
                      {u"muted"_s, m_muted},
                      {u"participants"_s, participants},
                      {u"voiceState"_s, m_voiceState},
                      {u"voiceAvatars"_s, m_avatars},
                      {u"speaking"_s, speaking},
                      {u"vad"_s, QJsonObject{{u"enabled"_s, m_vad.enabled}, {u"aggressiveness"_s, m_vad.aggressiveness}}},
                      {u"isScreenSharing"_s, m_sharing},
                      {u"showSelfPreview"_s, m_selfPreview},
                      {u"sharingSocketIds"_s, QJsonArray::fromStringList(m_sharers)},
                      {u"watchingSocketId"_s, m_watching.isEmpty() ? QJsonValue() : QJsonValue(m_watching)},
                      {u"receivingScreen"_s, m_receiving},
                      {u"volumes"_s, m_volumes},
                      {u"notice"_s, m_notices ? QJsonValue(QJsonObject{{u"id"_s, m_notices}, {u"text"_s, m_notice}}) : QJsonValue()}};
    // The flags appear as top-level keys of the state.
    for (auto it = m_flags.begin(); it != m_flags.end(); ++it) state.insert(it.key(), it.value());
    return state;
}

} // namespace corvel::voice
