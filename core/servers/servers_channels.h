#pragma once

#include "backend/backend_client.h"
#include "backend/backend_realtime.h"
#include "servers/servers_service.h"
#include "support/support_turns.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace corvel::servers {

inline const QString kNewCategoryName = QStringLiteral("Yeni Kategori");
inline constexpr int kMaxChannelName = 100; // channel and category names, in code points

// The user's text for a channel or category name the backend would refuse as stored, or empty:
// 1–100 characters, at least one of which shows (spaces of any script, fillers and zero-width
// characters alone are no name), without control, direction-override or line-breaking
// characters (they hide, reverse or break what others read). Other scripts, emoji and markup
// are text like any other. Callers trim first: the trimmed name is what they store.
QString channelNameProblem(const QString &name);
QString categoryNameProblem(const QString &name);

// A `channels` row as the channel column holds it: {id, name, type, position (0 when
// missing), categoryId (null when none)}.
QJsonObject toChannelEntry(const QJsonObject &row);
// A `channel_categories` row: {id, name, position (0 when missing)}.
QJsonObject toCategoryEntry(const QJsonObject &row);
using EntryMapping = QJsonObject (*)(const QJsonObject &row);
// Applies one live change to held entries: a deletion removes the entry of the old id, an
// insertion or update replaces the entry of its id or appends a new one. False when nothing
// changed (an unknown deletion, or a row equal to the held entry).
bool mergeLiveChange(QJsonArray &held, const backend::Change &change, EntryMapping toEntry);

// "Yazı Kanalı n" / "Sesli Kanal n": n is the number of channels of that type (entries) + 1.
QString defaultChannelName(const QString &type, const QJsonArray &channels);
// The position that puts a channel last in its group (`categoryId` empty: uncategorised),
// counting every channel of the group but `except`.
int positionAtEnd(const QJsonArray &channels, const QString &categoryId, const QString &except = {});

struct NewChannel {
    QString name;     // empty: the default name
    QString type;     // "voice", else "text"
    std::optional<int> position; // none: last of its group
    QString categoryId; // empty: uncategorised
};

struct Placement {
    QString id;
    QString categoryId; // empty: uncategorised
    int position = 0;
    // The category the caller held for the channel before this save (empty: uncategorised);
    // none: the service's own knowledge. A belief the server no longer holds refuses the save.
    std::optional<QString> fromCategoryId = std::nullopt;
};

struct CategoryPlace {
    QString id;
    int position = 0;
};

struct CreatedEntry {
    QJsonObject entry; // a channel or category entry; empty on failure
    QString error;
};

// A server's channels and categories as entries, by position (ties by id).
struct Structure {
    QJsonArray channels, categories;
};

// A whole-list save: on failure, the text for the user and the order the server holds now, so
// the caller can show it again.
struct SavedOrder {
    bool ok = false;
    QString error;
    std::optional<Structure> stored;
};

// A server's channels and categories: creation, renames, deletion, placements and order, and
// live lists. The backend's rules decide who may; a write it refuses is a failure, never a
// success. Placements and category orders are saved whole in one backend step each, and one
// server's saves (like one channel's or category's renames, and its creations) land in the
// order they were asked. A placement save says which category each channel was believed to be
// in, so a list made before another device's move is refused instead of undoing it.
class ChannelService : public QObject {
public:
    // `stopped`: empty while the lists follow the database, else the user's text for why they no
    // longer do (the server ended the subscription).
    using Handler = std::function<void(const QJsonArray &channels, const QJsonArray &categories, const QString &stopped)>;

    ChannelService(backend::BackendClient &client, backend::RealtimeClient &realtime, QObject *parent = nullptr)
        : QObject(parent), m_client(client), m_realtime(realtime), m_turns(this) {}
    ~ChannelService() override;

    QCoro::Task<CreatedEntry> createChannel(QString serverId, NewChannel channel);
    QCoro::Task<Outcome> renameChannel(QString channelId, QString name);
    QCoro::Task<Outcome> deleteChannel(QString channelId);
    QCoro::Task<SavedOrder> saveChannelPlacements(QString serverId, QList<Placement> placements);
    // `name` empty: "Yeni Kategori"; no position: after the last category.
    QCoro::Task<CreatedEntry> createCategory(QString serverId, QString name, std::optional<int> position);
    QCoro::Task<Outcome> renameCategory(QString categoryId, QString name);
    // Its channels stay, uncategorised, at their positions.
    QCoro::Task<Outcome> deleteCategory(QString categoryId);
    QCoro::Task<SavedOrder> reorderCategories(QString serverId, QList<CategoryPlace> order);

    // One read; none when it failed.
    QCoro::Task<std::optional<Structure>> getStructure(QString serverId);

    // Keeps a server's lists equal to the database and hands both over whole after every change:
    // subscribed first, read again each time the subscription stands (the first time and after
    // every reconnection), with live changes that arrive during a read applied after it.
    int listenStructure(QString serverId, Handler handler);
    void unsubscribe(int handle);

private:
    struct Listener {
        QString serverId;
        int channel = 0;
        Handler handler;
        QJsonArray channels, categories;
        bool loaded = false;
        bool closed = false;
        bool stopped = false;     // the server ended the subscription
        bool stopShown = false;   // the last handover said so
        bool reading = false;
        bool readAgain = false;   // asked to read while a read was out
        int retries = 0;
        QList<backend::Change> waiting; // arrived during a read
    };
    using ListenerPtr = std::shared_ptr<Listener>;

    void onStatus(const ListenerPtr &l, const QString &status);
    QCoro::Task<> read(ListenerPtr l);
    void readLater(const ListenerPtr &l, int ms);
    // Applies a live change to the held lists; true when they changed.
    bool merge(const ListenerPtr &l, const backend::Change &change);
    void apply(const ListenerPtr &l, const backend::Change &change);
    void deliver(const ListenerPtr &l);
    // The category this service believes `channelId` is in (empty: uncategorised): its own save
    // not yet seen in a list, else a live list's; none when it holds no list of the server.
    std::optional<QString> believedCategory(const QString &serverId, const QString &channelId) const;
    void forgetOwnPlacements(const QString &serverId, quint64 upTo);
    // The server's stored order, and every list of that server shown again from a new read.
    QCoro::Task<SavedOrder> refused(QString serverId, QString error);

    QCoro::Task<Outcome> writeName(QString table, QString id, QString name, QString failure, QString log);
    QCoro::Task<Outcome> removeChannel(QString channelId);
    QCoro::Task<Outcome> removeCategory(QString categoryId);
    QCoro::Task<SavedOrder> writePlacements(QString serverId, QList<Placement> placements);
    QCoro::Task<CreatedEntry> addChannel(QString serverId, NewChannel channel);
    QCoro::Task<CreatedEntry> addCategory(QString serverId, QString name, std::optional<int> position);
    QCoro::Task<SavedOrder> writeOrder(QString serverId, QList<CategoryPlace> order);

    backend::BackendClient &m_client;
    backend::RealtimeClient &m_realtime;
    support::KeyedTurns m_turns;
    QHash<int, ListenerPtr> m_listeners;
    int m_next = 1;
    // This service's saved placements a live list may not show yet: server → channel → the
    // category saved and the number of the save. A list read after that save, or a live change
    // showing it, makes the entry redundant.
    struct OwnPlacement {
        QString categoryId;
        quint64 save = 0;
    };
    QHash<QString, QHash<QString, OwnPlacement>> m_ownPlacements;
    quint64 m_savesDone = 0;
};

} // namespace corvel::servers
