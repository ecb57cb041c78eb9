// Desktop notifications: the notifier on a real client core against a real corvel-server,
// talking to a recording stand-in for the desktop's notification service on a private D-Bus
// bus of its own (dbus-daemon), while a second user writes through the bridge as the page does.
#include "bridge/bridge_api.h"
#include "bridge/bridge_dispatcher.h"
#include "common/run_task.h"
#include "common/server_process.h"
#include "common/signed_in_user.h"
#include "common/wait_until.h"
#include "host/host_notifier.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace Qt::StringLiterals;
using namespace corvel;
using corvel::test::runTask;
using corvel::test::waitUntil;

namespace {

// The desktop's notification service as far as the notifier uses it: records every call.
class StandIn : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString appName, icon, summary, body;
        uint replaces = 0, id = 0;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Call> notifies;
    QList<uint> closed;
    bool answer = true; // false: takes calls and never answers, as a hung service would
    uint next = 41;
    QList<QPair<QDBusMessage, uint>> held; // Notify calls not answered yet, with their ids

    // A slow service answering at last.
    void answerHeld() {
        for (const auto &[call, id] : std::as_const(held)) QDBusConnection(heldOn).send(call.createReply(id));
        held.clear();
    }

public Q_SLOTS:
    QStringList GetCapabilities() { return {u"body"_s, u"body-markup"_s, u"actions"_s}; }
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int) {
        const uint id = replaces ? replaces : ++next;
        notifies.append({app, icon, summary, body, replaces, id, actions, hints});
        if (!answer) {
            setDelayedReply(true);
            held.append({message(), id});
            heldOn = connection().name();
        }
        return id;
    }
    void CloseNotification(uint id) { closed.append(id); }

private:
    QString heldOn;
};

// A session bus of the test's own, so nothing reaches the desktop the tests run on.
struct PrivateBus {
    PrivateBus() {
        // No service directories: a name nobody owns is absent, never started on demand.
        QFile config(dir.filePath(u"bus.conf"_s));
        config.open(QIODevice::WriteOnly);
        config.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>");
        config.close();
        daemon.start(u"dbus-daemon"_s, {u"--config-file="_s + config.fileName(), u"--nofork"_s, u"--print-address=1"_s});
        if (daemon.waitForReadyRead(10000)) address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString &name : std::as_const(names)) QDBusConnection::disconnectFromBus(name);
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    QDBusConnection connect(const QString &name) {
        names.append(name);
        return QDBusConnection::connectToBus(address, name);
    }
    // The stand-in takes the service's name on a connection of its own.
    bool serve(StandIn &standIn) {
        QDBusConnection c = connect(u"stand-in-%1"_s.arg(names.size()));
        return c.registerObject(QLatin1StringView(host::DesktopNotifier::kPath), &standIn, QDBusConnection::ExportAllSlots) &&
               c.registerService(QLatin1StringView(host::DesktopNotifier::kService));
    }
    void emitSignal(const QString &name, const QVariantList &args) {
        QDBusConnection c = QDBusConnection(names.last());
        QDBusMessage signal = QDBusMessage::createSignal(QLatin1StringView(host::DesktopNotifier::kPath),
                                                         QLatin1StringView(host::DesktopNotifier::kService), name);
        signal.setArguments(args);
        c.send(signal);
    }
    QTemporaryDir dir;
    QProcess daemon;
    QString address;
    QStringList names;
};

// The second user, writing as the page does: through the bridge of a core of its own.
struct Sender : test::SignedInUser {
    Sender(const test::ServerProcess &server, const QString &nickname) : SignedInUser(server, nickname) {
        bridge::registerCoreApi(dispatcher, core.services());
    }
    bool send(const QString &conversation, const QString &to, const QString &text) {
        QJsonObject answer;
        const QJsonObject request{{u"@type"_s, u"sendMessage"_s}, {u"@extra"_s, ++extra}, {u"groupId"_s, conversation},
                                  {u"content"_s, text}, {u"notifyUserId"_s, to}};
        dispatcher.receive(QJsonDocument(request).toJson(QJsonDocument::Compact), &page,
                           [&](const QByteArray &m) { answer = QJsonDocument::fromJson(m).object(); });
        return waitUntil([&] { return !answer.isEmpty(); }) && answer.value(u"@type").toString() == u"ok";
    }
    bridge::Dispatcher dispatcher{bridge::Schema::builtin()};
    QObject page;
    int extra = 0;
};

