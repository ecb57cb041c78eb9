/*
 * Loads, creates, renames, deletes and reorders a server's channels and categories through the
 * backend client, and keeps live per-server lists for the page. Each public write first takes a
 * turn on a key and only then calls its private worker, so writes under one key run in the order
 * asked. Additions, placements and category order are keyed per server; renames and deletions are
 * keyed per channel or category. A live list is a Listener record fed by a realtime subscription,
 * and status events start whole reads through getStructure. Changes that arrive during a read wait
 * and are merged after it, then deliver hands both lists to the handler. Successful placement
 * saves are kept in m_ownPlacements, numbered by m_savesDone, so later saves can send each
 * channel's believed category; a read begun after a save, or a live change matching it, drops the
 * record.
 */
#include "servers/servers_channels.h"
#include "servers/servers_rules.h"

#include "backend/backend_query.h"
#include "backend/backend_records.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvel::servers {
namespace {
Q_LOGGING_CATEGORY(lcChannels, "corvel.servers")

QString channelType(const QString &given) { return given == u"voice" ? u"voice"_s : u"text"_s; }

// An empty id becomes JSON null, which is how "uncategorised" is sent in placement lists.
QJsonValue idOrNull(const QString &id) { return id.isEmpty() ? QJsonValue() : QJsonValue(id); }

// Entries by position, ties by id, as the backend orders them.
QJsonArray entriesOf(const QJsonArray &rows, EntryMapping toEntry) {
    // Rows are mapped first, so the sort compares the mapped fields, where a missing position
    // already reads as 0.
    QList<QJsonObject> list;
    for (const QJsonValue &v : rows) list.append(toEntry(v.toObject()));
    // Stable sort by position, then by id: {pos 1, id b}, {pos 0, id c}, {pos 1, id a} come out as
    // c, a, b.
    std::stable_sort(list.begin(), list.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const int pa = a.value(u"position").toInt(), pb = b.value(u"position").toInt();
        return pa != pb ? pa < pb : a.value(u"id").toString() < b.value(u"id").toString();
    });
    QJsonArray out;
    for (const QJsonObject &o : list) out.append(o);
    return out;
}

// The procedure is missing on the backend (its migrations were not applied).
bool missingProcedure(const backend::BackendError &e) {
    // Static so the pattern is compiled once; either the error code or a message naming a missing
    // function counts as the procedure being absent.
    static const QRegularExpression notThere(u"function.*does not exist"_s, QRegularExpression::CaseInsensitiveOption);
    return e.code == u"PGRST202" || notThere.match(e.message).hasMatch();
}

// The deletion procedure's refusals, as users read them.
QString deletionRefusal(const QString &message) {
    // Prefix and suffix matches on the procedure's own messages; any other message falls back to
    // the generic refusal text.
    if (message.startsWith(u"MANAGE_CHANNELS permission required")) return u"Kanalları yönetmek için yetkin yok"_s;
    if (message.startsWith(u"server channel ") && message.endsWith(u" not found")) return u"Kanal bulunamadı"_s;
    return u"Kanal silinemedi"_s;
}

// Handed over with the lists once the server ended their subscription (it refused the token).
const QString kStopped = u"Kanal listesi artık canlı güncellenmiyor"_s;

} // namespace

// Both share the kMaxChannelName limit and differ only in the label passed to shownNameProblem; an
// empty result means the name may be stored.
QString channelNameProblem(const QString &name) { return shownNameProblem(name, u"Kanal"_s, kMaxChannelName); }
QString categoryNameProblem(const QString &name) { return shownNameProblem(name, u"Kategori"_s, kMaxChannelName); }

QJsonObject toChannelEntry(const QJsonObject &row) {
    // Only a string category_id is kept; null, missing or any other JSON type becomes null, so
    // categoryId is always an id or null.
    const QJsonValue category = row.value(u"category_id");
    return QJsonObject{{u"id"_s, row.value(u"id").toString()},
                       {u"name"_s, row.value(u"name").toString()},
                       {u"type"_s, row.value(u"type").toString()},
                       {u"position"_s, row.value(u"position").toInt()},
                       {u"categoryId"_s, category.isString() ? category : QJsonValue()}};
}

