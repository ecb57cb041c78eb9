/*
 * Wires a VoiceSession into a bridge dispatcher. Most request names map to a handler that reads
 * fields from the JSON request, calls one session method and answers ok. Joining is the exception:
 * it waits for the session's joinSettled signal while the join is still connecting. Listeners push
 * the session's whole state, or the occupancy of chosen servers, on every change and disconnect
 * when they end. The media listener gives the session a command sink bound to the page that
 * attached last.
 */
#include "voice/voice_api.h"

#include "accounts/accounts_session.h"
#include "voice/voice_session.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

#include <memory>

using namespace Qt::StringLiterals;

namespace corvel::voice {
namespace {

// Error answer with code 401, used whenever the account session has no uid.
QJsonObject notSignedIn() { return bridge::makeError(401, u"Oturum açılmamış."_s); }

// Starts the join, then decides the outcome from the session rather than from the request.
QCoro::Task<QJsonObject> join(VoiceSession *voice, accounts::SessionService *session, QJsonObject r) {
    if (session->uid().isEmpty()) co_return notSignedIn();
    voice->joinVoice(r.value(u"serverId").toString(), r.value(u"channelId").toString(), r.value(u"channelName").toString(),
                     r.value(u"serverName").toString());
    JoinOutcome outcome = JoinOutcome::Waiting;
    // While the session reports connecting, the coroutine waits for joinSettled. Otherwise the
    // join settled synchronously: an active object means Joined (for example the same channel
    // again, which joinVoice ignores), and none means Refused (for example no media engine
    // attached).
    if (voice->state().value(u"connecting").toBool()) outcome = co_await qCoro(voice, &VoiceSession::joinSettled);
    else outcome = voice->state().value(u"active").isObject() ? JoinOutcome::Joined : JoinOutcome::Refused;
    // Only Refused becomes an error. Superseded (a leave or another join came first) answers ok,
    // like Joined.
    if (outcome == JoinOutcome::Refused) co_return bridge::makeError(400, u"Mikrofona erişilemedi. Tarayıcı iznini kontrol et."_s);
    co_return bridge::okAnswer();
}

// Runs the work synchronously and returns an already finished task with an ok answer.
QCoro::Task<QJsonObject> done(std::function<void()> work) {
    work();
    co_return bridge::okAnswer();
}

} // namespace

void registerApi(bridge::Dispatcher &dispatcher, VoiceSession *voice, accounts::SessionService *session) {
    // With a null session or account service, no handler is registered at all.
    if (!voice || !session) return;
    // Captures the dispatcher by reference and is used only during this call. Each wrapped
    // operation gets its own copy of the request and always answers ok.
    auto simple = [&](const QString &name, std::function<void(const QJsonObject &)> work) {
        dispatcher.registerHandler(name, [work](QJsonObject r) { return done([work, r] { work(r); }); });
    };
    dispatcher.registerHandler(u"joinVoice"_s, [voice, session](QJsonObject r) { return join(voice, session, std::move(r)); });
    simple(u"leaveVoice"_s, [voice](const QJsonObject &) { voice->leaveVoice(); });
    simple(u"toggleMute"_s, [voice](const QJsonObject &) { voice->toggleMute(); });
    simple(u"watchServerVoice"_s, [voice](const QJsonObject &r) { voice->watchServerVoice(r.value(u"serverId").toString()); });
    simple(u"setVadEnabled"_s, [voice](const QJsonObject &r) { voice->setVadEnabled(r.value(u"enabled").toBool()); });
    simple(u"setVadAggressiveness"_s, [voice](const QJsonObject &r) { voice->setVadAggressiveness(r.value(u"value").toDouble()); });
    simple(u"setUserVolume"_s, [voice](const QJsonObject &r) { voice->setUserVolume(r.value(u"userId").toString(), r.value(u"volume").toDouble()); });
    simple(u"startScreenShare"_s, [voice](const QJsonObject &) { voice->startScreenShare(); });
    simple(u"stopScreenShare"_s, [voice](const QJsonObject &) { voice->stopScreenShare(); });
    simple(u"toggleSelfPreview"_s, [voice](const QJsonObject &) { voice->toggleSelfPreview(); });
    simple(u"watchScreen"_s, [voice](const QJsonObject &r) { voice->watchScreen(r.value(u"socketId").toString()); });
    simple(u"stopWatching"_s, [voice](const QJsonObject &) { voice->stopWatching(); });
    simple(u"setVoiceFlags"_s, [voice](const QJsonObject &r) {
        QJsonObject flags = r;
        // Drops the envelope keys so only flag names remain. setFlags itself accepts only known
        // flags with bool values.
        flags.remove(u"@type"_s);
        flags.remove(u"@extra"_s);
        voice->setFlags(flags);
    });
    simple(u"voiceMediaEvent"_s, [voice](const QJsonObject &r) { voice->mediaEvent(r); });
    // Answered at once with the stored volume for that user, 1.0 when none is stored.
    dispatcher.registerHandler(u"getUserVolume"_s, [voice](QJsonObject r) {
        return bridge::answerNow(QJsonObject{{u"@type"_s, u"userVolume"_s}, {u"volume"_s, voice->getUserVolume(r.value(u"userId").toString())}});
    });
    dispatcher.registerListener(u"listenVoice"_s, [voice](QJsonObject, bridge::Listener l) {
        // The current state goes out first, so a new listener does not wait for the next change.
        l.send(QJsonObject{{u"@type"_s, u"updateVoice"_s}, {u"state"_s, voice->state()}});
        const auto connection = QObject::connect(voice, &VoiceSession::changed, voice, [voice, l] {
            l.send(QJsonObject{{u"@type"_s, u"updateVoice"_s}, {u"state"_s, voice->state()}});
        });
        // Disconnecting on end stops later changes from reaching a finished listener.
        l.onEnd([connection] { QObject::disconnect(connection); });
        return bridge::answerNow(QJsonObject{{u"@type"_s, u"listening"_s}, {u"listener"_s, l.id()}});
    });
    dispatcher.registerListener(u"listenVoiceOccupancy"_s, [voice](QJsonObject r, bridge::Listener l) {
        QStringList servers;
        // Skips empty ids and duplicates, so each server is watched once per listener and the
        // unwatch on end matches it. Example: ["a","a",""] watches "a" once.
        for (const QJsonValue &v : r.value(u"serverIds").toArray())
            if (const QString id = v.toString(); !id.isEmpty() && !servers.contains(id)) servers.append(id);
        for (const QString &id : servers) voice->watchOccupancy(id);
        // Only occupancy the session already knows is sent now; the rest arrives through
        // occupancyChanged.
        for (const QString &id : servers)
            if (voice->knowsOccupancy(id))
                l.send(QJsonObject{{u"@type"_s, u"updateVoiceOccupancy"_s}, {u"serverId"_s, id}, {u"state"_s, voice->occupancyOf(id)}});
        const auto connection = QObject::connect(voice, &VoiceSession::occupancyChanged, voice,
                                                 [servers, l](const QString &serverId, const QJsonObject &state) {
            if (servers.contains(serverId))
                l.send(QJsonObject{{u"@type"_s, u"updateVoiceOccupancy"_s}, {u"serverId"_s, serverId}, {u"state"_s, state}});
        });
        // The session may be destroyed before the listener ends; then only the connection is
        // dropped.
        QPointer<VoiceSession> alive(voice);
        l.onEnd([connection, alive, servers] {
            QObject::disconnect(connection);
            if (alive)
                for (const QString &id : servers) alive->unwatchOccupancy(id);
        });
        return bridge::answerNow(QJsonObject{{u"@type"_s, u"listening"_s}, {u"listener"_s, l.id()}});
    });
    // One engine: the page that attached last. Its going away ends the session it carried.
    auto current = std::make_shared<int>(0);
    // All attach calls share one counter holding the id of the latest listener.
    dispatcher.registerListener(u"attachVoiceMedia"_s, [voice, current](QJsonObject, bridge::Listener l) {
        *current = l.id();
        voice->attachEngine([l](const QJsonObject &command) {
            l.send(QJsonObject{{u"@type"_s, u"updateVoiceMedia"_s}, {u"commands"_s, QJsonArray{command}}});
        });
        QPointer<VoiceSession> alive(voice);
        const int id = l.id();
        l.onEnd([alive, current, id] {
            // Example: page 3 attaches, then page 5. When page 3 ends, it finds 5 and does
            // nothing. When page 5 ends, detachEngine also leaves any call that is active or
            // connecting.
            if (alive && *current == id) alive->detachEngine();
        });
        return bridge::answerNow(QJsonObject{{u"@type"_s, u"listening"_s}, {u"listener"_s, l.id()}});
    });
}

} // namespace corvel::voice
