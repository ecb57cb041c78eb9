// Messages and one-to-one conversations through the client core against a real corvel-server:
// pages, live changes, catching up after a dropped connection, conversations and unread counts.
#include "bridge/bridge_api.h"
#include "common/run_task.h"
#include "common/server_process.h"
#include "common/signed_in_user.h"
#include "common/test_core.h"
#include "common/wait_until.h"
#include "messaging/messaging_direct.h"
#include "messaging/messaging_gifs.h"
#include "messaging/messaging_typing.h"
#include "messaging/messaging_messages.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

#include <memory>

// Readable failures for texts and lists of texts.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace Qt::StringLiterals;
using namespace corvel;
using corvel::test::runTask;
using corvel::test::ServerProcess;
using corvel::test::waitUntil;

namespace {

// Runs one statement through test::runSql and hands back its result as text; callers compare it
// with "1", read it with toInt or use it as a message id, so the statements here select a single
// value or none.
QString sql(const QString &statement) { return test::runSql(statement); }

// A signed-in test user with shortcuts that run the core's tasks through runTask and return their
// results directly.
struct User : test::SignedInUser {
    using SignedInUser::SignedInUser;
    // Returns the id of the one-to-one conversation of this user and `other`; the pair test shows
    // both sides get the same id, and opening one with oneself gives an empty id.
    QString dmWith(const User &other) { return runTask(core.direct.openOrCreateDm(uid, other.uid)); }
    // The conversation goes in the third field of the target, and the message carries this user as
    // sender plus an optional id of the message it replies to; false means the write was refused,
    // as for a reply to a message outside the conversation.
    bool send(const QString &conversation, const QString &text, const QString &replyTo = {}) {
        return runTask(core.messages.sendMessage({{}, {}, conversation}, {uid, text, {}, replyTo}));
    }
};

// What one listener has handed over.
struct Seen {
    // The last list handed over, replaced whole on each delivery rather than appended to.
    QJsonArray list;
    // Kept from the last delivery that carried a flag, so deliveries without one leave the earlier
    // answer; empty until the first flag arrives.
    std::optional<bool> hasMore;
    // Counts every callback, even one with an empty list, so a test can tell that the first read
    // of an empty conversation has arrived.
    int deliveries = 0;
    // Message texts in list order, oldest first as the listener delivers them.
    QStringList contents() const {
        QStringList out;
        for (const QJsonValue &v : list) out.append(v.toObject().value(u"content").toString());
        return out;
    }
    QStringList ids() const {
        QStringList out;
        for (const QJsonValue &v : list) out.append(v.toObject().value(u"id").toString());
        return out;
    }
};

// Returns the listener handle that loadMore, loadUntilMessage and unsubscribe take; `seen` is held
// by reference, so it has to outlive the listener until unsubscribe.
int listen(User &u, const QString &conversation, Seen &seen) {
    return u.core.messages.listenMessages({{}, {}, conversation}, [&seen](const QJsonArray &list, std::optional<bool> more) {
        seen.list = list;
        // A delivery with no flag keeps the earlier value instead of clearing it.
        if (more) seen.hasMore = more;
        ++seen.deliveries;
    });
}

// The conversation as a fresh read sees it, oldest first, in the order pages use.
QStringList freshIds(User &u, const QString &conversation) {
    // Ordered by time and then id, so messages that share a second still have one fixed order,
    // which page comparisons rely on.
    auto q = backend::Query::from(u"messages"_s);
    q.select(u"id"_s).eq(u"channel_id"_s, conversation).order(u"created_at"_s).order(u"id"_s);
    QStringList out;
    // Read through the user's own client, not through a listener, so it shows what the table holds
    // right now.
    for (const QJsonValue &v : runTask(u.core.client.execute(q)).data.toArray()) out.append(v.toObject().value(u"id").toString());
    return out;
}

// `count` messages of `sender` written straight into the database, `perSecond` sharing each time.
void writeMessages(const QString &conversation, const QString &sender, int count, int perSecond = 1) {
    // The rows go into the table directly rather than through sendMessage, with content m1..mN;
    // the time is the base instant plus (g-1)/perSecond seconds, using integer division. With
    // perSecond 7, m1–m7 get second 0, m8–m14 second 1, and 99 rows end at second 14.
    sql(u"insert into public.messages (channel_id, sender_id, content, created_at) "
        "select '%1', '%2', 'm' || g, timestamptz '2026-01-01 00:00:00+00' + ((g - 1) / %4) * interval '1 second' "
        "from generate_series(1, %3) g"_s.arg(conversation, sender).arg(count).arg(perSecond));
}

// The messages table locked by another session until release(): reads and writes of it wait,
// then go on together in whatever order the database picks.
struct TableHold {
    // Starts psql on the test database and opens a transaction that takes an exclusive lock on
    // messages; psql's input stays open, so the transaction stays open until release.
    TableHold() {
        psql.start(u"psql"_s, {ServerProcess::databaseUrl(), u"-qAt"_s});
        psql.waitForStarted();
        psql.write("begin; lock table public.messages in access exclusive mode;\n");
        // Polls pg_locks until the lock shows as granted; if that never happens `held` stays
        // false, and the tests assert on it before going on.
        held = waitUntil([] {
            return sql(u"select count(*) from pg_locks where relation = 'public.messages'::regclass and mode = 'AccessExclusiveLock' and granted"_s) == u"1";
        });
    }
    // Statements of others that wait for the table.
    static int waiting() {
        // Counts lock requests on messages that are not yet granted; tests wait for this number to
        // rise as proof that their reads and sends have reached the database and are queued behind
        // the hold.
        return sql(u"select count(*) from pg_locks where relation = 'public.messages'::regclass and not granted"_s).toInt();
    }
    // Committing frees the lock, closing the input lets psql exit, and waiting for it to finish
    // means the queued statements have been let go before the caller goes on.
    void release() {
        psql.write("commit;\n");
        psql.closeWriteChannel();
        psql.waitForFinished();
    }
    // Releases the lock if the test left early, for example through a failed ASSERT, so later
    // tests never find the table locked.
    ~TableHold() {
        if (psql.state() != QProcess::NotRunning) release();
    }
    QProcess psql;
    bool held = false;
};

// The MessagingTest tests sign their users in on this suite's `server`.
class MessagingTest : public test::ServerSuite<MessagingTest> {};

} // namespace