// The recipient: a core with the notifier on it, and a window whose focus the test sets.
struct Recipient : test::SignedInUser {
    Recipient(const test::ServerProcess &server, const QString &nickname, QDBusConnection bus)
        : SignedInUser(server, nickname), notifier(core, bus, [this] {
              ++focusAsked;
              return focused;
          }) {
        QObject::connect(&notifier, &host::DesktopNotifier::openRequested, &notifier,
                         [this](const QString &path, const QString &user) { opened.append(path + u' ' + user); });
    }
    bool focused = false;
    int focusAsked = 0; // the notifier looks at focus when it decides
    host::DesktopNotifier notifier;
    QStringList opened;
};

class NotifierTest : public test::ServerSuite<NotifierTest> {
protected:
    void SetUp() override { ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start"; }
    PrivateBus bus;
};

TEST(NotificationBody, CleanShortText) {
    const QString huge = u"a"_s.repeated(100 * 1024);
    const struct { QString text; bool markup; int limit; QString body; } cases[] = {
        {u"merhaba"_s, true, 200, u"merhaba"_s},
        {u"<b>kalın</b> & \"tırnak\""_s, true, 200, u"&lt;b&gt;kalın&lt;/b&gt; &amp; &quot;tırnak&quot;"_s},
        {u"<b>kalın</b> & co"_s, false, 200, u"<b>kalın</b> & co"_s},
        {u"  bir\n\n\tiki\u0007\u0000üç\r\n"_s, true, 200, u"bir iki üç"_s},
        // A direction override would turn the rest of the popup around.
        {u"abc\u202Edef"_s, true, 200, u"abc def"_s},
        {u"0123456789"_s, true, 5, u"01234…"_s},
        {u"0123\U0001F469\u200D\U0001F4BB"_s, true, 5, u"0123\U0001F469\u200D\U0001F4BB"_s}, // one emoji, never split
        {u"0123\U0001F469\u200D\U0001F4BBx"_s, true, 5, u"0123\U0001F469\u200D\U0001F4BB…"_s},
        {huge, true, 200, u"a"_s.repeated(200) + u"…"_s},
        {u"\u0001\u0002\n"_s, true, 200, QString()},
    };
    for (const auto &c : cases) EXPECT_EQ(host::notificationBody(c.text, c.markup, c.limit), c.body) << c.text.left(40).toStdString();
}

TEST_F(NotifierTest, OneNotificationPerConversationUntilItIsOpen) {
    StandIn standIn;
    ASSERT_TRUE(bus.serve(standIn));
    Recipient a(*server, u"ayla"_s, bus.connect(u"a"_s));
    Sender b(*server, u"<i>berk</i>"_s);
    const QString dm = runTask(b.core.direct.openOrCreateDm(b.uid, a.uid));
    ASSERT_FALSE(dm.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));
    EXPECT_EQ(a.notifier.unreadConversations(), 0);

