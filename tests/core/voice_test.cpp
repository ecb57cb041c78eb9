// The voice session in the core: its numbers as tables, its stored settings, and two cores in
// one voice channel of a real corvel-server, each with a stand-in for the page's media engine
// that answers the way a browser does (no media flows here; the browser suite carries media).
#include "bridge/bridge_api.h"
#include "common/signed_in_user.h"
#include "voice/voice_session.h"

#include <QJsonDocument>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace Qt::StringLiterals;
using namespace corvel;
using corvel::test::runTask;
using corvel::test::ServerProcess;
using corvel::test::waitUntil;

TEST(VoiceRules, ThresholdAndLevel) {
    const struct { double aggressiveness, threshold; } thresholds[] = {
        {12, 0.015496}, {0, 0.0067}, {100, 0.08}, {-5, 0.0067}, {150, 0.08}, {50, 0.04335},
    };
    for (const auto &c : thresholds) EXPECT_NEAR(voice::thresholdFor(c.aggressiveness), c.threshold, 1e-9) << c.aggressiveness;
    const struct { QByteArray samples; double level; } levels[] = {
        {QByteArray(512, char(128)), 0.0},
        {QByteArray(512, char(0)), 1.0},
        {QByteArray(512, char(192)), 0.5},
        {QByteArray(), 0.0},
    };
    for (const auto &c : levels) EXPECT_NEAR(voice::levelOf(c.samples), c.level, 1e-9);
    QByteArray alternating;
    for (int i = 0; i < 512; ++i) alternating.append(char(i % 2 ? 160 : 96)); // ±0.25
    EXPECT_NEAR(voice::levelOf(alternating), 0.25, 1e-9);
}

namespace {

// A media engine as the page runs it, minus the media: microphones are granted (or held), offers
// and answers made at once, and every command kept.
struct FakeEngine {
    voice::VoiceSession *session = nullptr;
    QList<QJsonObject> commands;
    bool holdMicrophone = false;
    bool refuseMicrophone = false;
    bool candidateFirst = false; // a local candidate reported before the offer, as browsers may
    bool holdScreen = false;     // a screen picker still open
    bool holdOffers = false;     // voice offers held back, as a page busy with other commands would
    QList<QJsonObject> held;

    void attach(voice::VoiceSession &s) {
        session = &s;
        s.attachEngine([this](const QJsonObject &c) { take(c); });
    }
    void take(const QJsonObject &c) {
        commands.append(c);
        const QString op = c.value(u"op").toString();
        const QString peer = c.value(u"peerId").toString();
        if (op == u"openMicrophone") {
            QJsonObject answer{{u"event"_s, u"microphone"_s}, {u"generation"_s, c.value(u"generation")}, {u"ok"_s, !refuseMicrophone}};
            if (holdMicrophone) held.append(answer);
            else later(answer);
        } else if (op == u"createPeer" && c.value(u"offer").toBool()) {
            if (candidateFirst) later({{u"event"_s, u"localCandidate"_s}, {u"peerId"_s, peer}, {u"candidate"_s, QJsonObject{{u"candidate"_s, u"early"_s}}}});
            const QJsonObject d{{u"event"_s, u"localDescription"_s}, {u"peerId"_s, peer}, {u"sdp"_s, QJsonObject{{u"type"_s, u"offer"_s}, {u"sdp"_s, u"o"_s}}}};
            if (holdOffers && !peer.contains(u':')) held.append(d);
            else later(d);
        } else if (op == u"remoteDescription" && c.value(u"sdp").toObject().value(u"type") == u"offer"_s) {
            later({{u"event"_s, u"localDescription"_s}, {u"peerId"_s, peer}, {u"sdp"_s, QJsonObject{{u"type"_s, u"answer"_s}, {u"sdp"_s, u"a"_s}}}});
        } else if (op == u"captureScreen") {
            const QJsonObject captured{{u"event"_s, u"screenCaptured"_s}, {u"generation"_s, c.value(u"generation")}, {u"ok"_s, true}};
            if (holdScreen) held.append(captured);
            else later(captured);
        }
    }
    void later(QJsonObject event) {
        QTimer::singleShot(0, session, [s = session, event] { s->mediaEvent(event); });
    }
    QStringList ops(const QString &peer = {}) const {
        QStringList out;
        for (const QJsonObject &c : commands)
            if (peer.isEmpty() || c.value(u"peerId").toString() == peer) out.append(c.value(u"op").toString());
        return out;
    }
};

struct Caller : test::SignedInUser {
    using SignedInUser::SignedInUser;
    FakeEngine engine;
    QJsonObject state() const { return core.voice.state(); }
    QStringList participants() const {
        QStringList out;
        for (const QJsonValue &p : state().value(u"participants").toArray()) out.append(p.toObject().value(u"userId").toString());
        return out;
    }
};

class VoiceTest : public test::ServerSuite<VoiceTest> {};

// A public server of `owner` that `others` joined; its voice channel.
std::pair<QString, QString> voiceRoom(Caller &owner, std::initializer_list<Caller *> others) {
    const QString id = runTask(owner.core.servers.createServer({u"Sesli"_s, {}, {}, {}, {}, {}}, owner.uid)).row.value(u"id").toString();
    for (Caller *c : others) EXPECT_TRUE(runTask(c->core.servers.joinServer(id, c->uid)).ok);
    return {id, test::runSql(u"select id from public.channels where server_id = '%1' and type = 'voice'"_s.arg(id))};
}

} // namespace