// Each case gives the content, the type the sender gave and the type expected; the cases show gif
// is chosen only when the whole content is one link of a recognised form, a given "gif" on plain
// text falls back to text, and "image" is kept.
TEST(MessageRules, TypeDetectionAppliesOnlyToOneWholeLink) {
    const struct { const char *content, *type, *expected; } cases[] = {
        {"https://media.tenor.com/abc/x.gif", "", "gif"},
        {"https://example.org/Kedi.GIF", "", "gif"},
        {"https://media.giphy.com/media/abc/giphy.webp", "", "gif"},
        {"https://tenor.com/view/cat-123", "", "text"},
        {"https://giphy.com/gifs/kedi-abc123", "", "text"},
        {"https://static.klipy.com/x/abc.mp4", "", "gif"},
        {"https://klipy.evil.example/x", "", "text"},
        {"https://x.example/p?f=.gif", "", "text"},
        {"https://example.org/a.gif?size=2", "", "gif"},
        {"bak şuna https://media.tenor.com/abc/x.gif", "", "text"},
        {"https://media.tenor.com/abc/x.gif ve bu", "", "text"},
        {"tenor.com çok iyi", "", "text"},
        {"klipy", "", "text"},
        {"report.gif", "", "text"},
        {"javascript://tenor.com/%0aalert(1)", "", "text"},
        {"https://notgiphy.com.evil.org/x", "", "text"},
        {"", "", "text"},
        {"https://media.tenor.com/abc/x.gif", "text", "gif"},
        {"merhaba", "gif", "text"},
        {"https://media.tenor.com/abc/x.gif", "gif", "gif"},
        {"https://media.tenor.com/abc/x.gif", "image", "image"},
    };
    // The content and type go into the failure message so a failing case can be identified.
    for (const auto &c : cases)
        EXPECT_EQ(messaging::messageType(QString::fromUtf8(c.content), QString::fromUtf8(c.type)).toStdString(), c.expected)
            << c.content << " / " << c.type;
}

// parseInstant returns microseconds since the epoch, with the zone offset subtracted.
TEST(MessageRules, InstantsAndLabels) {
    using messaging::parseInstant;
    EXPECT_EQ(parseInstant(u"1970-01-01T00:00:01.5+00:00"_s), 1500000);
    // One hour at +01:00 is midnight UTC, so only the one microsecond is left.
    EXPECT_EQ(parseInstant(u"1970-01-01T01:00:00.000001+01:00"_s), 1);
    EXPECT_EQ(parseInstant(u"1970-01-01 00:00:02Z"_s), 2000000);
    // A -03 offset puts local midnight three hours later in UTC: 3 × 3600 × 1,000,000 =
    // 10,800,000,000.
    EXPECT_EQ(parseInstant(u"1970-01-01T00:00:00-03"_s), 3 * 3600 * qint64(1000000));
    // Fraction digits are read by their place, not as an integer, so .000001 comes before .00001.
    EXPECT_LT(*parseInstant(u"2026-12-16T10:00:00.000001+00:00"_s), *parseInstant(u"2026-12-16T10:00:00.00001+00:00"_s));
    // A text that is not an instant gives no value instead of zero.
    EXPECT_FALSE(parseInstant(u"dün"_s));
    EXPECT_FALSE(parseInstant(QString()));

    // A fixed noon as "now", so the today, yesterday and full-date labels don't depend on when the
    // test runs.
    const QDateTime now(QDate(2026, 12, 16), QTime(12, 0));
    auto secs = [](const QDateTime &t) { return std::optional<qint64>(t.toSecsSinceEpoch()); };
    const QDateTime lastNight(QDate(2026, 12, 15), QTime(23, 59));
    EXPECT_EQ(messaging::formatDayLabel(secs(now.addSecs(-3600)), now), u"Bugün");
    EXPECT_EQ(messaging::formatDayLabel(secs(lastNight), now), u"Dün");
    EXPECT_EQ(messaging::formatDayLabel(secs(QDateTime(QDate(2026, 12, 14), QTime(12, 0))), now), u"14 Aralık 2026");
    EXPECT_EQ(messaging::formatDayLabel(std::nullopt, now), QString());
    // A zero time counts as no time and gives an empty label, the same as a missing one.
    EXPECT_EQ(messaging::formatDayLabel(0, now), QString());
    EXPECT_EQ(messaging::formatMessageTime(secs(QDateTime(QDate(2026, 12, 16), QTime(9, 5)))), u"09:05");
    EXPECT_EQ(messaging::formatMessageTime(std::nullopt), QString());
    // 23:59 and 00:00 of the same date are one day; a missing time never matches any day.
    EXPECT_TRUE(messaging::isSameDay(secs(lastNight), secs(QDateTime(QDate(2026, 12, 15), QTime(0, 0)))));
    EXPECT_FALSE(messaging::isSameDay(secs(lastNight), secs(now)));
    EXPECT_FALSE(messaging::isSameDay(secs(now), std::nullopt));
}

