#pragma once

#include "backend/backend_client.h"
#include "backend/backend_realtime.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvel::messaging {

// Where a conversation's messages live: a server text channel, else a direct conversation.
struct Conversation {
    QString serverId, channelId, groupId;
    QString id() const { return channelId.isEmpty() ? groupId : channelId; }
};

struct NewMessage {
    QString senderId, content, type, replyTo;
};

// The stored kind of a new message: the given type, else "text"; text that is one GIF link
// and nothing else ("….gif", or an address of a GIF service) is "gif".
QString messageType(const QString &content, const QString &type = {});

// A backend timestamp ("2026-12-16T18:39:48.123456+00:00") as microseconds since the epoch.
std::optional<qint64> parseInstant(const QString &text);

// Labels of message times, in local time. Seconds since the epoch; none, or 0, is no time.
QString formatMessageTime(std::optional<qint64> seconds);
bool isSameDay(std::optional<qint64> a, std::optional<qint64> b);
QString formatDayLabel(std::optional<qint64> seconds, const QDateTime &now = QDateTime::currentDateTime());

// Writes and reads chat messages of every kind of conversation. A listener keeps one
// conversation's list equal to the database: it subscribes first and reads when the
// subscription stands, applies live changes in order by id, holds them while a read is out,
// and reads again what it holds after the connection comes back.
class MessageService : public QObject {
public:
    // The whole list (oldest first) after each change; `hasMore` with the first page, a failed
    // first page and each older page, absent otherwise.
    using Handler = std::function<void(const QJsonArray &messages, std::optional<bool> hasMore)>;
    // What changed since the last handing over: the whole list (the first time, and when the
    // list was read again), else the messages added or changed and the ids removed. Each
    // message carries `at` (microseconds), which with its id orders the list.
    struct Changes {
        bool whole = false;
        QJsonArray messages; // whole: the list, oldest first; else the added and changed ones
        QStringList removed;
        std::optional<bool> hasMore;
    };
    using ChangeHandler = std::function<void(const Changes &)>;
    // The list of `list` after `changes`, ordered by (at, id).
    static void applyChanges(QJsonArray &list, const Changes &changes);

    static constexpr int kPageSize = 50;
    static constexpr int kLoadUntilLimit = 500;

    MessageService(backend::BackendClient &client, backend::RealtimeClient &realtime)
        : m_client(client), m_realtime(realtime) {}
    ~MessageService() override;

    QCoro::Task<bool> sendMessage(Conversation conversation, NewMessage message);
    // False unless a message of `uid` with that id was changed.
    QCoro::Task<bool> editMessage(QString messageId, QString uid, QString content);
    QCoro::Task<bool> deleteMessage(QString messageId, QString uid);

    // 0 when the conversation is not named (the handler has had an empty list then).
    int listenMessages(Conversation conversation, Handler handler);
    // The same list handed over as changes, so a long list costs what a short one does.
    int listenMessageChanges(Conversation conversation, ChangeHandler handler);
    void unsubscribe(int handle);
    // Conversations with a list kept now: the ones the user has open. `watch` hears when one
    // gets its first listener (true) or loses its last (false).
    bool isListened(const QString &conversationId) const;
    void setListenedWatch(std::function<void(const QString &conversationId, bool listened)> watch) {
        m_listenedWatch = std::move(watch);
    }
    // Older messages added (0 when none, or on failure).
    QCoro::Task<int> loadMore(int handle);
    // Whether the message is in the list now; reads at most kLoadUntilLimit older messages.
    QCoro::Task<bool> loadUntilMessage(int handle, QString messageId);

private:
    struct Row {
        qint64 at = 0; // microseconds; with the id, the order of the conversation
        QString id;
        QJsonObject raw;
        QJsonObject view; // as last handed over
        bool fresh = false; // the view is up to date
    };
    struct Listener {
        QString conversation;
        int channel = 0;
        Handler handler;
        ChangeHandler changeHandler;
        bool whole = true;             // the next handing over is the whole list
        QStringList removed;           // since the last handing over
        bool closed = false;
        std::vector<Row> rows;         // ordered by (at, id)
        bool loaded = false;           // a first page is in
        bool complete = false;         // the rows reach back to the conversation's beginning
        int reads = 0;                 // reads out; live changes wait for them
        bool resyncAgain = false;      // the subscription came back while a read was out
        int retries = 0;               // failed reads in a row
        quint64 epoch = 0;             // bumped when the list is replaced
        QList<backend::Change> waiting;
        std::optional<bool> flag;      // to go out with the next delivery
        QHash<QString, QJsonObject> senders;  // user id → sender fields
        QHash<QString, QJsonValue> replies;   // message id → {id, content, type, sender_id} or null
        QSet<QString> sendersAsked, repliesAsked;
    };
    using ListenerPtr = std::shared_ptr<Listener>;

    QCoro::Task<> firstPage(ListenerPtr l);
    QCoro::Task<> resync(ListenerPtr l);
    void onStatus(const ListenerPtr &l, const QString &status);
    void readDone(const ListenerPtr &l);
    void retryLater(const ListenerPtr &l);
    void forgetLater(const ListenerPtr &l, const QStringList &ids, bool senders);
    void apply(Listener &l, const backend::Change &change);
    // Puts rows into the list by id; returns how many were new.
    int merge(Listener &l, const QJsonArray &rows);
    int listen(Conversation conversation, Handler handler, ChangeHandler changeHandler);
    static void stale(Listener &l) {
        for (Row &r : l.rows) r.fresh = false;
    }
    void deliver(const ListenerPtr &l, std::optional<bool> flag = std::nullopt);
    QCoro::Task<> lookUpSenders(ListenerPtr l, QStringList ids);
    QCoro::Task<> lookUpReplies(ListenerPtr l, QStringList ids);
    // `byId`: the list's rows by id (for a quoted message the list holds).
    QJsonObject view(const Listener &l, const Row &row, const QHash<QString, qsizetype> &byId) const;
    QJsonObject sender(const Listener &l, const QString &id) const;

    backend::BackendClient &m_client;
    backend::RealtimeClient &m_realtime;
    QHash<int, ListenerPtr> m_listeners;
    int m_next = 1;
    QHash<QString, int> m_listened; // conversation id → listeners
    std::function<void(const QString &, bool)> m_listenedWatch;
};

} // namespace corvel::messaging
