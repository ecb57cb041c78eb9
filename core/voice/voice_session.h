#pragma once

#include "backend/backend_client.h"
#include "backend/backend_realtime.h"
#include "relay/relay_client.h"
#include "support/support_kvstore.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvel::voice {

inline constexpr int kDetectionIntervalMs = 50;
inline constexpr qint64 kSpeakingHoldMs = 300;
inline constexpr double kLowestThreshold = 0.0067;
inline constexpr double kHighestThreshold = 0.08;
inline constexpr int kDefaultAggressiveness = 12;
inline constexpr char kVolumesKey[] = "corvel-voice-volumes";
inline constexpr char kVadKey[] = "corvel-vad-settings";

// The level threshold for an aggressiveness (clamped to 0…100).
double thresholdFor(double aggressiveness);
// The level of an analyser's time-domain bytes: the root mean square of (b − 128) / 128.
double levelOf(const QByteArray &samples);

enum class JoinOutcome { Waiting, Joined, Refused, Superseded };

struct VadSettings {
    bool enabled = true;
    double aggressiveness = kDefaultAggressiveness;
};

// What the session asks about another user: their nickname and photo, not found, or the
// question failed (asked again later).
struct ProfileAnswer {
    bool failed = false;
    bool found = false;
    QString nickName, photoURL;
};

// The user's voice session: joining a server's voice channel, the full mesh of peers that
// carries the audio, mute, speaking detection and the gate, per-user volume, the own screen
// published and another's watched, and the occupancy of the watched server's voice channels.
// Signalling goes over the relay; the media (microphone, audio graph, peer connections,
// screen capture) live in a media engine that obeys the ordered commands this session sends
// and reports back through mediaEvent().
class VoiceSession : public QObject {
    Q_OBJECT
public:
    using Command = std::function<void(const QJsonObject &command)>;
    using ProfileLookup = std::function<QCoro::Task<ProfileAnswer>(QString uid)>;
    // Profiles as the backend has them.
    static ProfileLookup lookupOver(backend::BackendClient &client);
    // Follows a channel while a call is in it: `gone` runs (at most once) when the channel is
    // deleted or found missing; the returned function stops following.
    // `gone` gets the text to tell the user.
    using ChannelWatch = std::function<std::function<void()>(QString channelId, std::function<void(QString notice)> gone)>;
    static ChannelWatch channelWatchOver(backend::BackendClient &client, backend::RealtimeClient &realtime);
    void setChannelWatch(ChannelWatch watch) { m_channelWatch = std::move(watch); }
    struct Identity {
        QString userId, nickName;
    };

    VoiceSession(relay::RelayClient &relay, support::KvStore &store, QStringList iceServers,
                 std::function<Identity()> self, ProfileLookup lookup, QObject *parent = nullptr);
    ~VoiceSession() override;

    // The engine that carries the media; none ends a running session (its media went with it).
    void attachEngine(Command engine);
    void detachEngine();
    bool hasEngine() const { return bool(m_engine); }
    void mediaEvent(const QJsonObject &event);

    void joinVoice(const QString &serverId, const QString &channelId, const QString &channelName, const QString &serverName);
    void leaveVoice();
    void toggleMute();
    void watchServerVoice(const QString &serverId); // empty: none
    // Occupancy watches are counted per server, the session's own watch among them: the relay
    // hears "voice:watch" while any watcher remains and "voice:unwatch" when the last one ends,
    // so one watcher's end never silences another's.
    void watchOccupancy(const QString &serverId);
    void unwatchOccupancy(const QString &serverId);
    // The last occupancy the relay reported for a watched server (channel id → occupants).
    QJsonObject occupancyOf(const QString &serverId) const { return m_occupancy.value(serverId); }
    bool knowsOccupancy(const QString &serverId) const { return m_occupancy.contains(serverId); }
    void setVadEnabled(bool enabled);
    void setVadAggressiveness(double value);
    double getUserVolume(const QString &userId) const;
    void setUserVolume(const QString &userId, double volume);
    void startScreenShare();
    void stopScreenShare();
    void toggleSelfPreview();
    void watchScreen(const QString &socketId);
    void stopWatching();
    // Presentation flags the server page and the voice panel share.
    void setFlags(const QJsonObject &flags);