QJsonObject toCategoryEntry(const QJsonObject &row) {
    return QJsonObject{{u"id"_s, row.value(u"id").toString()},
                       {u"name"_s, row.value(u"name").toString()},
                       {u"position"_s, row.value(u"position").toInt()}};
}

bool mergeLiveChange(QJsonArray &held, const backend::Change &change, EntryMapping toEntry) {
    // A linear scan by id, so each merged change costs time proportional to the held list.
    const auto find = [&held](const QString &id) -> qsizetype {
        for (qsizetype i = 0; i < held.size(); ++i)
            if (held[i].toObject().value(u"id").toString() == id) return i;
        return -1;
    };
    if (change.event == u"DELETE") {
        // Deletions are matched by oldId only; an empty oldId or an id not held changes nothing
        // and returns false.
        const qsizetype at = change.oldId.isEmpty() ? -1 : find(change.oldId);
        if (at < 0) return false;
        held.removeAt(at);
        return true;
    }
    // The row is mapped before lookup, so the id searched for and the fields merged have the same
    // shape as the held entries.
    const QJsonObject entry = toEntry(change.row);
    const qsizetype at = find(entry.value(u"id").toString());
    if (at < 0) {
        // An unknown id is appended at the end; the array is not re-sorted here, so its index does
        // not follow its position field.
        held.append(entry);
        return true;
    }
    QJsonObject merged = held[at].toObject();
    // The mapped fields overwrite the held ones; keys only the held entry has stay as they were.
    for (auto it = entry.begin(); it != entry.end(); ++it) merged.insert(it.key(), it.value());
    // An unchanged row returns false, so a repeated or echoed change causes no handover.
    if (merged == held[at].toObject()) return false;
    held[at] = merged;
    return true;
}

QString defaultChannelName(const QString &type, const QJsonArray &channels) {
    const QString kind = channelType(type);
    // Counts only entries whose type equals the normalised kind, so an unknown type counts as
    // text: with two voice and three text channels, "voice" gives "Sesli Kanal 3".
    const auto count = std::count_if(channels.begin(), channels.end(),
                                     [&kind](const QJsonValue &c) { return c.toObject().value(u"type").toString() == kind; });
    return (kind == u"voice" ? u"Sesli Kanal "_s : u"Yazı Kanalı "_s) + QString::number(count + 1);
}

int positionAtEnd(const QJsonArray &channels, const QString &categoryId, const QString &except) {
    // The group's size + 1, or past its highest position when moves left gaps.
    int size = 0, highest = 0;
    for (const QJsonValue &v : channels) {
        const QJsonObject c = v.toObject();
        // A null categoryId reads as an empty string here, so an empty categoryId selects the
        // uncategorised channels; `except` keeps a channel being moved from counting itself.
        if (c.value(u"id").toString() == except || c.value(u"categoryId").toString() != categoryId) continue;
        ++size;
        highest = std::max(highest, c.value(u"position").toInt());
    }
    // Positions 1, 2, 7 give size 3 and highest 7, so 8; positions 0, 0 give size 2 and highest 0,
    // so 3.
    return std::max(size, highest) + 1;
}

ChannelService::~ChannelService() {
    // Every listener is marked closed before its subscription is removed, so reads and timers that
    // still reach it stop when they resume.
    for (const ListenerPtr &l : std::as_const(m_listeners)) {
        l->closed = true;
        m_realtime.remove(l->channel);
    }
}