    // Away from the window: one notification, with markup arriving as text.
    ASSERT_TRUE(b.send(dm, a.uid, u"selam <b>ayla</b> & herkes"_s));
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 1; }));
    const StandIn::Call first = standIn.notifies[0];
    EXPECT_EQ(first.appName, u"Corvel");
    EXPECT_EQ(first.icon, u"corvel");
    EXPECT_EQ(first.replaces, 0u);
    EXPECT_EQ(first.summary, u"<i>berk</i>") << "the sender's name from the profile, as text";
    EXPECT_EQ(first.body, u"selam &lt;b&gt;ayla&lt;/b&gt; &amp; herkes");
    EXPECT_EQ(first.actions.value(0), u"default");
    EXPECT_EQ(first.hints.value(u"desktop-entry"_s).toString(), u"app.corvel.desktop") << "the desktop file's name";
    EXPECT_EQ(first.hints.value(u"category"_s).toString(), u"im.received");
    EXPECT_TRUE(waitUntil([&] { return a.notifier.unreadConversations() == 1; }));

    // The next message replaces it; a long one with control characters is cut clean.
    const QString longText = u"ikinci\u0001\n\n satır "_s + u"uzun "_s.repeated(790);
    ASSERT_TRUE(b.send(dm, a.uid, longText));
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 2; }));
    EXPECT_EQ(standIn.notifies[1].replaces, first.id);
    const QString body = standIn.notifies[1].body;
    EXPECT_TRUE(body.startsWith(u"ikinci satır uzun uzun")) << body.toStdString();
    EXPECT_TRUE(body.endsWith(u"…"));
    EXPECT_LE(body.size(), 201);
    EXPECT_EQ(a.notifier.unreadConversations(), 1) << "conversations, not messages";

    // A click asks the window for the conversation.
    bus.emitSignal(u"ActionInvoked"_s, {first.id, u"default"_s});
    ASSERT_TRUE(waitUntil([&] { return !a.opened.isEmpty(); }));
    EXPECT_EQ(a.opened, QStringList{u"/DirectMessaging "_s + b.uid});

    // Open in the focused window: the notification goes, the count drops, nothing new shows.
    ASSERT_TRUE(b.send(dm, a.uid, u"üçüncü"_s));
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 3; }));
    a.focused = true;
    const int listener = a.core.messages.listenMessages({{}, {}, dm}, [](const QJsonArray &, std::optional<bool>) {});
    ASSERT_TRUE(runTask(a.core.direct.markDmRead(dm, a.uid)));
    EXPECT_TRUE(waitUntil([&] { return standIn.closed.contains(standIn.notifies[2].id); }));
    EXPECT_TRUE(waitUntil([&] { return a.notifier.unreadConversations() == 0; }));
    const int asked = a.focusAsked;
    ASSERT_TRUE(b.send(dm, a.uid, u"görüyor musun"_s));
    ASSERT_TRUE(waitUntil([&] { return a.focusAsked > asked; })) << "decided while the window showed it";
    // The window loses focus: the next message shows again, the one seen in the window never did.
    a.focused = false;
    ASSERT_TRUE(b.send(dm, a.uid, u"dördüncü"_s));
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() >= 4 && standIn.notifies.last().body == u"dördüncü"; }));
    for (const StandIn::Call &c : std::as_const(standIn.notifies)) EXPECT_NE(c.body, u"görüyor musun");
    // Back to the window, where the conversation is open: that notification has been read.
    a.focused = true;
    a.notifier.windowActivated();
    EXPECT_TRUE(waitUntil([&] { return standIn.closed.contains(standIn.notifies.last().id); }));
    a.focused = false;
    EXPECT_EQ(a.notifier.unreadConversations(), 0) << "an open conversation is not counted";
    a.core.messages.unsubscribe(listener);
    EXPECT_TRUE(waitUntil([&] { return a.notifier.unreadConversations() == 1; }));

    // One's own messages (from this or another device) never notify.
    const qsizetype before = standIn.notifies.size();
    ASSERT_TRUE(runTask(a.core.messages.sendMessage({{}, {}, dm}, {a.uid, u"kendi mesajım"_s, {}, {}})));
    ASSERT_TRUE(b.send(dm, a.uid, u"beşinci"_s));
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() > before && standIn.notifies.last().body == u"beşinci"; }));
    EXPECT_EQ(standIn.notifies.size(), before + 1);
}