TEST(MessageRules, TypingLineAndGifAnswers) {
    // At most three names are shown, with the singular form for one typer and the plural form for
    // two or more; the fourth name is dropped.
    const struct { QStringList names; const char *text; } lines[] = {
        {{}, ""}, {{u"Ada"_s}, "Ada yazıyor..."}, {{u"Ada"_s, u"Bora"_s}, "Ada, Bora yazıyorlar..."},
        {{u"Ada"_s, u"Bora"_s, u"Cem"_s, u"Deniz"_s}, "Ada, Bora, Cem yazıyorlar..."},
    };
    for (const auto &l : lines) EXPECT_EQ(messaging::typingIndicator(l.names).toStdString(), l.text);

    // Item 7 has three formats, one of them a javascript: address; the output keeps only the gif
    // address.
    const QJsonObject item{{u"id"_s, 7}, {u"title"_s, u"kedi"_s}, {u"url"_s, u"https://g.test/7"_s},
                           {u"media_formats"_s, QJsonObject{{u"gif"_s, QJsonObject{{u"url"_s, u"https://g.test/7.gif"_s}}},
                                                            {u"tinygif"_s, QJsonObject{{u"url"_s, u"javascript:alert(1)"_s}}},
                                                            {u"webm"_s, QJsonObject{{u"url"_s, u"https://g.test/7.webm"_s}}}}}};
    // This item keeps its formats under "media" instead of "media_formats" and has its id as a
    // string, and it is still taken.
    const QJsonObject inMedia{{u"id"_s, u"8"_s}, {u"media"_s, QJsonObject{{u"tinygif"_s, QJsonObject{{u"url"_s, u"http://g.test/8.gif"_s}}}}}};
    // This item has only a data: address and no web address, so it is left out.
    const QJsonObject nothing{{u"id"_s, u"9"_s}, {u"url"_s, u"data:image/gif;base64,AA"_s}};
    // The same three items in the two answer shapes gifItems reads: a top-level "results" list and
    // a list nested under data.data.
    for (const QJsonObject &answer : {QJsonObject{{u"results"_s, QJsonArray{item, inMedia, nothing}}},
                                      QJsonObject{{u"data"_s, QJsonObject{{u"data"_s, QJsonArray{item, inMedia, nothing}}}}}}) {
        const QJsonArray items = messaging::gifItems(answer);
        ASSERT_EQ(items.size(), 2) << "an item with no web address is left out";
        const QJsonObject first = items[0].toObject();
        // The numeric id 7 comes out as the string "7".
        EXPECT_EQ(first.value(u"id").toString(), u"7");
        EXPECT_EQ(first.value(u"media_formats").toObject().keys(), QStringList{u"gif"_s}) << "only web addresses of the used formats";
        EXPECT_EQ(items[1].toObject().value(u"media_formats").toObject().value(u"tinygif").toObject().value(u"url").toString(), u"http://g.test/8.gif");
    }
    // An answer in neither shape gives an empty list.
    EXPECT_TRUE(messaging::gifItems(QJsonObject{{u"other"_s, 1}}).isEmpty());
}

// Typing crosses from one core to the other through the relay, named by the sender's profile,
// and ends on a word, on sending, or 5 s after the last change.
TEST_F(MessagingTest, TypingBetweenTwoCores) {
    // Two separate cores, so typing has to cross the relay to reach the other side.
    User a(*server, u"aylin"_s), b(*server, u"bülent"_s);
    // Loads the sender's profile, which is the name the other side hears.
    ASSERT_TRUE(runTask(a.core.session.refreshUserData()).has_value());
    const QString dm = a.dmWith(b);
    QStringList heard;
    int changes = 0;
    // The callback gets the full list of typers each time it changes.
    const int watching = b.core.typing.watch(dm, b.uid, [&](const QStringList &names) { heard = names, ++changes; });
    const int writing = a.core.typing.watch(dm, a.uid, [](const QStringList &) {});
    // Each side's join is answered before typing counts; a typed word retried until it lands.
    ASSERT_TRUE(waitUntil([&] {
        // Sent again on each try, because typing sent before this side's join has been answered
        // does not count; each try waits 300 ms, for at most 15 s overall.
        a.core.typing.typed(writing, u"aylin"_s);
        return waitUntil([&] { return !heard.isEmpty(); }, 300);
    }, 15000));
    EXPECT_EQ(heard, QStringList{u"aylin"_s});
    // An explicit stop clears the line on the other side without waiting for a timer.
    a.core.typing.stopped(writing);
    ASSERT_TRUE(waitUntil([&] { return heard.isEmpty(); }));
    a.core.typing.typed(writing, u"aylin"_s);
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));
    // Without another change the writer's own timer ends it.
    ASSERT_TRUE(waitUntil([&] { return heard.isEmpty(); }, 10000));
    // A typer whose end never comes (a writer gone mid-word) is forgotten after 5 s.
    a.core.relay.emit(u"chat:typing"_s, QJsonArray{QJsonObject{{u"channelId"_s, dm}, {u"isTyping"_s, true}}});
    // The event is sent straight through the relay with no stop ever following it, so only the
    // receiver's own 5 s limit can clear it.
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return heard.isEmpty(); }, 10000));
    // Both watches are ended so no relay callbacks outlive the test.
    a.core.typing.unwatch(writing);
    b.core.typing.unwatch(watching);
}