TEST_F(VoiceTest, VolumesAndDetectionSettingsAreKeptAndClamped) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"store.json"_s);
    relay::RelayClient relay(QUrl(u"http://127.0.0.1:9"_s), []() -> QCoro::Task<QString> { co_return QString(); });
    auto lookup = [](QString) -> QCoro::Task<voice::ProfileAnswer> { co_return voice::ProfileAnswer{}; };
    auto self = [] { return voice::VoiceSession::Identity{}; };
    {
        support::KvStore store(path);
        store.set(QString::fromLatin1(voice::kVolumesKey), u"not json"_s);
        store.set(QString::fromLatin1(voice::kVadKey), u"{\"aggressiveness\": 40}"_s);
        voice::VoiceSession session(relay, store, {}, self, lookup);
        EXPECT_EQ(session.getUserVolume(u"u"_s), 1.0) << "an unreadable store gives every user 1";
        EXPECT_TRUE(session.vad().enabled) << "a missing field takes its default";
        EXPECT_EQ(session.vad().aggressiveness, 40);
        const struct { const char *user; double set, kept; } cases[] = {{"a", 0, 0}, {"b", 2, 2}, {"c", -1, 0}, {"d", 3, 2}, {"e", 0.5, 0.5}};
        for (const auto &c : cases) session.setUserVolume(QString::fromLatin1(c.user), c.set);
        session.setVadAggressiveness(250);
        EXPECT_EQ(session.vad().aggressiveness, 100);
    }
    support::KvStore store(path);
    voice::VoiceSession again(relay, store, {}, self, lookup);
    const struct { const char *user; double kept; } kept[] = {{"a", 0}, {"b", 2}, {"c", 0}, {"d", 2}, {"e", 0.5}, {"f", 1}};
    for (const auto &c : kept) EXPECT_EQ(again.getUserVolume(QString::fromLatin1(c.user)), c.kept) << c.user;
    EXPECT_EQ(again.vad().aggressiveness, 100);
}

// Two cores meet in one channel: only the newcomer offers, candidates that overtake the offer
// wait for it, mute and leaving reach the other side.
TEST_F(VoiceTest, TwoCoresMeetInOneChannel) {
    Caller a(*server, u"ayla"_s), b(*server, u"baran"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b});
    a.engine.attach(a.core.voice);
    b.engine.attach(b.core.voice);
    b.engine.candidateFirst = true;

    a.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    // a is in the room (not only joining over a relay connection still coming up) before b comes.
    a.core.voice.watchServerVoice(serverId);
    ASSERT_TRUE(waitUntil([&] { return a.state().value(u"voiceState").toObject().value(channel).toArray().size() == 1; }));
    b.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    ASSERT_TRUE(waitUntil([&] { return a.participants() == QStringList{b.uid} && b.participants() == QStringList{a.uid}; }, 10000));
    const QString aPeer = b.state().value(u"participants").toArray().first().toObject().value(u"socketId").toString();
    const QString bPeer = a.state().value(u"participants").toArray().first().toObject().value(u"socketId").toString();
    EXPECT_EQ(b.engine.ops(aPeer).first(), u"createPeer"_s);
    // The newcomer offered; the one already there answered, the early candidate right after the offer.
    ASSERT_TRUE(waitUntil([&] { return b.engine.ops(aPeer).contains(u"remoteDescription"_s); }));
    EXPECT_EQ(a.engine.ops(bPeer), (QStringList{u"createPeer"_s, u"setGain"_s, u"remoteDescription"_s, u"addCandidate"_s}));
    for (const QJsonObject &c : a.engine.commands)
        if (c.value(u"op") == u"createPeer"_s) {
            EXPECT_FALSE(c.value(u"offer").toBool()) << "only the newcomer offers";
        }

    a.core.voice.toggleMute();
    ASSERT_TRUE(waitUntil([&] { return b.state().value(u"participants").toArray().first().toObject().value(u"muted").toBool(); }));
    EXPECT_EQ(a.engine.ops().filter(u"setMuted"_s).size(), 1);

    a.core.voice.leaveVoice();
    ASSERT_TRUE(waitUntil([&] { return b.participants().isEmpty(); }));
    EXPECT_TRUE(a.state().value(u"active").isNull());
    EXPECT_TRUE(a.engine.ops().contains(u"closeMicrophone"_s));
    EXPECT_EQ(a.engine.ops(bPeer).last(), u"closePeer"_s);
    b.core.voice.leaveVoice();
}