    // Everything the interface draws from.
    QJsonObject state() const;
    const VadSettings &vad() const { return m_vad; }

Q_SIGNALS:
    void changed();
    // A watched server's whole occupancy, as the relay reported it.
    void occupancyChanged(const QString &serverId, const QJsonObject &state);
    // A join waiting for the microphone ended: joined, refused, or replaced by a leave or
    // another join.
    void joinSettled(corvel::voice::JoinOutcome outcome);

private:
    struct Peer {
        QString userId, nickName, photoURL;
        bool muted = false;
    };
    // A connection the engine holds: voice (by socket id), "publish:<viewer>", "view:<sharer>".
    struct Link {
        bool described = false; // its remote description went to the engine
        QJsonArray waiting;     // candidates that came before it, applied right after
    };

    void send(const QJsonObject &command);
    void publish();
    void teardown();
    void finishJoin();
    void registerSignalling();
    void unregisterSignalling();
    void joinRoom();
    void channelGone(quint64 generation, const QString &notice);
    void endWithNotice(const QString &notice);
    void rejoin();

    void openLink(const QString &peerId, const QString &kind, bool offer);
    void closeLink(const QString &peerId);
    void addPeer(const QString &socketId, const QString &userId, const QString &nickName, bool muted, bool offer);
    void removePeer(const QString &socketId);
    void describe(const QString &peerId, const QJsonObject &sdp);
    void addCandidate(const QString &peerId, const QJsonValue &candidate);
    void endViewing();
    void closePublisher(const QString &viewer);
    void onLevels(const QJsonObject &levels);
    void clearDetection();
    QCoro::Task<> lookUpMember(QString socketId, QString userId, QString given);
    QCoro::Task<> lookUpAvatar(QString userId);

    void saveVolumes();
    void saveVad();

    relay::RelayClient &m_relay;
    support::KvStore &m_store;
    QStringList m_iceServers;
    std::function<Identity()> m_self;
    ProfileLookup m_lookup;
    Command m_engine;
    ChannelWatch m_channelWatch;
    std::function<void()> m_stopChannelWatch;
    // A message for the user about the session ending on its own; the count tells a new one
    // from the last.
    QString m_notice;
    int m_notices = 0;

    // The session.
    QJsonObject m_active; // empty: none
    QJsonObject m_pending; // the channel a join waits for the microphone for
    bool m_settling = false; // a joinVoice waits for its outcome
    bool m_connecting = false;
    bool m_muted = false;
    bool m_microphone = false; // the engine holds a microphone for this session
    quint64 m_generation = 0;  // of microphone requests: a late answer to an older one is stopped
    // The relay connection "voice:join" went out on ("" while it waits for one): another
    // connection means the room must be joined again.
    QString m_joinedOn;
    QList<int> m_signalling;
    QHash<QString, Link> m_links;
    QHash<QString, QString> m_peerStates; // the engine's connection state per peer
    QStringList m_order; // peer table order
    QHash<QString, Peer> m_peers;
    QHash<QString, QJsonArray> m_early; // candidates from sockets not in the table yet
    QSet<QString> m_earlyWatchers;      // watch requests from sockets whose offer is still on its way

    // Detection and the gate.
    VadSettings m_vad;
    bool m_gateOpen = false;
    QHash<QString, qint64> m_lastLoud;
    QSet<QString> m_speaking;

    // Volumes by user.
    QJsonObject m_volumes;

    // Screens.
    bool m_sharing = false;
    bool m_capturing = false;
    quint64 m_screenGeneration = 0; // of screen captures: a cancelled one's late answer is not a share
    bool m_selfPreview = true;
    QStringList m_sharers;
    QSet<QString> m_publishers; // viewers we publish to
    QString m_watching;
    bool m_viewing = false;   // a viewing connection exists
    bool m_receiving = false; // its stream arrived

    // Occupancy.
    QString m_watchedServer;
    QHash<QString, int> m_watchCounts;
    QHash<QString, QJsonObject> m_occupancy;
    QJsonObject m_voiceState;
    QJsonObject m_avatars;
    QSet<QString> m_requested;

    QJsonObject m_flags{{QStringLiteral("isDetached"), false},
                        {QStringLiteral("isTheaterExpanded"), true},
                        {QStringLiteral("isDragOverSidebar"), false},
                        {QStringLiteral("showSidebar"), true}};
};

} // namespace corvel::voice