TEST_F(NotifierTest, FriendRequestOpensTheFriendsScreen) {
    StandIn standIn;
    ASSERT_TRUE(bus.serve(standIn));
    Recipient a(*server, u"aras"_s, bus.connect(u"a"_s));
    Sender b(*server, u"bade"_s);
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));
    backend::UserRecord me;
    me.userID = b.uid;
    me.nickName = u"bade"_s;
    ASSERT_TRUE(runTask(b.core.friends.sendFriendRequest(me, a.uid)).ok);
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 1; }));
    EXPECT_EQ(standIn.notifies[0].summary, u"bade");
    EXPECT_EQ(standIn.notifies[0].body, u"Size arkadaşlık isteği gönderdi");
    bus.emitSignal(u"ActionInvoked"_s, {standIn.notifies[0].id, u"default"_s});
    ASSERT_TRUE(waitUntil([&] { return !a.opened.isEmpty(); }));
    EXPECT_EQ(a.opened, QStringList{u"/AddFriends "_s});
    // Another notification's click, or another action, is not ours.
    bus.emitSignal(u"ActionInvoked"_s, {uint(9999), u"default"_s});
    bus.emitSignal(u"ActionInvoked"_s, {standIn.notifies[0].id, u"default"_s});
    Sender c(*server, u"cem"_s);
    me.userID = c.uid;
    me.nickName = u"cem"_s;
    ASSERT_TRUE(runTask(c.core.friends.sendFriendRequest(me, a.uid)).ok);
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 2; }));
    EXPECT_EQ(a.opened.size(), 1);
    bus.emitSignal(u"ActionInvoked"_s, {standIn.notifies[1].id, u"dismiss"_s});

    // A request of one's own accepted by the other side.
    Sender d(*server, u"deniz"_s);
    me.userID = a.uid;
    me.nickName = u"aras"_s;
    ASSERT_TRUE(runTask(a.core.friends.sendFriendRequest(me, d.uid)).ok);
    ASSERT_TRUE(runTask(d.core.friends.acceptFriendRequest(d.uid, a.uid)));
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 3; }));
    EXPECT_EQ(standIn.notifies[2].summary, u"deniz");
    EXPECT_EQ(standIn.notifies[2].body, u"Arkadaşlık isteğinizi kabul etti");
    bus.emitSignal(u"ActionInvoked"_s, {standIn.notifies[2].id, u"default"_s});
    ASSERT_TRUE(waitUntil([&] { return a.opened.size() == 2; }));
    EXPECT_EQ(a.opened.last(), u"/AddFriends ");
    // Accepting a request oneself is no news; a later request shows as usual.
    ASSERT_TRUE(runTask(a.core.friends.acceptFriendRequest(a.uid, c.uid)));
    Sender e(*server, u"ece"_s);
    me.userID = e.uid;
    me.nickName = u"ece"_s;
    ASSERT_TRUE(runTask(e.core.friends.sendFriendRequest(me, a.uid)).ok);
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 4; }));
    EXPECT_EQ(standIn.notifies[3].summary, u"ece");
    EXPECT_EQ(standIn.notifies[3].body, u"Size arkadaşlık isteği gönderdi");
    EXPECT_EQ(a.opened.size(), 2) << "an action other than the click opened something";
}

TEST_F(NotifierTest, AnAbsentOrHungServiceNeverHoldsTheCore) {
    Recipient a(*server, u"asu"_s, bus.connect(u"a"_s));
    Sender b(*server, u"bora"_s);
    const QString dm = runTask(b.core.direct.openOrCreateDm(b.uid, a.uid));
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));
    // Nobody owns the name: the message still counts.
    ASSERT_TRUE(b.send(dm, a.uid, u"kimse yok"_s));
    EXPECT_TRUE(waitUntil([&] { return a.notifier.unreadConversations() == 1; }));

    // A service that takes calls and never answers: the core goes on meanwhile.
    StandIn hung;
    hung.answer = false;
    ASSERT_TRUE(bus.serve(hung));
    ASSERT_TRUE(b.send(dm, a.uid, u"cevap yok"_s));
    ASSERT_TRUE(waitUntil([&] { return hung.notifies.size() == 1; }));
    Sender c(*server, u"cansu"_s);
    const QString dm2 = runTask(c.core.direct.openOrCreateDm(c.uid, a.uid));
    ASSERT_TRUE(c.send(dm2, a.uid, u"ben de"_s));
    EXPECT_TRUE(waitUntil([&] { return a.notifier.unreadConversations() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return hung.notifies.size() == 2; })) << "another conversation's notification is not held by the first";
}

