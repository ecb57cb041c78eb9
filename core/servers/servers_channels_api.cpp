/*
 * Exposes ChannelService's channel and category operations to the page through a
 * bridge::Dispatcher, turning each JSON request into a typed service call and each result back
 * into a JSON answer. registerChannelsApi registers eight request handlers, each wrapped by
 * signedIn, and one listener that streams a server's structure. A request without a signed-in uid
 * is answered with a 401 at once and never reaches the service. The listener path shares a
 * heap-held map from page listener ids to service subscription handles, so ending a listener can
 * unsubscribe its handle long after registration has returned.
 */
#include "servers/servers_channels_api.h"

#include "accounts/accounts_session.h"
#include "servers/servers_channels.h"

#include <QPointer>

#include <memory>

using namespace Qt::StringLiterals;

namespace corvel::servers {
namespace {

// The same 401 answer serves both the handler wrapper and the structure listener, so the page sees
// one shape for "not signed in".
QJsonObject notSignedIn() { return bridge::makeError(401, u"Oturum açılmamış."_s); }

// A plain Outcome becomes the bridge's ok answer, or a 400 carrying the service's own error text.
QJsonObject answer(const Outcome &o) { return o.ok ? bridge::okAnswer() : bridge::makeError(400, o.error); }

// The answer to a create is an object whose "@type" is `type` and whose `field` holds the new
// entry; createChannel, for example, gives {"@type":"createdChannel","channel":{…}}.
QJsonObject created(const CreatedEntry &made, const QString &type, const QString &field) {
    // An empty entry is how the service reports a failed create, so its error text goes back as a
    // 400 instead.
    if (made.entry.isEmpty()) return bridge::makeError(400, made.error);
    return QJsonObject{{u"@type"_s, type}, {field, made.entry}};
}

// Unlike answer(), a save always replies with type "orderSaved", carrying the ok flag and the
// message even on failure, so the page reads success and refusal from one shape.
QJsonObject saved(const SavedOrder &o) {
    QJsonObject a{{u"@type"_s, u"orderSaved"_s}, {u"saved"_s, o.ok}, {u"message"_s, o.error}};
    // When the service returns what it stored, both lists are attached so the page can replace its
    // view with the saved order.
    if (o.stored) a.insert(u"channels"_s, o.stored->channels), a.insert(u"categories"_s, o.stored->categories);
    return a;
}

// Only a JSON number counts as a given position; missing, null or string values become nullopt and
// leave the choice to the service, so 3 gives 3 but "3" gives nullopt.
std::optional<int> given(const QJsonValue &v) { return v.isDouble() ? std::optional<int>(v.toInt()) : std::nullopt; }

QCoro::Task<QJsonObject> createChannel(ChannelService *channels, QJsonObject r) {
    // Missing fields become empty strings through toString; judging them is left to the service.
    NewChannel c{r.value(u"name").toString(), r.value(u"type").toString(), given(r.value(u"position")), r.value(u"categoryId").toString()};
    co_return created(co_await channels->createChannel(r.value(u"serverId").toString(), std::move(c)), u"createdChannel"_s, u"channel"_s);
}

QCoro::Task<QJsonObject> renameChannel(ChannelService *channels, QJsonObject r) {
    co_return answer(co_await channels->renameChannel(r.value(u"channelId").toString(), r.value(u"name").toString()));
}

QCoro::Task<QJsonObject> deleteChannel(ChannelService *channels, QJsonObject r) {
    co_return answer(co_await channels->deleteChannel(r.value(u"channelId").toString()));
}

QCoro::Task<QJsonObject> savePlacements(ChannelService *channels, QJsonObject r) {
    QList<Placement> list;
    // A missing or non-array "placements" value yields an empty list, which is still passed to the
    // service.
    for (const QJsonValue &v : r.value(u"placements").toArray()) {
        const QJsonObject p = v.toObject();
        // A missing or non-numeric position becomes 0 through toInt.
        Placement placement{p.value(u"id").toString(), p.value(u"categoryId").toString(), p.value(u"position").toInt()};
        // Present, even as null (uncategorised), it is the page's belief; missing, the core's.
        if (p.contains(u"fromCategoryId")) placement.fromCategoryId = p.value(u"fromCategoryId").toString();
        list.append(std::move(placement));
    }
    co_return saved(co_await channels->saveChannelPlacements(r.value(u"serverId").toString(), std::move(list)));
}

QCoro::Task<QJsonObject> createCategory(ChannelService *channels, QJsonObject r) {
    co_return created(co_await channels->createCategory(r.value(u"serverId").toString(), r.value(u"name").toString(), given(r.value(u"position"))),
                      u"createdCategory"_s, u"category"_s);
}

QCoro::Task<QJsonObject> renameCategory(ChannelService *channels, QJsonObject r) {
    co_return answer(co_await channels->renameCategory(r.value(u"categoryId").toString(), r.value(u"name").toString()));
}

QCoro::Task<QJsonObject> deleteCategory(ChannelService *channels, QJsonObject r) {
    co_return answer(co_await channels->deleteCategory(r.value(u"categoryId").toString()));
}

QCoro::Task<QJsonObject> reorderCategories(ChannelService *channels, QJsonObject r) {
    QList<CategoryPlace> list;
    // Each entry of "order" becomes a CategoryPlace; a non-object entry gives an empty id and
    // position 0.
    for (const QJsonValue &v : r.value(u"order").toArray())
        list.append(CategoryPlace{v.toObject().value(u"id").toString(), v.toObject().value(u"position").toInt()});
    co_return saved(co_await channels->reorderCategories(r.value(u"serverId").toString(), std::move(list)));
}

// The page's listener ids and the service's handles of their lists.
using Handles = std::shared_ptr<QHash<int, int>>;

// Subscribes to the server's structure and forwards every change to the page's listener; the reply
// only confirms the listener id, and the data itself arrives through the updates.
QJsonObject listen(ChannelService *channels, const Handles &handles, const QJsonObject &r, bridge::Listener listener) {
    const int handle = channels->listenStructure(r.value(u"serverId").toString(), [listener](const QJsonArray &c, const QJsonArray &k,
                                                                                             const QString &stopped) {
        QJsonObject update{{u"@type"_s, u"updateServerStructure"_s}, {u"channels"_s, c}, {u"categories"_s, k}};
        // A non-empty `stopped` is passed on as "error" so the page learns the feed ended; the
        // lists are still sent with it.
        if (!stopped.isEmpty()) update.insert(u"error"_s, stopped);
        listener.send(update);
    });
    // A zero handle is not stored, so the end callback finds nothing to unsubscribe for this
    // listener.
    if (handle) handles->insert(listener.id(), handle);
    // The service may be destroyed before the page ends the listener; the QPointer lets the end
    // callback skip unsubscribing then.
    QPointer<ChannelService> alive(channels);
    const int id = listener.id();
    listener.onEnd([alive, handles, id] {
        // take() removes the entry, so a second end for the same id gets 0 and does nothing; the
        // captured shared_ptr keeps the map alive as long as the callback.
        const int h = handles->take(id);
        if (alive && h) alive->unsubscribe(h);
    });
    return QJsonObject{{u"@type"_s, u"listening"_s}, {u"listener"_s, listener.id()}};
}

// Every operation needs a signed-in user.
template <typename Work>
bridge::Dispatcher::Handler signedIn(accounts::SessionService *session, ChannelService *channels, Work work) {
    // session and channels are captured as raw pointers; registerChannelsApi has already refused
    // nulls.
    return [session, channels, work](QJsonObject r) -> QCoro::Task<QJsonObject> {
        // The uid is read on every request rather than at registration, so signing out affects the
        // next call.
        if (session->uid().isEmpty()) return bridge::answerNow(notSignedIn());
        return work(channels, std::move(r));
    };
}

} // namespace

void registerChannelsApi(bridge::Dispatcher &dispatcher, ChannelService *channels, accounts::SessionService *session) {
    // Without either service, not a single handler or listener is registered.
    if (!channels || !session) return;
    // All eight work functions share one signature, so a single function-pointer type can register
    // each of them.
    const auto add = [&](const QString &name, QCoro::Task<QJsonObject> (*work)(ChannelService *, QJsonObject)) {
        dispatcher.registerHandler(name, signedIn(session, channels, work));
    };
    add(u"createChannel"_s, createChannel);
    add(u"renameChannel"_s, renameChannel);
    add(u"deleteChannel"_s, deleteChannel);
    add(u"saveChannelPlacements"_s, savePlacements);
    add(u"createCategory"_s, createCategory);
    add(u"renameCategory"_s, renameCategory);
    add(u"deleteCategory"_s, deleteCategory);
    add(u"reorderCategories"_s, reorderCategories);
    // One map serves every listener registered here, held by shared_ptr so the listener lambda and
    // each end callback share it.
    auto handles = std::make_shared<QHash<int, int>>();
    // listen() finishes without waiting, so its answer is wrapped with answerNow like the refusal.
    dispatcher.registerListener(u"listenServerStructure"_s, [channels, session, handles](QJsonObject r, bridge::Listener l) {
        if (session->uid().isEmpty()) return bridge::answerNow(notSignedIn());
        return bridge::answerNow(listen(channels, handles, r, l));
    });
}

} // namespace corvel::servers