// Pages of 50 by (time, id): equal times at a page edge are neither lost nor repeated, the
// flag says whether a full page came, and the last page is short.
TEST_F(MessagingTest, PagesByTimeAndId) {
    // Two fresh users, so their conversation holds only the rows written below.
    User a(*server, u"ayla"_s), b(*server, u"berk"_s);
    const QString dm = a.dmWith(b);
    ASSERT_FALSE(dm.isEmpty());
    // 99 rows at seven per second put ties on both page edges.
    writeMessages(dm, b.uid, 99, 7); // seven share each second, across both page edges
    Seen seen;
    const int handle = listen(a, dm, seen);
    // The first page is the newest 50.
    ASSERT_TRUE(waitUntil([&] { return seen.list.size() == 50; }));
    EXPECT_EQ(seen.hasMore, true);
    const QStringList all = freshIds(a, dm);
    // all.mid(49) is indices 49–98, the newest 50 of 99, in the same order as a fresh read.
    EXPECT_EQ(seen.ids(), all.mid(49));
    // The second page holds the 49 left; since it is short, the flag turns false.
    EXPECT_EQ(runTask(a.core.messages.loadMore(handle)), 49);
    EXPECT_EQ(seen.hasMore, false);
    EXPECT_EQ(seen.ids(), all);
    // Reading past the oldest message adds nothing.
    EXPECT_EQ(runTask(a.core.messages.loadMore(handle)), 0);
    // The oldest message carries the sender's profile name and a createdAt object whose seconds
    // equal the base instant, m1's time.
    const QJsonObject first = seen.list.first().toObject();
    EXPECT_EQ(first.value(u"senderName").toString(), u"berk");
    EXPECT_EQ(first.value(u"createdAt").toObject().value(u"seconds").toInteger(),
              QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch());
    // The handle is ended before the next user starts listening.
    a.core.messages.unsubscribe(handle);

    // Exactly fifty: a full first page, and nothing older.
    User c(*server, u"cem"_s);
    // Exactly 50 messages fill the first page, so the flag says true even though nothing older
    // exists.
    const QString fifty = c.dmWith(b);
    writeMessages(fifty, c.uid, 50);
    Seen s50;
    const int h50 = listen(c, fifty, s50);
    ASSERT_TRUE(waitUntil([&] { return s50.list.size() == 50; }));
    EXPECT_EQ(s50.hasMore, true);
    // Only the empty older page shows there is nothing more.
    EXPECT_EQ(runTask(c.core.messages.loadMore(h50)), 0);
    EXPECT_EQ(s50.list.size(), 50);
    EXPECT_EQ(s50.hasMore, false) << "an empty older page says there is nothing more";
}

// Sends, edits and deletions reach the other side live; another's message cannot be changed,
// and saying so is a failure, not a success.
TEST_F(MessagingTest, LiveChangesAndRefusedWrites) {
    User a(*server, u"ada"_s), b(*server, u"bora"_s);
    const QString dm = a.dmWith(b);
    Seen seen;
    // b listens to the list, and below also to its changes, on the same conversation.
    const int handle = listen(b, dm, seen);
    // The same list kept from changes only: after the first read, each change carries only
    // what changed.
    QJsonArray fromChanges;
    int wholes = 0;
    qsizetype lastSize = 0;
    // Each change delivery is folded into fromChanges by applyChanges, so that list is built only
    // from changes.
    const int changesHandle = b.core.messages.listenMessageChanges({{}, {}, dm}, [&](const messaging::MessageService::Changes &c) {
        wholes += c.whole;
        // For a partial delivery, the number of changed plus removed messages.
        if (!c.whole) lastSize = c.messages.size() + c.removed.size();
        messaging::MessageService::applyChanges(fromChanges, c);
    });
    // Both listeners have delivered their first read before anything is sent.
    ASSERT_TRUE(waitUntil([&] { return seen.deliveries > 0 && wholes > 0; }));
    // An empty conversation reports nothing older.
    EXPECT_EQ(seen.hasMore, false);
    ASSERT_TRUE(a.send(dm, u"merhaba"_s));
    ASSERT_TRUE(a.send(dm, u"https://media.tenor.com/x/kedi.gif"_s));
    ASSERT_TRUE(waitUntil([&] { return seen.list.size() == 2; }));
    // The list is oldest first, so index 0 is the first message sent.
    const QString hello = seen.list[0].toObject().value(u"id").toString();
    // A whole-link gif is typed gif on the way in.
    EXPECT_EQ(seen.list[1].toObject().value(u"type").toString(), u"gif");
    ASSERT_TRUE(b.send(dm, u"selam"_s, hello));
    ASSERT_TRUE(waitUntil([&] { return seen.list.size() == 3; }));
    const QJsonObject reply = seen.list[2].toObject();
    EXPECT_EQ(reply.value(u"replyTo").toString(), hello);
    // The reply carries a preview of the message it answers: its text and its sender's name.
    EXPECT_EQ(reply.value(u"replyPreview").toObject().value(u"content").toString(), u"merhaba");
    EXPECT_EQ(reply.value(u"replyPreview").toObject().value(u"senderName").toString(), u"ada");

    // b did not send this message, so edit and delete return false instead of reporting success.
    EXPECT_FALSE(runTask(b.core.messages.editMessage(hello, b.uid, u"benim"_s))) << "not b's message";
    EXPECT_FALSE(runTask(b.core.messages.deleteMessage(hello, b.uid)));
    EXPECT_FALSE(runTask(a.core.messages.editMessage(u"00000000-0000-0000-0000-000000000000"_s, a.uid, u"x"_s)));
    // A target with no conversation is refused.
    EXPECT_FALSE(runTask(a.core.messages.sendMessage({}, {a.uid, u"kayıp"_s, {}, {}}))) << "no conversation";
    EXPECT_FALSE(a.send(dm, u"başka yere cevap"_s, u"00000000-0000-0000-0000-000000000000"_s));

    // The sender's own edit goes through; the wait also covers the reply's preview picking up the
    // new text.
    ASSERT_TRUE(runTask(a.core.messages.editMessage(hello, a.uid, u"merhaba!"_s)));
    ASSERT_TRUE(waitUntil([&] {
        return seen.list[0].toObject().value(u"content").toString() == u"merhaba!" &&
               seen.list[2].toObject().value(u"replyPreview").toObject().value(u"content").toString() == u"merhaba!";
    })) << "the reply shows the edited text";
    // An edit leaves an edit time on the message.
    EXPECT_TRUE(seen.list[0].toObject().value(u"editedAt").isString());
    ASSERT_TRUE(runTask(a.core.messages.deleteMessage(hello, a.uid)));
    // The database unlinks the reply; the list follows.
    ASSERT_TRUE(waitUntil([&] { return seen.list.size() == 2 && seen.list[1].toObject().value(u"replyTo").isNull(); }));
    // The deleted message is gone, and the reply is left standing without its link.
    EXPECT_EQ(seen.contents(), (QStringList{u"https://media.tenor.com/x/kedi.gif"_s, u"selam"_s}));
    EXPECT_TRUE(seen.list[1].toObject().value(u"replyPreview").isNull());

    // Id and text together, so an edit that was missed shows up as a difference, not only a
    // missing or extra id.
    auto ids = [](const QJsonArray &list) {
        QStringList out;
        for (const QJsonValue &v : list) out.append(v.toObject().value(u"id").toString() + v.toObject().value(u"content").toString());
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return ids(fromChanges) == ids(seen.list); })) << "changes add up to the list";
    // Only the first delivery was a whole list; every later one carried changes only.
    EXPECT_EQ(wholes, 1);
    // Changes that meet while a lookup is out travel together; one message alone travels alone.
    ASSERT_TRUE(a.send(dm, u"tek"_s));
    ASSERT_TRUE(waitUntil([&] { return ids(fromChanges) == ids(seen.list) && seen.list.size() == 3; }));
    // One send gives a delivery of size one.
    EXPECT_EQ(lastSize, 1) << "a change carries what changed, not the list";
    // The change listener ends here; the list listener goes on below.
    b.core.messages.unsubscribe(changesHandle);

    // A new sender sends and deletes at once: the deletion comes while the sender is looked up.
    User c(*server, u"can"_s);
    // A sender b's core has not seen yet, so each message needs a sender lookup.
    const QString dmc = c.dmWith(b);
    Seen sc;
    const int hc = listen(b, dmc, sc);
    ASSERT_TRUE(waitUntil([&] { return sc.deliveries > 0; }));
    // Each round sends and then at once deletes every message of the conversation through a direct
    // query, so the deletion can arrive while the sent message is still being looked up.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(c.send(dmc, u"geçici"_s));
        auto q = backend::Query::from(u"messages"_s);
        q.remove().eq(u"channel_id"_s, dmc);
        ASSERT_TRUE(runTask(c.core.client.execute(q)).ok());
    }
    ASSERT_TRUE(c.send(dmc, u"kalıcı"_s));
    // In the end only the message that was never deleted remains; none of the deleted ones linger.
    ASSERT_TRUE(waitUntil([&] { return sc.contents() == QStringList{u"kalıcı"_s}; })) << sc.contents().join(u',').toStdString();
    b.core.messages.unsubscribe(hc);
    // The first list listener is ended only now, after both conversations are done.
    b.core.messages.unsubscribe(handle);
}