QCoro::Task<std::optional<Structure>> ChannelService::getStructure(QString serverId) {
    // One statement, so both lists come from the same moment.
    auto q = backend::Query::from(u"servers"_s);
    // Both lists are embedded in the server row, and maybeSingle asks for at most one row.
    q.select(u"id, channels(id, name, type, position, category_id), channel_categories(id, name, position)"_s)
        .eq(u"id"_s, serverId)
        .maybeSingle();
    const backend::Reply r = co_await m_client.execute(std::move(q));
    // A failed read yields none: read() retries on it, and the add methods report a failed
    // creation.
    if (!r.ok()) {
        qCWarning(lcChannels).noquote() << "Error loading server structure:" << r.error->message;
        co_return std::nullopt;
    }
    // An empty object gives two empty arrays, so an unreachable server reads as a server with no
    // channels, not as a failure.
    const QJsonObject s = r.data.toObject(); // none: gone, or not the user's to see
    co_return Structure{entriesOf(s.value(u"channels").toArray(), toChannelEntry),
                        entriesOf(s.value(u"channel_categories").toArray(), toCategoryEntry)};
}

QCoro::Task<CreatedEntry> ChannelService::createChannel(QString serverId, NewChannel channel) {
    // Trimmed first so validation and storage see the same text; a name empty after trimming skips
    // validation because addChannel then picks the default.
    channel.name = channel.name.trimmed();
    if (!channel.name.isEmpty())
        if (const QString problem = channelNameProblem(channel.name); !problem.isEmpty()) co_return CreatedEntry{{}, problem};
    // One server's additions one after another: each reads the channels the one before added, so
    // two quick additions never get the same default name or position.
    const QString key = u"add-channel:"_s + serverId;
    auto turn = m_turns.turn(key);
    co_await turn;
    CreatedEntry made = co_await addChannel(serverId, std::move(channel));
    // Leaving after the worker returns means the next addition on this server starts only after
    // this insert has finished.
    m_turns.leave(key);
    co_return made;
}

QCoro::Task<CreatedEntry> ChannelService::addChannel(QString serverId, NewChannel channel) {
    const QString type = channelType(channel.type);
    QString name = channel.name;
    // The structure is read only when a default name or position is needed; with both given, no
    // read is made.
    if (name.isEmpty() || !channel.position) {
        const std::optional<Structure> now = co_await getStructure(serverId);
        if (!now) co_return CreatedEntry{{}, u"Kanal oluşturulamadı"_s};
        if (name.isEmpty()) name = defaultChannelName(type, now->channels);
        if (!channel.position) channel.position = positionAtEnd(now->channels, channel.categoryId);
    }
    // Dereferencing is sound: a missing position was filled in just above.
    QJsonObject row{{u"server_id"_s, serverId}, {u"name"_s, name}, {u"type"_s, type}, {u"position"_s, *channel.position}};
    // With no category the column is left out of the row instead of being sent as null.
    if (!channel.categoryId.isEmpty()) row.insert(u"category_id"_s, channel.categoryId);
    auto q = backend::Query::from(u"channels"_s);
    q.insert(row, true).single();
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcChannels).noquote() << "Error creating channel:" << r.error->message;
        co_return CreatedEntry{{}, u"Kanal oluşturulamadı"_s};
    }
    // single() makes the reply one row object, which is mapped to an entry for the caller.
    co_return CreatedEntry{toChannelEntry(r.data.toObject()), {}};
}

QCoro::Task<Outcome> ChannelService::renameChannel(QString channelId, QString name) {
    name = name.trimmed();
    // Validation runs before taking the turn, so a bad name fails at once without waiting behind
    // other writes.
    if (const QString problem = channelNameProblem(name); !problem.isEmpty()) co_return Outcome{false, problem};
    // The same key as deleteChannel, so a rename and a deletion of one channel run in the order
    // they were asked.
    const QString key = u"channel:"_s + channelId;
    auto turn = m_turns.turn(key); // named: g++ 12 mishandles braced temporaries in co_await
    co_await turn;
    const Outcome done = co_await writeName(u"channels"_s, channelId, name, u"Kanal adı güncellenemedi"_s,
                                            u"Error renaming channel:"_s);
    m_turns.leave(key);
    co_return done;
}