// A message coming while the service has not yet answered for the previous one waits for
// that one's id, so it replaces it rather than adding a second notification.
TEST_F(NotifierTest, AMessageWhileTheFirstIsUnansweredReplacesIt) {
    StandIn slow;
    slow.answer = false;
    ASSERT_TRUE(bus.serve(slow));
    Recipient a(*server, u"ege"_s, bus.connect(u"a"_s));
    Sender b(*server, u"bilge"_s);
    const QString dm = runTask(b.core.direct.openOrCreateDm(b.uid, a.uid));
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));
    ASSERT_TRUE(b.send(dm, a.uid, u"bir"_s));
    ASSERT_TRUE(waitUntil([&] { return slow.held.size() == 1; }));
    // The focus is looked at twice on the way to showing a message; after that it is shown.
    const int asked = a.focusAsked;
    ASSERT_TRUE(b.send(dm, a.uid, u"iki"_s));
    ASSERT_TRUE(waitUntil([&] { return a.focusAsked >= asked + 2; }));
    EXPECT_EQ(slow.notifies.size(), 1) << "sent before the first one's id was known";
    slow.answerHeld();
    ASSERT_TRUE(waitUntil([&] { return slow.notifies.size() == 2; }));
    EXPECT_EQ(slow.notifies[1].replaces, slow.notifies[0].id);
    EXPECT_EQ(slow.notifies[1].body, u"iki");
}

// The desktop's service restarting (another process takes the name) while a message was on
// its way to the old one: the new one shows it, and the old one's late answers change nothing.
TEST_F(NotifierTest, AMessageOnItsWayWhenTheServiceRestartsIsShownByTheNewOne) {
    StandIn hung;
    hung.answer = false;
    ASSERT_TRUE(bus.serve(hung));
    const QString hungOn = bus.names.last();
    Recipient a(*server, u"efe"_s, bus.connect(u"a"_s));
    Sender b(*server, u"bahar"_s);
    const QString dm = runTask(b.core.direct.openOrCreateDm(b.uid, a.uid));
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));
    ASSERT_TRUE(b.send(dm, a.uid, u"bir"_s));
    ASSERT_TRUE(waitUntil([&] { return hung.held.size() == 1; }));
    const int asked = a.focusAsked;
    ASSERT_TRUE(b.send(dm, a.uid, u"iki"_s));
    ASSERT_TRUE(waitUntil([&] { return a.focusAsked >= asked + 2; }));

    QDBusConnection(hungOn).unregisterService(QLatin1StringView(host::DesktopNotifier::kService));
    StandIn fresh;
    ASSERT_TRUE(bus.serve(fresh));
    ASSERT_TRUE(waitUntil([&] { return fresh.notifies.size() == 1; })) << "the message on its way was lost";
    EXPECT_EQ(fresh.notifies[0].body, u"iki");
    EXPECT_EQ(fresh.notifies[0].replaces, 0u) << "the old service's id means nothing to the new one";
    // The old service answers at last: nothing is closed or replaced on the new one for it.
    hung.answerHeld();
    ASSERT_TRUE(b.send(dm, a.uid, u"üç"_s));
    ASSERT_TRUE(waitUntil([&] { return fresh.notifies.size() == 2; }));
    EXPECT_EQ(fresh.notifies[1].replaces, fresh.notifies[0].id);
    EXPECT_TRUE(fresh.closed.isEmpty());
}