// Leaving while the microphone is being asked for: the late microphone is stopped and the
// channel is never joined.
TEST_F(VoiceTest, LeavingDuringTheMicrophoneWait) {
    Caller a(*server, u"cem"_s), b(*server, u"defne"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b});
    a.engine.attach(a.core.voice);
    b.engine.attach(b.core.voice);
    a.engine.holdMicrophone = true;
    a.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    EXPECT_TRUE(a.state().value(u"connecting").toBool());
    a.core.voice.leaveVoice();
    EXPECT_FALSE(a.state().value(u"connecting").toBool());
    a.core.voice.mediaEvent(a.engine.held.takeFirst());
    const QJsonObject stop = a.engine.commands.last();
    EXPECT_EQ(stop.value(u"op").toString(), u"closeMicrophone"_s);
    EXPECT_TRUE(a.state().value(u"active").isNull());

    // b joins and finds nobody: a never went in.
    b.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    ASSERT_TRUE(waitUntil([&] { return b.state().value(u"active").isObject(); }));
    b.core.voice.watchServerVoice(serverId);
    ASSERT_TRUE(waitUntil([&] { return b.state().value(u"voiceState").toObject().value(channel).toArray().size() == 1; }));
    EXPECT_TRUE(b.participants().isEmpty());

    // A refused microphone: no session, and the bridge says why.
    a.engine.holdMicrophone = false;
    a.engine.refuseMicrophone = true;
    bridge::Dispatcher dispatcher(bridge::Schema::builtin());
    bridge::registerCoreApi(dispatcher, a.core.services());
    QObject page;
    QJsonObject answer;
    dispatcher.receive(QJsonDocument(QJsonObject{{u"@type"_s, u"joinVoice"_s}, {u"@extra"_s, 1}, {u"serverId"_s, serverId}, {u"channelId"_s, channel},
                                                 {u"channelName"_s, u"General"_s}, {u"serverName"_s, u"Sesli"_s}}).toJson(), &page,
                       [&](const QByteArray &m) { answer = QJsonDocument::fromJson(m).object(); });
    ASSERT_TRUE(waitUntil([&] { return !answer.isEmpty(); }));
    EXPECT_EQ(answer.value(u"message").toString(), u"Mikrofona erişilemedi. Tarayıcı iznini kontrol et."_s);
    EXPECT_TRUE(a.state().value(u"active").isNull());
    b.core.voice.leaveVoice();
}

namespace {
QString socketOf(const Caller &viewer, const QString &uid) {
    for (const QJsonValue &p : viewer.state().value(u"participants").toArray())
        if (p.toObject().value(u"userId").toString() == uid) return p.toObject().value(u"socketId").toString();
    return {};
}
} // namespace