QCoro::Task<Outcome> ChannelService::renameCategory(QString categoryId, QString name) {
    name = name.trimmed();
    if (const QString problem = categoryNameProblem(name); !problem.isEmpty()) co_return Outcome{false, problem};
    const QString key = u"category:"_s + categoryId;
    auto turn = m_turns.turn(key);
    co_await turn;
    const Outcome done = co_await writeName(u"channel_categories"_s, categoryId, name, u"Kategori adı güncellenemedi"_s,
                                            u"Error renaming category:"_s);
    m_turns.leave(key);
    co_return done;
}

QCoro::Task<Outcome> ChannelService::writeName(QString table, QString id, QString name, QString failure, QString log) {
    auto q = backend::Query::from(table);
    q.update(QJsonObject{{u"name"_s, name}}, true).eq(u"id"_s, id);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    // The outcome comes from rowsWritten, given the reply, the log category, the log prefix, the
    // id and the user's failure text.
    co_return rowsWritten(r, lcChannels(), log, id, failure);
}

QCoro::Task<Outcome> ChannelService::deleteChannel(QString channelId) {
    // Behind the channel's renames still waiting, never ahead of them.
    const QString key = u"channel:"_s + channelId;
    auto turn = m_turns.turn(key);
    co_await turn;
    const Outcome done = co_await removeChannel(channelId);
    m_turns.leave(key);
    co_return done;
}

QCoro::Task<Outcome> ChannelService::removeChannel(QString channelId) {
    QJsonObject args{{u"_channel_id"_s, channelId}};
    const backend::Reply r = co_await m_client.rpc(u"delete_server_channel"_s, std::move(args));
    if (r.ok()) co_return Outcome{true, {}};
    qCWarning(lcChannels).noquote() << "Error deleting channel:" << r.error->message;
    // A missing procedure gets its own message so it is not shown as a permission refusal.
    if (missingProcedure(*r.error))
        co_return Outcome{false, u"Silme fonksiyonu DB'de yok — veritabanı geçişlerini (db/migrations) uygulayın"_s};
    co_return Outcome{false, deletionRefusal(r.error->message)};
}

QCoro::Task<Outcome> ChannelService::deleteCategory(QString categoryId) {
    const QString key = u"category:"_s + categoryId;
    auto turn = m_turns.turn(key);
    co_await turn;
    const Outcome done = co_await removeCategory(categoryId);
    m_turns.leave(key);
    co_return done;
}

QCoro::Task<Outcome> ChannelService::removeCategory(QString categoryId) {
    // The backend leaves the category's channels uncategorised; nothing to write for them.
    auto q = backend::Query::from(u"channel_categories"_s);
    q.remove(true).eq(u"id"_s, categoryId);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    co_return rowsWritten(r, lcChannels(), u"Error deleting category:"_s, categoryId, u"Kategori silinemedi"_s);
}

QCoro::Task<CreatedEntry> ChannelService::createCategory(QString serverId, QString name, std::optional<int> position) {
    name = name.trimmed();
    // The default is put in before validation, so an empty request is checked as "Yeni Kategori"
    // and never fails for being empty.
    if (name.isEmpty()) name = kNewCategoryName;
    if (const QString problem = categoryNameProblem(name); !problem.isEmpty()) co_return CreatedEntry{{}, problem};
    const QString key = u"add-category:"_s + serverId; // see createChannel
    auto turn = m_turns.turn(key);
    co_await turn;
    CreatedEntry made = co_await addCategory(serverId, std::move(name), position);
    m_turns.leave(key);
    co_return made;
}

QCoro::Task<CreatedEntry> ChannelService::addCategory(QString serverId, QString name, std::optional<int> position) {
    if (!position) {
        const std::optional<Structure> now = co_await getStructure(serverId);
        if (!now) co_return CreatedEntry{{}, u"Kategori oluşturulamadı"_s};
        int last = 0;
        for (const QJsonValue &c : now->categories) last = std::max(last, c.toObject().value(u"position").toInt());
        // The same rule as positionAtEnd: categories at 1, 2, 5 give max(3, 5) + 1 = 6; no
        // categories give 1.
        position = std::max(int(now->categories.size()), last) + 1;
    }
    // The category id is made here as a braceless UUID, while a channel's id comes from the row
    // the backend returns.
    QJsonObject row{{u"id"_s, QUuid::createUuid().toString(QUuid::WithoutBraces)},
                    {u"server_id"_s, serverId},
                    {u"name"_s, name},
                    {u"position"_s, *position}};
    auto q = backend::Query::from(u"channel_categories"_s);
    q.insert(row, true).single();
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcChannels).noquote() << "Error creating category:" << r.error->message;
        co_return CreatedEntry{{}, u"Kategori oluşturulamadı"_s};
    }
    co_return CreatedEntry{toCategoryEntry(r.data.toObject()), {}};
}