// Rows written while the first page is being read show once, in their place.
TEST_F(MessagingTest, WritesDuringTheFirstReadShowOnce) {
    // 60 rows beforehand make a full first page with older messages behind it.
    User a(*server, u"asu"_s), b(*server, u"bek"_s);
    const QString dm = a.dmWith(b);
    writeMessages(dm, a.uid, 60);
    for (int round = 0; round < 3; ++round) {
        // The table is held while the listener starts, so its first read and these sends wait
        // together and go on in either order.
        TableHold hold;
        ASSERT_TRUE(hold.held);
        Seen seen;
        // The listener starts while the table is held, so its first read is queued.
        const int handle = listen(b, dm, seen);
        int sent = 0;
        for (int i = 0; i < 3; ++i)
            a.core.messages.sendMessage({{}, {}, dm}, {a.uid, u"r%1-%2"_s.arg(round).arg(i), {}, {}}).then([&](bool ok) { sent += ok; });
        // Four waiters: the first read and the three sends.
        ASSERT_TRUE(waitUntil([] { return TableHold::waiting() >= 4; })) << "the first read and the three sends wait";
        // Releasing lets the database run the queued statements in whatever order it picks.
        hold.release();
        ASSERT_TRUE(waitUntil([&] { return sent == 3; })) << sent << " sent, round " << round;
        const QStringList fresh = freshIds(a, dm);
        // Each of this round's texts appears exactly once.
        auto holdsTheSends = [&] {
            const QStringList texts = seen.contents();
            for (int i = 0; i < 3; ++i)
                if (texts.count(u"r%1-%2"_s.arg(round).arg(i)) != 1) return false;
            return true;
        };
        // The held list has to equal the newest part of a fresh read of the same length, with
        // nothing missing or out of order.
        ASSERT_TRUE(waitUntil([&] { return holdsTheSends() && seen.ids() == fresh.mid(fresh.size() - seen.list.size()); }))
            << seen.contents().join(u',').toStdString();
        const QStringList ids = seen.ids();
        // A set of the ids as large as the list means no id appears twice.
        EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), ids.size()) << "none twice";
        b.core.messages.unsubscribe(handle);
    }
}