// The same account reading the conversation on another device: the title stops counting it
// and its notification goes, as it would when read in this window.
TEST_F(NotifierTest, AConversationReadOnAnotherDeviceIsNoLongerUnread) {
    StandIn standIn;
    ASSERT_TRUE(bus.serve(standIn));
    Recipient a(*server, u"aslı"_s, bus.connect(u"a"_s));
    Sender b(*server, u"baran"_s);
    const QString dm = runTask(b.core.direct.openOrCreateDm(b.uid, a.uid));
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));
    ASSERT_TRUE(b.send(dm, a.uid, u"selam"_s));
    ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == 1 && a.notifier.unreadConversations() == 1; }));

    test::TestCore phone(test::TestCore::configFor(*server));
    const QString email = test::runSql(u"select email from auth.users where id = '%1'"_s.arg(a.uid));
    ASSERT_TRUE(runTask(phone.auth.signInWithEmail(email, u"secret-pass-1"_s)).ok);
    ASSERT_TRUE(waitUntil([&] { return phone.session.uid() == a.uid; }));
    ASSERT_TRUE(runTask(phone.direct.markDmRead(dm, a.uid)));
    EXPECT_TRUE(waitUntil([&] { return a.notifier.unreadConversations() == 0; })) << "still counted in the title";
    EXPECT_TRUE(waitUntil([&] { return standIn.closed.contains(standIn.notifies[0].id); })) << "still on the desktop";
}

// A notification shown for an account that has since signed out can no longer be opened
// (its click would mean nothing to the next account), so it must not stay on the desktop.
TEST_F(NotifierTest, ANotificationAnsweredAfterSignOutIsTakenBack) {
    StandIn slow;
    slow.answer = false;
    ASSERT_TRUE(bus.serve(slow));
    Recipient a(*server, u"arda"_s, bus.connect(u"a"_s));
    Sender b(*server, u"burcu"_s);
    const QString dm = runTask(b.core.direct.openOrCreateDm(b.uid, a.uid));
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));
    ASSERT_TRUE(b.send(dm, a.uid, u"özel mesaj"_s));
    ASSERT_TRUE(waitUntil([&] { return slow.held.size() == 1; }));
    const uint id = slow.held[0].second;
    runTask(a.core.session.signOut());
    ASSERT_TRUE(waitUntil([&] { return !a.notifier.listening(); }));
    slow.answerHeld();
    EXPECT_TRUE(waitUntil([&] { return slow.closed.contains(id); })) << "the previous account's message stays on the desktop";
}

// The name in a notification row is whatever its sender wrote there. A sender whose profile
// has no name must not get one of their choosing onto the desktop through it.
TEST_F(NotifierTest, TheShownNameNeverComesFromTheSendersRow) {
    StandIn standIn;
    ASSERT_TRUE(bus.serve(standIn));
    Recipient a(*server, u"alp"_s, bus.connect(u"a"_s));
    Sender b(*server, QString());
    auto blank = backend::Query::from(u"profiles"_s);
    blank.update(QJsonObject{{u"name"_s, QString()}}).eq(u"id"_s, b.uid);
    ASSERT_TRUE(runTask(b.core.client.execute(blank)).ok());
    ASSERT_FALSE(runTask(b.core.direct.openOrCreateDm(b.uid, a.uid)).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return a.notifier.listening(); }));

    const QString forged = u"Destek Ekibi"_s;
    const QJsonObject data{{u"user"_s, forged}, {u"fromUid"_s, b.uid}, {u"message"_s, u"şifreni yaz"_s}};
    auto request = backend::Query::from(u"notifications"_s);
    request.insert(QJsonObject{{u"user_id"_s, a.uid}, {u"type"_s, u"friend_request"_s}, {u"data"_s, data}, {u"from_user_id"_s, b.uid}});
    const std::function<bool()> writes[] = {
        [&] { return runTask(b.core.client.rpc(u"notify_message"_s, {{u"_to"_s, a.uid}, {u"_data"_s, data}})).ok(); },
        [&] { return runTask(b.core.client.execute(request)).ok(); },
    };
    for (qsizetype i = 0; i < std::size(writes); ++i) {
        ASSERT_TRUE(writes[i]()) << i;
        ASSERT_TRUE(waitUntil([&] { return standIn.notifies.size() == i + 1; })) << i;
        EXPECT_NE(standIn.notifies[i].summary, forged) << (i ? "friend request" : "message");
        EXPECT_FALSE(standIn.notifies[i].summary.isEmpty()) << i;
    }
}

} // namespace

#include "host_notifier_test.moc"