QCoro::Task<SavedOrder> ChannelService::saveChannelPlacements(QString serverId, QList<Placement> placements) {
    // One server's saves one after another: an earlier drag never lands after a later one.
    const QString key = u"placements:"_s + serverId;
    auto turn = m_turns.turn(key);
    co_await turn;
    SavedOrder done = co_await writePlacements(serverId, std::move(placements));
    m_turns.leave(key);
    co_return done;
}

QCoro::Task<SavedOrder> ChannelService::writePlacements(QString serverId, QList<Placement> placements) {
    QJsonArray list;
    for (const Placement &p : placements) {
        // An empty categoryId is sent as null through idOrNull.
        QJsonObject o{{u"id"_s, p.id}, {u"category_id"_s, idOrNull(p.categoryId)}, {u"position"_s, p.position}};
        // Every belief held goes along: a whole list made before another device's move must not
        // undo it.
        const std::optional<QString> from = p.fromCategoryId ? p.fromCategoryId : believedCategory(serverId, p.id);
        // With neither a caller's belief nor one held, from_category_id is left out of that
        // channel's object.
        if (from) o.insert(u"from_category_id"_s, idOrNull(*from));
        list.append(o);
    }
    QJsonObject args{{u"_server"_s, serverId}, {u"_placements"_s, list}};
    const backend::Reply r = co_await m_client.rpc(u"save_channel_placements"_s, std::move(args));
    if (r.ok()) {
        // Until a list shows this save, it is what this service believes of these channels.
        const quint64 save = ++m_savesDone;
        QHash<QString, OwnPlacement> &own = m_ownPlacements[serverId];
        // A later save of the same channel replaces its record, carrying the newer save number.
        for (const Placement &p : std::as_const(placements)) own.insert(p.id, OwnPlacement{p.categoryId, save});
        co_return SavedOrder{true, {}, std::nullopt};
    }
    qCWarning(lcChannels).noquote() << "Error saving channel placements:" << r.error->message;
    co_return co_await refused(serverId, u"Kanal düzeni kaydedilemedi"_s);
}

std::optional<QString> ChannelService::believedCategory(const QString &serverId, const QString &channelId) const {
    // The service's own unseen save comes first, then the first loaded, open listener of the
    // server; a null categoryId there reads as empty, meaning uncategorised.
    const auto own = m_ownPlacements.constFind(serverId);
    if (own != m_ownPlacements.constEnd())
        if (const auto it = own->constFind(channelId); it != own->constEnd()) return it->categoryId;
    for (const ListenerPtr &l : m_listeners) {
        if (l->serverId != serverId || !l->loaded || l->closed) continue;
        for (const QJsonValue &c : std::as_const(l->channels))
            if (c[u"id"].toString() == channelId) return c[u"categoryId"].toString();
    }
    return std::nullopt;
}

void ChannelService::forgetOwnPlacements(const QString &serverId, quint64 upTo) {
    const auto own = m_ownPlacements.find(serverId);
    if (own == m_ownPlacements.end()) return;
    // Drops records whose save number is at most upTo: with saves 3 and 5 recorded and upTo 4,
    // save 3 goes and 5 stays.
    own->removeIf([upTo](const QHash<QString, OwnPlacement>::iterator it) { return it->save <= upTo; });
    // An emptied server map is erased, so believedCategory falls back to the live lists.
    if (own->isEmpty()) m_ownPlacements.erase(own);
}