// A new relay connection mid-call: the room is joined again and the others meet the member anew.
TEST_F(VoiceTest, ANewRelayConnectionJoinsTheRoomAgain) {
    Caller a(*server, u"emre"_s), b(*server, u"filiz"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b});
    a.engine.attach(a.core.voice);
    b.engine.attach(b.core.voice);
    for (Caller *c : {&a, &b}) {
        c->core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
        ASSERT_TRUE(waitUntil([&] { return c->state().value(u"active").isObject(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return !socketOf(b, a.uid).isEmpty() && !socketOf(a, b.uid).isEmpty(); }, 10000));
    const QString before = socketOf(b, a.uid);
    a.core.relay.reconnect();
    ASSERT_TRUE(waitUntil([&] { const QString now = socketOf(b, a.uid); return !now.isEmpty() && now != before; }, 15000))
        << "b meets a's new connection";
    ASSERT_TRUE(waitUntil([&] { return b.participants() == QStringList{a.uid} && a.participants() == QStringList{b.uid}; }, 10000));
    EXPECT_TRUE(a.state().value(u"active").isObject());
    // The old connection's peer was closed on both sides.
    EXPECT_EQ(b.engine.ops(before).last(), u"closePeer"_s);
    for (Caller *c : {&a, &b}) c->core.voice.leaveVoice();
}

// Watching one sharer then another lets go of the first before asking the second; a sharer who
// leaves ends the watching.
TEST_F(VoiceTest, WatchingScreens) {
    Caller a(*server, u"gaye"_s), b(*server, u"hakan"_s), c(*server, u"irem"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b, &c});
    for (Caller *x : {&a, &b, &c}) {
        x->engine.attach(x->core.voice);
        x->core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
        ASSERT_TRUE(waitUntil([&] { return x->state().value(u"active").isObject(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return c.participants().size() == 2 && a.participants().size() == 2 && b.participants().size() == 2; }, 10000));
    a.core.voice.startScreenShare();
    b.core.voice.startScreenShare();
    ASSERT_TRUE(waitUntil([&] { return c.state().value(u"sharingSocketIds").toArray().size() == 2; }));
    const QString cOnA = socketOf(a, c.uid), cOnB = socketOf(b, c.uid);
    const QString aSocket = socketOf(c, a.uid), bSocket = socketOf(c, b.uid);

    c.core.voice.watchScreen(aSocket);
    ASSERT_TRUE(waitUntil([&] { return c.engine.ops(u"view:"_s + aSocket).contains(u"remoteDescription"_s); }));
    ASSERT_TRUE(waitUntil([&] { return a.engine.ops(u"publish:"_s + cOnA).contains(u"remoteDescription"_s); })) << "a got c's answer";
    c.core.voice.watchScreen(bSocket);
    ASSERT_TRUE(waitUntil([&] { return a.engine.ops(u"publish:"_s + cOnA).endsWith(u"closePeer"_s); })) << "a let go of c first";
    ASSERT_TRUE(waitUntil([&] { return c.engine.ops(u"view:"_s + bSocket).contains(u"remoteDescription"_s); }));
    EXPECT_EQ(c.engine.ops(u"view:"_s + aSocket).last(), u"closePeer"_s);
    EXPECT_EQ(c.state().value(u"watchingSocketId").toString(), bSocket);

    // A screen offer from a member who is not being watched is not taken.
    const qsizetype before = c.engine.commands.size();
    a.core.relay.emit(u"screen:offer"_s, QJsonArray{QJsonObject{{u"to"_s, socketOf(a, c.uid)}, {u"sdp"_s, QJsonObject{{u"type"_s, u"offer"_s}, {u"sdp"_s, u"x"_s}}}}});
    b.core.voice.leaveVoice();
    ASSERT_TRUE(waitUntil([&] { return c.state().value(u"watchingSocketId").isNull(); })) << "the sharer left";
    EXPECT_EQ(c.engine.ops(u"view:"_s + bSocket).last(), u"closePeer"_s);
    for (qsizetype i = before; i < c.engine.commands.size(); ++i)
        EXPECT_NE(c.engine.commands[i].value(u"peerId").toString(), u"view:"_s + aSocket) << "no connection for an unasked screen";
    EXPECT_EQ(c.state().value(u"sharingSocketIds").toArray(), QJsonArray{aSocket});
    Q_UNUSED(cOnB)
    for (Caller *x : {&a, &c}) x->core.voice.leaveVoice();
}

// The channel of a call deleted by its owner: everyone in it is out, the room is empty and the
// user is told; a deletion while the live connection was down is found when it comes back.
TEST_F(VoiceTest, ADeletedChannelEndsTheCall) {
    Caller a(*server, u"gizem"_s), b(*server, u"hakan"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b});
    a.engine.attach(a.core.voice);
    b.engine.attach(b.core.voice);
    for (Caller *c : {&a, &b}) {
        c->core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
        ASSERT_TRUE(waitUntil([&] { return c->state().value(u"active").isObject(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return b.participants() == QStringList{a.uid}; }, 10000));
    // b's live connection is down while the channel goes.
    ASSERT_TRUE(waitUntil([&] { return b.core.realtime.isConnected(); }));
    b.core.realtime.dropConnection(true);
    ASSERT_TRUE(runTask(a.core.client.rpc(u"delete_server_channel"_s, QJsonObject{{u"_channel_id"_s, channel}})).ok());
    ASSERT_TRUE(waitUntil([&] { return a.state().value(u"active").isNull(); }, 10000)) << "the live deletion ends a's call";
    EXPECT_EQ(a.state().value(u"notice").toObject().value(u"text").toString(), u"Bulunduğun ses kanalı silindi."_s);
    EXPECT_TRUE(a.engine.ops().contains(u"closeMicrophone"_s));
    // b usually hears only once the connection is back; it may also hear at once, from the read
    // its channel subscription makes when it stands, if that read was still out as the row went.
    b.core.realtime.releaseConnection();
    ASSERT_TRUE(waitUntil([&] { return b.state().value(u"active").isNull(); }, 15000)) << "b finds the channel missing on return";
    EXPECT_EQ(b.state().value(u"notice").toObject().value(u"id").toInt(), 1);
    a.core.voice.watchServerVoice(serverId);
    ASSERT_TRUE(waitUntil([&] { return a.state().value(u"voiceState").toObject().value(channel).toArray().isEmpty(); }))
        << "nobody is left in the room";
    // Leaving and joining another channel later is a fresh session, not ended by the old watch.
    const QString other = test::runSql(u"insert into public.channels (server_id, name, type, position) values ('%1', 'Yeni', 'voice', 9) returning id"_s.arg(serverId));
    a.core.voice.joinVoice(serverId, other, u"Yeni"_s, u"Sesli"_s);
    ASSERT_TRUE(waitUntil([&] { return a.state().value(u"active").isObject(); }));
    a.core.voice.leaveVoice();
}

// Out of the relay's room without leaving: a member kicked from the server is told and ends the
// call, and so is one whose join the relay refuses on a new connection; a join asked for while
// the relay is still connecting goes out once it is up, even when that first connection is
// replaced before it came up.
TEST_F(VoiceTest, NobodyStaysInACallTheRelayDoesNotHave) {
    Caller a(*server, u"irmak"_s), b(*server, u"jale"_s), c(*server, u"kerem"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b, &c});
    for (Caller *x : {&a, &b, &c}) x->engine.attach(x->core.voice);
    const auto occupants = [&] { return a.state().value(u"voiceState").toObject().value(channel).toArray().size(); };

    ASSERT_FALSE(c.core.relay.isConnected());
    c.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    ASSERT_TRUE(waitUntil([&] { return c.state().value(u"active").isObject(); }));
    c.core.relay.reconnect(); // as a sign-in does
    a.core.voice.watchServerVoice(serverId);
    ASSERT_TRUE(waitUntil([&] { return occupants() == 1; }, 10000)) << "c's join reached the relay";

    for (Caller *x : {&a, &b}) {
        x->core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
        ASSERT_TRUE(waitUntil([&] { return x->state().value(u"active").isObject(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return occupants() == 3 && a.participants().size() == 2; }, 10000));
    ASSERT_TRUE(runTask(a.core.client.rpc(u"kick_server_member"_s, QJsonObject{{u"_server_id"_s, serverId}, {u"_user_id"_s, b.uid}})).ok());
    ASSERT_TRUE(waitUntil([&] { return b.state().value(u"active").isNull(); }, 20000)) << "the kicked member is out";
    // Told by the relay or by the channel's row going out of reach, whichever comes first.
    EXPECT_THAT(b.state().value(u"notice").toObject().value(u"text").toString(),
                testing::AnyOf(u"Bu ses kanalına artık erişimin yok."_s, u"Bulunduğun ses kanalı silindi ya da artık erişimin yok."_s));
    ASSERT_TRUE(waitUntil([&] { return a.participants() == QStringList{c.uid}; }, 10000));

    // Out of the server between two connections: the join on the new one is refused.
    test::runSql(u"delete from public.server_members where server_id = '%1' and user_id = '%2'"_s.arg(serverId, c.uid));
    c.core.relay.reconnect();
    ASSERT_TRUE(waitUntil([&] { return c.state().value(u"active").isNull(); }, 15000));
    EXPECT_FALSE(c.state().value(u"notice").toObject().value(u"text").toString().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return occupants() == 1 && a.participants().isEmpty(); }, 10000));
    a.core.voice.leaveVoice();
}

// A new connection to the same member starts from "new", not from the old one's "connected".
TEST_F(VoiceTest, AConnectionStateIsNotCarriedOver) {
    Caller a(*server, u"lale"_s), b(*server, u"mert"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b});
    a.engine.attach(a.core.voice);
    b.engine.attach(b.core.voice);
    for (Caller *c : {&a, &b}) {
        c->core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
        ASSERT_TRUE(waitUntil([&] { return c->state().value(u"active").isObject(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return !socketOf(a, b.uid).isEmpty(); }, 10000));
    const QString bPeer = socketOf(a, b.uid);
    a.core.voice.mediaEvent({{u"event"_s, u"peerState"_s}, {u"peerId"_s, bPeer}, {u"state"_s, u"connected"_s}});
    a.core.relay.reconnect();
    ASSERT_TRUE(waitUntil([&] { return a.engine.ops(bPeer).count(u"createPeer"_s) == 2; }, 15000)) << "a meets b anew";
    EXPECT_EQ(a.state().value(u"participants").toArray().first().toObject().value(u"connection").toString(), u"new"_s);
    for (Caller *c : {&a, &b}) c->core.voice.leaveVoice();
}

// A screen capture stopped, or whose call was left, before the picker answered is no share.
TEST_F(VoiceTest, ACancelledCaptureIsNoShare) {
    Caller a(*server, u"nazli"_s);
    const auto [serverId, channel] = voiceRoom(a, {});
    a.engine.attach(a.core.voice);
    a.engine.holdScreen = true;
    const auto join = [&] {
        a.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
        return waitUntil([&] { return a.state().value(u"active").isObject(); });
    };
    ASSERT_TRUE(join());
    a.core.voice.startScreenShare();
    a.core.voice.stopScreenShare();
    a.core.voice.mediaEvent(a.engine.held.takeLast());
    EXPECT_FALSE(a.state().value(u"isScreenSharing").toBool()) << "stopped before it came";
    a.core.voice.startScreenShare();
    a.core.voice.leaveVoice();
    ASSERT_TRUE(join());
    a.core.voice.mediaEvent(a.engine.held.takeLast());
    EXPECT_FALSE(a.state().value(u"isScreenSharing").toBool()) << "asked for in the call that was left";
    a.core.voice.startScreenShare();
    a.core.voice.mediaEvent(a.engine.held.takeLast());
    EXPECT_TRUE(a.state().value(u"isScreenSharing").toBool()) << "the capture still wanted";
    a.core.voice.leaveVoice();
}

// A newcomer that asks to watch before its voice offer arrives is answered once it does.
TEST_F(VoiceTest, AWatchRequestBeforeTheOfferIsKept) {
    Caller a(*server, u"oya"_s), c(*server, u"polat"_s);
    const auto [serverId, channel] = voiceRoom(a, {&c});
    a.engine.attach(a.core.voice);
    c.engine.attach(c.core.voice);
    a.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    ASSERT_TRUE(waitUntil([&] { return a.state().value(u"active").isObject(); }));
    a.core.voice.startScreenShare();
    ASSERT_TRUE(waitUntil([&] { return a.state().value(u"isScreenSharing").toBool(); }));
    a.core.voice.watchServerVoice(serverId);
    ASSERT_TRUE(waitUntil([&] { return a.state().value(u"voiceState").toObject().value(channel).toArray().size() == 1; }));
    c.engine.holdOffers = true;
    c.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    ASSERT_TRUE(waitUntil([&] { return c.state().value(u"sharingSocketIds").toArray().size() == 1 && !c.engine.held.isEmpty(); }, 10000));
    const QString aSocket = c.state().value(u"sharingSocketIds").toArray().first().toString();
    int requests = 0;
    a.core.relay.on(u"screen:watch-request"_s, [&](const QJsonArray &) { ++requests; });
    c.core.voice.watchScreen(aSocket);
    ASSERT_TRUE(waitUntil([&] { return requests == 1; })) << "the request reached a before the offer";
    c.core.voice.mediaEvent(c.engine.held.takeFirst());
    ASSERT_TRUE(waitUntil([&] { return c.engine.ops(u"view:"_s + aSocket).contains(u"remoteDescription"_s); }, 10000))
        << "a publishes to c once c is in its table";
    for (Caller *x : {&a, &c}) x->core.voice.leaveVoice();
}

namespace {
// A page of a core's bridge that keeps every message it gets.
struct BridgePage {
    bridge::Dispatcher dispatcher{bridge::Schema::builtin()};
    QObject page;
    QList<QJsonObject> messages;
    int extra = 0;
    explicit BridgePage(Caller &c) { bridge::registerCoreApi(dispatcher, c.core.services()); }
    QJsonObject ask(QJsonObject request) {
        const int id = ++extra;
        request.insert(u"@extra"_s, id);
        dispatcher.receive(QJsonDocument(request).toJson(), &page,
                           [this](const QByteArray &m) { messages.append(QJsonDocument::fromJson(m).object()); });
        QJsonObject answer;
        waitUntil([&] {
            for (const QJsonObject &m : messages)
                if (m.value(u"@extra").toInt() == id) return answer = m, true;
            return false;
        });
        return answer;
    }
    // The occupants of a channel in the last occupancy a listener got for a server, or -1 without one.
    int occupants(int listener, const QString &serverId, const QString &channel) const {
        for (auto it = messages.crbegin(); it != messages.crend(); ++it)
            if (it->value(u"@type") == u"updateVoiceOccupancy"_s && it->value(u"listener").toInt() == listener &&
                it->value(u"serverId").toString() == serverId)
                return int(it->value(u"state").toObject().value(channel).toArray().size());
        return -1;
    }
};
} // namespace

// Watchers of one server share the relay's watch: one ending leaves the others informed, and a
// new relay connection brings the reports back.
TEST_F(VoiceTest, OccupancyWatchersShareTheWatch) {
    Caller a(*server, u"rana"_s), b(*server, u"sarp"_s);
    const auto [serverId, channel] = voiceRoom(a, {&b});
    b.engine.attach(b.core.voice);
    BridgePage page(a);
    const auto listen = [&] {
        return page.ask({{u"@type"_s, u"listenVoiceOccupancy"_s}, {u"serverIds"_s, QJsonArray{serverId}}}).value(u"listener").toInt();
    };
    const int first = listen(), second = listen();
    ASSERT_GT(first, 0);
    a.core.voice.watchServerVoice(serverId);
    ASSERT_TRUE(waitUntil([&] { return page.occupants(second, serverId, channel) == 0; })) << "the first report";

    const auto roomOf = [&](int listener) { return page.occupants(listener, serverId, channel); };
    const auto sessionSees = [&] { return int(a.state().value(u"voiceState").toObject().value(channel).toArray().size()); };
    struct Step { const char *what; std::function<void()> act; int occupants; };
    const Step steps[] = {
        {"one listener ends", [&] { page.ask({{u"@type"_s, u"unsubscribe"_s}, {u"listener"_s, first}}); }, 1},
        {"the session stops watching", [&] { a.core.voice.watchServerVoice({}); }, 0},
    };
    int expected = 0;
    for (const Step &s : steps) {
        s.act();
        expected = s.occupants;
        if (expected == 1) b.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
        else b.core.voice.leaveVoice();
        ASSERT_TRUE(waitUntil([&] { return roomOf(second) == expected; }, 10000)) << s.what;
        if (expected == 1) EXPECT_TRUE(waitUntil([&] { return sessionSees() == 1; })) << "the session's own watch stays: " << s.what;
    }
    EXPECT_EQ(roomOf(first), 0) << "an ended listener hears nothing more";

    // A new relay connection has no watches: they are sent again, and reports resume.
    a.core.relay.reconnect();
    ASSERT_TRUE(waitUntil([&] { return a.core.relay.isConnected(); }, 10000));
    b.core.voice.joinVoice(serverId, channel, u"General"_s, u"Sesli"_s);
    EXPECT_TRUE(waitUntil([&] { return roomOf(second) == 1; }, 10000)) << "reports after the reconnection";
    page.ask({{u"@type"_s, u"unsubscribe"_s}, {u"listener"_s, second}});
    b.core.voice.leaveVoice();
}