// A receiver whose live connection drops, or whose server restarts, holds afterwards what a
// fresh read holds: what was sent, edited and deleted meanwhile, once.
TEST_F(MessagingTest, CatchesUpAfterTheConnectionComesBack) {
    // A server of this test's own on a fixed free port, so it can be stopped and started again at
    // the same address.
    const quint16 port = ServerProcess::freePort();
    auto own = std::make_unique<ServerProcess>(QStringList{}, test::testServerEnv(), port);
    // Both users sign in on this server, not on the shared one.
    ASSERT_TRUE(own->waitReady());
    User a(*own, u"arda"_s), b(*own, u"bade"_s);
    const QString dm = a.dmWith(b);
    ASSERT_TRUE(a.send(dm, u"önce"_s));
    ASSERT_TRUE(a.send(dm, u"silinecek"_s));
    Seen seen;
    const int handle = listen(b, dm, seen);
    ASSERT_TRUE(waitUntil([&] { return seen.list.size() == 2; }));
    // The second message is deleted and the first edited while the connection is down.
    const QString doomed = seen.list[1].toObject().value(u"id").toString();
    const QString first = seen.list[0].toObject().value(u"id").toString();

    // With the live connection gone, nothing from the three writes below can arrive as it happens.
    b.core.realtime.dropConnection(true); // and it stays away until released
    ASSERT_TRUE(a.send(dm, u"kopukken"_s));
    ASSERT_TRUE(runTask(a.core.messages.deleteMessage(doomed, a.uid)));
    ASSERT_TRUE(runTask(a.core.messages.editMessage(first, a.uid, u"önce (düzeltildi)"_s)));
    EXPECT_EQ(seen.contents(), (QStringList{u"önce"_s, u"silinecek"_s})) << "nothing came live";
    // After the release, only catching up can bring the edit, the deletion and the new message.
    b.core.realtime.releaseConnection();
    ASSERT_TRUE(waitUntil([&] { return seen.contents() == QStringList{u"önce (düzeltildi)"_s, u"kopukken"_s}; }, 20000))
        << seen.contents().join(u',').toStdString();

    // The server goes away; what is written meanwhile goes straight into the database, so only
    // reading again after the new server is up can bring it.
    own.reset();
    // Written without the server, straight into the table, with the database filling in the time.
    sql(u"insert into public.messages (channel_id, sender_id, content) values ('%1', '%2', 'sunucusuzken')"_s.arg(dm, a.uid));
    sql(u"delete from public.messages where id = '%1'"_s.arg(first));
    // Same port, so b's core finds the new server where the old one was.
    own = std::make_unique<ServerProcess>(QStringList{}, test::testServerEnv(), port);
    ASSERT_TRUE(own->waitReady());
    // The row inserted and the row deleted while no server ran both show.
    ASSERT_TRUE(waitUntil([&] { return seen.contents() == QStringList{u"kopukken"_s, u"sunucusuzken"_s}; }, 30000))
        << seen.contents().join(u',').toStdString();
    // Live delivery works again after the restart.
    ASSERT_TRUE(a.send(dm, u"yeniden"_s));
    ASSERT_TRUE(waitUntil([&] { return seen.contents().endsWith(u"yeniden"_s); }, 20000));
    // The final list equals a fresh read.
    EXPECT_EQ(seen.ids(), freshIds(b, dm));
    b.core.messages.unsubscribe(handle);
}

// An older page read while the list catches up after a drop stays in the list, whichever of
// the two reads the database answers first.
TEST_F(MessagingTest, OlderPagesSurviveACatchUp) {
    // Fresh users, so the conversation holds only the 200 rows written below.
    User a(*server, u"aziz"_s), b(*server, u"bengü"_s);
    const QString dm = a.dmWith(b);
    // 200 rows, enough for an initial page and two older ones in each round.
    writeMessages(dm, a.uid, 200);
    for (int round = 0; round < 3; ++round) {
        Seen seen;
        // Each round starts a new listener on the same conversation.
        const int handle = listen(b, dm, seen);
        ASSERT_TRUE(waitUntil([&] { return seen.list.size() >= 50; }));
        // A second page is read before the drop, so the list holds 100.
        ASSERT_GT(runTask(b.core.messages.loadMore(handle)), 0);
        // Dropping the connection makes the listener catch up once it is released.
        b.core.realtime.dropConnection(true);
        ASSERT_TRUE(a.send(dm, u"kopukken %1"_s.arg(round)));
        // The table is locked before the release, so the catch-up read is queued.
        TableHold hold;
        ASSERT_TRUE(hold.held);
        b.core.realtime.releaseConnection();
        ASSERT_TRUE(waitUntil([] { return TableHold::waiting() >= 1; }, 20000)) << "the catch-up read waits";
        int added = -1;
        // Started without waiting, so the older-page read is queued alongside the catch-up read.
        b.core.messages.loadMore(handle).then([&](int n) { added = n; });
        ASSERT_TRUE(waitUntil([] { return TableHold::waiting() >= 2; })) << "and the older page too";
        // The database picks which of the two reads runs first.
        hold.release();
        ASSERT_TRUE(waitUntil([&] { return added >= 0 && seen.contents().endsWith(u"kopukken %1"_s.arg(round)); }));
        // The third page adds 50, whichever read ran first.
        EXPECT_EQ(added, 50);
        const QStringList fresh = freshIds(a, dm);
        ASSERT_TRUE(waitUntil([&] { return seen.ids() == fresh.mid(fresh.size() - seen.list.size()); }));
        // 50 + 50 + 50 from three pages, plus the one message sent while away.
        EXPECT_EQ(seen.list.size(), 150 + 1) << "three pages and the message sent meanwhile";
        b.core.messages.unsubscribe(handle);
        // Removes this round's message sent while away, so the next round starts from the same
        // 200.
        sql(u"delete from public.messages where channel_id = '%1' and content like 'kopukken%%'"_s.arg(dm));
    }
}