QCoro::Task<SavedOrder> ChannelService::reorderCategories(QString serverId, QList<CategoryPlace> order) {
    const QString key = u"categories:"_s + serverId;
    auto turn = m_turns.turn(key);
    co_await turn;
    SavedOrder done = co_await writeOrder(serverId, std::move(order));
    m_turns.leave(key);
    co_return done;
}

QCoro::Task<SavedOrder> ChannelService::writeOrder(QString serverId, QList<CategoryPlace> order) {
    QJsonArray list;
    // Category orders carry no belief and leave no own record; only ids and positions are sent.
    for (const CategoryPlace &c : order) list.append(QJsonObject{{u"id"_s, c.id}, {u"position"_s, c.position}});
    QJsonObject args{{u"_server"_s, serverId}, {u"_order"_s, list}};
    const backend::Reply r = co_await m_client.rpc(u"reorder_channel_categories"_s, std::move(args));
    if (r.ok()) co_return SavedOrder{true, {}, std::nullopt};
    qCWarning(lcChannels).noquote() << "Error reordering categories:" << r.error->message;
    co_return co_await refused(serverId, u"Kategori sırası kaydedilemedi"_s);
}

QCoro::Task<SavedOrder> ChannelService::refused(QString serverId, QString error) {
    // The lists shown were changed before the save; the stored order puts them back, and what
    // this service believed of them is read again.
    m_ownPlacements.remove(serverId);
    for (const ListenerPtr &l : std::as_const(m_listeners)) {
        if (l->serverId != serverId || l->closed) continue;
        // A listener with a read already out is flagged instead, so reads of one listener never
        // overlap.
        if (l->reading) l->readAgain = true;
        else read(l);
    }
    // A read of its own for the caller, separate from the listeners' reads.
    std::optional<Structure> stored = co_await getStructure(serverId);
    co_return SavedOrder{false, error, std::move(stored)};
}

int ChannelService::listenStructure(QString serverId, Handler handler) {
    // An empty server id gets one immediate handover of empty lists and handle 0, which
    // unsubscribe ignores because real handles start at 1.
    if (serverId.isEmpty()) {
        handler(QJsonArray(), QJsonArray(), QString());
        return 0;
    }
    const int handle = m_next++;
    auto l = std::make_shared<Listener>();
    l->serverId = serverId;
    l->handler = std::move(handler);
    m_listeners.insert(handle, l);
    const QString filter = u"server_id=eq."_s + serverId;
    // The callbacks hold only a weak pointer, so they never keep a listener alive after
    // unsubscribe.
    std::weak_ptr<Listener> weak = l;
    l->channel = m_realtime.subscribe(
        backend::serverStructureTopic(serverId),
        {{u"*"_s, u"channels"_s, filter}, {u"*"_s, u"channel_categories"_s, filter}},
        [this, weak](const backend::Change &change) {
            const ListenerPtr l = weak.lock();
            if (!l || l->closed) return;
            // A read out now may predate this change: it is applied after the read's lists.
            if (l->reading || !l->loaded) return l->waiting.append(change);
            apply(l, change);
        },
        [this, weak](const QString &status) {
            if (const ListenerPtr l = weak.lock(); l && !l->closed) onStatus(l, status);
        });
    // A socket that never comes up still gets the lists read once.
    QTimer::singleShot(5000, this, [this, weak] {
        const ListenerPtr l = weak.lock();
        if (l && !l->closed && !l->loaded && !l->reading) read(l);
    });
    return handle;
}

void ChannelService::unsubscribe(int handle) {
    // take() removes the listener; an unknown handle returns null and is ignored, and `closed`
    // stops a read still out when it resumes.
    const ListenerPtr l = m_listeners.take(handle);
    if (!l) return;
    l->closed = true;
    m_realtime.remove(l->channel);
}

void ChannelService::onStatus(const ListenerPtr &l, const QString &status) {
    // Every (re)subscription reads again: what changed while the connection was down is seen.
    if (status == u"SUBSCRIBED") {
        l->stopped = false;
        // A SUBSCRIBED during a read queues another read, because the running one may have started
        // before the subscription.
        if (l->reading) l->readAgain = true; // that read may predate the subscription
        else read(l);
    } else if (status == u"CHANNEL_ERROR" && !l->loaded && !l->reading) {
        read(l); // live changes are not coming for now; show what there is
    } else if (status == u"CLOSED") {
        // The server ended the subscription (it refused the token) and will send nothing more:
        // the page is told, with the lists as they are, or as read once when there are none yet.
        l->stopped = true;
        // Without a new read, the held lists are handed over again, now with the stopped text.
        if (l->loaded) deliver(l);
        else if (!l->reading) read(l);
    }
}

QCoro::Task<> ChannelService::read(ListenerPtr l) {
    l->reading = true;
    // Taken before the read, so only saves finished before it started count as shown by it.
    const quint64 savesBefore = m_savesDone;
    const std::optional<Structure> s = co_await getStructure(l->serverId);
    // A listener closed during the read is left as it is: nothing is stored, merged or delivered.
    if (l->closed) co_return;
    l->reading = false;
    if (s) {
        l->channels = s->channels;
        l->categories = s->categories;
        l->loaded = true;
        // A successful read resets the backoff.
        l->retries = 0;
        forgetOwnPlacements(l->serverId, savesBefore); // this read shows them
    } else {
        // The delay doubles per failure and is capped: retries 0 gives 500 ms, 3 gives 4000 ms, 6
        // and above give 32000 capped to 30000.
        readLater(l, std::min(500 << std::min(l->retries, 6), 30000));
        ++l->retries;
    }
    // A successful read always counts as a change; after a failure only merged waiting changes do,
    // and they go into the lists already held.
    bool changed = s.has_value();
    for (const backend::Change &change : std::exchange(l->waiting, {})) changed |= merge(l, change);
    // A stopped state unlike the last one shown also delivers, so a CLOSED arriving during a read
    // reaches the page.
    if (l->loaded && (changed || l->stopped != l->stopShown)) deliver(l);
    // A flagged read runs from a zero-delay timer, after this coroutine has cleared `reading`.
    if (std::exchange(l->readAgain, false)) readLater(l, 0);
}

void ChannelService::readLater(const ListenerPtr &l, int ms) {
    std::weak_ptr<Listener> weak = l;
    QTimer::singleShot(ms, this, [this, weak] {
        const ListenerPtr l = weak.lock();
        if (!l || l->closed) return;
        if (l->reading) l->readAgain = true;
        else read(l);
    });
}

bool ChannelService::merge(const ListenerPtr &l, const backend::Change &change) {
    const bool category = change.table == u"channel_categories";
    if (!category) {
        // A live change that shows this service's own save, or the channel gone, ends its entry.
        const auto own = m_ownPlacements.find(l->serverId);
        // For channels, an own record ends when a change deletes the channel or shows the saved
        // category: saved to A, an update with A drops it, one with B keeps it.
        const QString id = change.event == u"DELETE" ? change.oldId : change.row.value(u"id").toString();
        if (own != m_ownPlacements.end() && own->contains(id) &&
            (change.event == u"DELETE" || toChannelEntry(change.row).value(u"categoryId").toString() == own->value(id).categoryId)) {
            own->remove(id);
            if (own->isEmpty()) m_ownPlacements.erase(own);
        }
    }
    // The table picks both the list and its mapping; any table other than channel_categories is
    // treated as channels.
    return mergeLiveChange(category ? l->categories : l->channels, change, category ? toCategoryEntry : toChannelEntry);
}

void ChannelService::apply(const ListenerPtr &l, const backend::Change &change) {
    // Used only for live changes outside reads; it delivers only when the merge changed a list.
    if (merge(l, change)) deliver(l);
}

void ChannelService::deliver(const ListenerPtr &l) {
    // Recorded so read() can tell whether the page has been told about the current stopped state.
    l->stopShown = l->stopped;
    l->handler(l->channels, l->categories, l->stopped ? kStopped : QString());
}

} // namespace corvel::servers