// Reaching an old message reads back to it and no further than the bound; a message that is
// gone, or of another conversation, is not reached.
TEST_F(MessagingTest, LoadUntilMessage) {
    User a(*server, u"alp"_s), b(*server, u"bar"_s), c(*server, u"ceyda"_s);
    const QString dm = a.dmWith(b), other = a.dmWith(c);
    // 130 messages at three per second: m10, m11 and m12 share one second, and m1–m9 are older.
    writeMessages(dm, b.uid, 130, 3);
    writeMessages(other, c.uid, 1);
    // The target is m10 of this conversation.
    const QString target = sql(u"select id from public.messages where channel_id = '%1' and content = 'm10'"_s.arg(dm));
    // The single message of another conversation.
    const QString elsewhere = sql(u"select id from public.messages where channel_id = '%1'"_s.arg(other));
    Seen seen;
    const int handle = listen(a, dm, seen);
    ASSERT_TRUE(waitUntil([&] { return seen.list.size() == 50; }));
    // The newest held message is already in the list.
    const QString held = seen.ids().constLast();
    // Already held: true, and nothing is read.
    EXPECT_TRUE(runTask(a.core.messages.loadUntilMessage(handle, held)));
    EXPECT_FALSE(runTask(a.core.messages.loadUntilMessage(handle, elsewhere)));
    EXPECT_FALSE(runTask(a.core.messages.loadUntilMessage(handle, u"00000000-0000-0000-0000-000000000000"_s)));
    // None of the three calls read anything more.
    EXPECT_EQ(seen.list.size(), 50);
    // Reading back to the target.
    EXPECT_TRUE(runTask(a.core.messages.loadUntilMessage(handle, target)));
    const QStringList all = freshIds(a, dm);
    EXPECT_TRUE(seen.ids().contains(target));
    EXPECT_EQ(seen.ids(), all.mid(all.size() - seen.list.size())) << "from the target to the newest, without a gap";
    // Reading stops at the target's second, so at most m1–m9, 9 messages, stay unread.
    EXPECT_LE(all.size() - seen.list.size(), 9) << "no further back than the target's time";
    // An ordinary page then reads the rest.
    EXPECT_EQ(runTask(a.core.messages.loadMore(handle)), all.size() - seen.list.size());
    EXPECT_EQ(seen.ids(), all);
}

// The conversation of two people is one, whoever opens it and however often; it counts the
// other's messages after one's read mark.
TEST_F(MessagingTest, OneConversationPerPairAndUnreadCounts) {
    // a is a friend of neither b nor c until the loop below.
    User a(*server, u"aslı"_s), b(*server, u"burak"_s), c(*server, u"cansu"_s);
    QString fromA, fromB;
    // Both sides open at the same time, without waiting, and still end up with one conversation.
    a.core.direct.openOrCreateDm(a.uid, b.uid).then([&](QString id) { fromA = id; });
    b.core.direct.openOrCreateDm(b.uid, a.uid).then([&](QString id) { fromB = id; });
    ASSERT_TRUE(waitUntil([&] { return !fromA.isEmpty() && !fromB.isEmpty(); }));
    EXPECT_EQ(fromA, fromB);
    // Finding the conversation gives its id and the type "dm".
    const auto found = runTask(a.core.direct.findDmGroup(a.uid, b.uid));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, fromA);
    EXPECT_EQ(found->type, u"dm");
    EXPECT_FALSE(runTask(a.core.direct.findDmGroup(a.uid, c.uid)).has_value());
    // No conversation with oneself: an empty id.
    EXPECT_TRUE(runTask(a.core.direct.openOrCreateDm(a.uid, a.uid)).isEmpty()) << "not with oneself";
    // A group with people who are not friends is refused and comes back with an empty id.
    EXPECT_TRUE(runTask(a.core.direct.createGroup(u"üçümüz"_s, {a.uid, b.uid, c.uid})).id.isEmpty()) << "strangers";
    for (User *other : {&b, &c}) {
        // The friend request answers "sent", and accepting it answers true.
        ASSERT_EQ(runTask(a.core.client.rpc(u"send_friend_request"_s, QJsonObject{{u"_to"_s, other->uid}})).data.toString(), u"sent");
        ASSERT_TRUE(runTask(other->core.client.rpc(u"accept_friend_request"_s, QJsonObject{{u"_from"_s, a.uid}})).data.toBool());
    }
    const auto group = runTask(a.core.direct.createGroup(u"üçümüz"_s, {a.uid, b.uid, c.uid}));
    ASSERT_FALSE(group.id.isEmpty()) << group.error.toStdString();
    // Finding a and b's conversation still gives the one-to-one conversation, not the group.
    EXPECT_FALSE(runTask(a.core.direct.findDmGroup(a.uid, b.uid))->id == group.id) << "a group is not their conversation";

    // -1 when the overview has no entry for the other person, so a missing entry is not read as
    // zero unread.
    auto unreadOf = [&](User &u, const User &other) {
        const QJsonObject o = runTask(u.core.direct.getDmOverview(u.uid))->value(other.uid).toObject();
        return o.isEmpty() ? -1 : o.value(u"unread").toInt();
    };
    // aSees is what a counts as unread from b, bSees the reverse.
    const struct { const char *step; int aSees, bSees; } steps[] = {
        {"nothing sent", 0, 0},
        {"a sends two", 0, 2},  // never opened: everything of the other's is unread
        {"b reads", 0, 0},
        {"b sends one, a sends one", 1, 1},
        {"a reads", 0, 1},
    };
    // Each step does its action and then checks both counts. After "b sends one, a sends one": a
    // has read nothing, so b's message gives 1; b read before a's "4", so b also sees 1.
    for (const auto &s : steps) {
        const QString step = QString::fromUtf8(s.step);
        if (step == u"a sends two") {
            ASSERT_TRUE(a.send(fromA, u"1"_s) && a.send(fromA, u"2"_s));
        }
        if (step == u"b reads") {
            EXPECT_TRUE(runTask(b.core.direct.markDmRead(fromA, b.uid)));
        }
        if (step == u"b sends one, a sends one") {
            ASSERT_TRUE(b.send(fromA, u"3"_s) && a.send(fromA, u"4"_s));
        }
        if (step == u"a reads") {
            EXPECT_TRUE(runTask(a.core.direct.markDmRead(fromA, a.uid)));
        }
        EXPECT_EQ(unreadOf(a, b), s.aSees) << s.step;
        EXPECT_EQ(unreadOf(b, a), s.bSees) << s.step;
    }
    // The entry names the conversation and its last message, a's "4".
    const QJsonObject entry = runTask(a.core.direct.getDmOverview(a.uid))->value(b.uid).toObject();
    EXPECT_EQ(entry.value(u"channelId").toString(), fromA);
    EXPECT_EQ(entry.value(u"lastContent").toString(), u"4");
    EXPECT_EQ(entry.value(u"lastSenderId").toString(), a.uid);
    // c is only in the group, and groups are not listed in the overview.
    EXPECT_TRUE(runTask(c.core.direct.getDmOverview(c.uid))->isEmpty()) << "a group is not listed";
    // c is not in this conversation, so marking it read is refused and returns false.
    EXPECT_FALSE(runTask(c.core.direct.markDmRead(fromA, c.uid))) << "not c's conversation: refused, not done";
}

// Over the bridge the page names the conversation, never the sender; failures carry the texts
// the page shows.
TEST_F(MessagingTest, BridgeOperations) {
    User a(*server, u"akın"_s), b(*server, u"belgin"_s);
    // Core calls are registered for a's services, so every request acts as a.
    bridge::Dispatcher dispatcher(bridge::Schema::builtin());
    bridge::registerCoreApi(dispatcher, a.core.services());
    // Collects every message the dispatcher sends whose type starts with "update", across all
    // requests.
    QList<QJsonObject> updates;
    // The object that stands for the page the requests come from.
    QObject page;
    int extra = 0;
    // Each request gets a new @extra number; messages sent back are split into updates and the
    // answer, and the call waits until an answer arrives.
    auto ask = [&](QJsonObject request) {
        request.insert(u"@extra"_s, ++extra);
        QJsonObject answer;
        dispatcher.receive(QJsonDocument(request).toJson(QJsonDocument::Compact), &page, [&](const QByteArray &m) {
            const QJsonObject o = QJsonDocument::fromJson(m).object();
            if (o.value(u"@type").toString().startsWith(u"update")) updates.append(o);
            else answer = o;
        });
        EXPECT_TRUE(waitUntil([&] { return !answer.isEmpty(); }));
        return answer;
    };
    // The page passes only the other person; a is taken from the services.
    const QJsonObject opened = ask({{u"@type"_s, u"openDirectConversation"_s}, {u"userId"_s, b.uid}});
    const QString dm = opened.value(u"id").toString();
    ASSERT_FALSE(dm.isEmpty()) << QJsonDocument(opened).toJson().constData();
    EXPECT_EQ(ask({{u"@type"_s, u"findDirectConversation"_s}, {u"userId"_s, b.uid}}).value(u"conversation").toObject().value(u"id").toString(), dm);
    // The answer's type is "listening", and its "listener" value is the handle used for loading
    // more.
    const QJsonObject listening = ask({{u"@type"_s, u"listenMessages"_s}, {u"groupId"_s, dm}});
    ASSERT_EQ(listening.value(u"@type").toString(), u"listening");
    EXPECT_EQ(ask({{u"@type"_s, u"sendMessage"_s}, {u"groupId"_s, dm}, {u"content"_s, u"selam"_s}, {u"senderId"_s, b.uid}})
                  .value(u"@type").toString(), u"ok");
    // The list as the page keeps it: the whole list first, then changes.
    QJsonArray held;
    // Builds the list again from every update so far: an update with "messages" is a whole list,
    // the others carry "changed" and "removed".
    auto keep = [&] {
        held = {};
        for (const QJsonObject &u : std::as_const(updates)) {
            messaging::MessageService::Changes c;
            c.whole = u.contains(u"messages");
            c.messages = c.whole ? u.value(u"messages").toArray() : u.value(u"changed").toArray();
            for (const QJsonValue &id : u.value(u"removed").toArray()) c.removed.append(id.toString());
            messaging::MessageService::applyChanges(held, c);
        }
        return held.size() == 1;
    };
    ASSERT_TRUE(waitUntil(keep));
    EXPECT_TRUE(updates.first().contains(u"messages")) << "the first update is the whole list";
    const QJsonObject message = held[0].toObject();
    EXPECT_EQ(message.value(u"senderId").toString(), a.uid) << "the signed-in user, whatever the page says";
    // A send with no conversation, a send of type image, and an edit and a delete of a message
    // that does not exist each give an error with the text the page shows.
    const struct { QJsonObject request; const char *message; } failures[] = {
        {{{u"@type"_s, u"sendMessage"_s}, {u"content"_s, u"x"_s}}, "Mesaj gönderilemedi"},
        {{{u"@type"_s, u"sendMessage"_s}, {u"groupId"_s, dm}, {u"content"_s, u"x"_s}, {u"type"_s, u"image"_s}}, "Mesaj gönderilemedi"},
        {{{u"@type"_s, u"editMessage"_s}, {u"id"_s, u"00000000-0000-0000-0000-000000000000"_s}, {u"content"_s, u"x"_s}}, "Mesaj düzenlenemedi"},
        {{{u"@type"_s, u"deleteMessage"_s}, {u"id"_s, u"00000000-0000-0000-0000-000000000000"_s}}, "Mesaj silinemedi"},
    };
    for (const auto &f : failures) {
        const QJsonObject answer = ask(f.request);
        EXPECT_EQ(answer.value(u"@type").toString(), u"error");
        EXPECT_EQ(answer.value(u"message").toString().toStdString(), f.message);
    }
    // The single message fits on the first page, so loading more adds none.
    EXPECT_EQ(ask({{u"@type"_s, u"loadMoreMessages"_s}, {u"listener"_s, listening.value(u"listener")}}).value(u"added").toInt(), 0);
    // No user is given; the overview is the signed-in user's.
    const QJsonObject overview = ask({{u"@type"_s, u"getDmOverview"_s}});
    EXPECT_EQ(overview.value(u"entries").toObject().value(b.uid).toObject().value(u"lastContent").toString(), u"selam");
}
