// Channels and categories through the client core against a real corvel-server: defaults,
// what deleting a category leaves, refusals as failures with the users' texts, whole-list saves
// in the order asked, and live lists that another user's changes reach, also across a read and
// a dropped connection.
#include "bridge/bridge_api.h"
#include "common/run_task.h"
#include "common/server_process.h"
#include "common/signed_in_user.h"
#include "common/test_core.h"
#include "common/wait_until.h"
#include "servers/servers_channels.h"
#include "servers/servers_roles.h"
#include "servers/servers_service.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << '[' << l.join(u", ").toStdString() << ']'; }

using namespace Qt::StringLiterals;
using namespace corvel;
using corvel::test::runTask;
using corvel::test::ServerProcess;
using corvel::test::waitUntil;

namespace {

QString sql(const QString &statement) { return test::runSql(statement); }

struct User : test::SignedInUser {
    using SignedInUser::SignedInUser;
    QString create(const QString &name) { return runTask(core.servers.createServer({name, {}, {}, {}, {}, {}}, uid)).row.value(u"id").toString(); }
    servers::Structure structure(const QString &serverId) { return runTask(core.channels.getStructure(serverId)).value_or(servers::Structure{}); }
    QString addChannel(const QString &serverId, const QString &name, const QString &type = u"text"_s, const QString &category = {}) {
        const servers::CreatedEntry made = runTask(core.channels.createChannel(serverId, {name, type, std::nullopt, category}));
        EXPECT_TRUE(made.error.isEmpty()) << made.error.toStdString();
        return made.entry.value(u"id").toString();
    }
    QString addCategory(const QString &serverId, const QString &name) {
        const servers::CreatedEntry made = runTask(core.channels.createCategory(serverId, name, std::nullopt));
        EXPECT_TRUE(made.error.isEmpty()) << made.error.toStdString();
        return made.entry.value(u"id").toString();
    }
};

// Each entry as "name@position/category name" ("-" uncategorised), by group and position, so a
// list reads like the channel column.
QStringList layout(const servers::Structure &s) {
    QHash<QString, QString> categoryNames;
    for (const QJsonValue &k : s.categories) categoryNames.insert(k[u"id"].toString(), k[u"name"].toString());
    QList<QJsonObject> channels;
    for (const QJsonValue &c : s.channels) channels.append(c.toObject());
    std::stable_sort(channels.begin(), channels.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const QString ga = a[u"categoryId"].toString(), gb = b[u"categoryId"].toString();
        return ga != gb ? ga < gb : a[u"position"].toInt() < b[u"position"].toInt();
    });
    QStringList out;
    for (const QJsonObject &c : channels) {
        const QString group = c[u"categoryId"].isNull() ? u"-"_s : categoryNames.value(c[u"categoryId"].toString(), u"?"_s);
        out.append(u"%1@%2/%3"_s.arg(c[u"name"].toString()).arg(c[u"position"].toInt()).arg(group));
    }
    out.sort();
    return out;
}

QStringList names(const QJsonArray &entries) {
    QStringList out;
    for (const QJsonValue &e : entries) out.append(e[u"name"].toString());
    return out;
}

QString idNamed(const QJsonArray &entries, const QString &name) {
    for (const QJsonValue &e : entries)
        if (e[u"name"].toString() == name) return e[u"id"].toString();
    return {};
}

// Creations and saves as plain outcomes, for one table of attempts.
QCoro::Task<servers::Outcome> outcomeOf(QCoro::Task<servers::CreatedEntry> made) {
    const servers::CreatedEntry e = co_await made;
    co_return servers::Outcome{!e.entry.isEmpty(), e.error};
}
QCoro::Task<servers::Outcome> outcomeOf(QCoro::Task<servers::SavedOrder> save) {
    const servers::SavedOrder o = co_await save;
    co_return servers::Outcome{o.ok, o.error};
}

// A live list of `user`, as its handler last received it.
struct Watch {
    Watch(User &user, const QString &serverId) : channels(user.core.channels) {
        handle = channels.listenStructure(serverId, [this](const QJsonArray &c, const QJsonArray &k, const QString &error) {
            updates.append(servers::Structure{c, k});
            stopped = error;
        });
    }
    ~Watch() { channels.unsubscribe(handle); }
    servers::Structure last() const { return updates.isEmpty() ? servers::Structure{} : updates.last(); }
    bool shows(const std::function<bool(const servers::Structure &)> &check) {
        return waitUntil([&] { return !updates.isEmpty() && check(last()); });
    }
    servers::ChannelService &channels;
    int handle = 0;
    QList<servers::Structure> updates;
    QString stopped; // as the last update said
};

class ChannelsTest : public test::ServerSuite<ChannelsTest> {};

} // namespace

TEST_F(ChannelsTest, DefaultsNamesAndDeletingACategory) {
    User a(*server, u"ada"_s);
    const QString id = a.create(u"Kanallar"_s);
    auto &ch = a.core.channels;

    const servers::CreatedEntry text = runTask(ch.createChannel(id, {{}, u"text"_s, std::nullopt, {}}));
    EXPECT_EQ(text.entry[u"name"].toString(), u"Yazı Kanalı 2"_s) << "one text channel was there";
    EXPECT_EQ(text.entry[u"position"].toInt(), 3) << "last of the uncategorised group";
    EXPECT_EQ(runTask(ch.createChannel(id, {{}, u"voice"_s, std::nullopt, {}})).entry[u"name"].toString(), u"Sesli Kanal 2"_s);
    const servers::CreatedEntry category = runTask(ch.createCategory(id, {}, std::nullopt));
    EXPECT_EQ(category.entry[u"name"].toString(), u"Yeni Kategori"_s);
    EXPECT_EQ(category.entry[u"position"].toInt(), 1);
    const QString k = category.entry[u"id"].toString();
    const servers::CreatedEntry inside = runTask(ch.createChannel(id, {u"  Oyun  "_s, u"voice"_s, std::nullopt, k}));
    EXPECT_EQ(inside.entry, (QJsonObject{{u"id"_s, inside.entry[u"id"]}, {u"name"_s, u"Oyun"_s}, {u"type"_s, u"voice"_s},
                                         {u"position"_s, 1}, {u"categoryId"_s, k}}));
    a.addChannel(id, u"Sohbet"_s, u"text"_s, k);
    EXPECT_EQ(runTask(ch.createCategory(id, u"İkinci"_s, std::nullopt)).entry[u"position"].toInt(), 2);

    // Names are text as typed: other scripts, emoji and markup; too long or hiding text is refused.
    const struct { QString name; QString error; QString stored; } cases[] = {
        {u"سلام 👋 <b>kalın</b>"_s, {}, u"سلام 👋 <b>kalın</b>"_s},
        {QString(1000, u'k'), u"Kanal adı en fazla 100 karakter olabilir"_s, {}},
        {u"gizli\u202Eters"_s, u"Kanal adında görünmez denetim ya da yön değiştirme karakterleri olamaz"_s, {}},
    };
    for (const auto &c : cases) {
        const servers::CreatedEntry made = runTask(ch.createChannel(id, {c.name, u"text"_s, 9, {}}));
        EXPECT_EQ(made.error, c.error);
        EXPECT_EQ(made.entry[u"name"].toString(), c.stored);
        const servers::Outcome renamed = runTask(ch.renameChannel(inside.entry[u"id"].toString(), c.name));
        EXPECT_EQ(renamed.error, c.error);
    }
    EXPECT_EQ(runTask(ch.renameCategory(k, QString(101, u'k'))).error, u"Kategori adı en fazla 100 karakter olabilir"_s);
    EXPECT_TRUE(runTask(ch.renameCategory(k, u"  Oyunlar "_s)).ok);
    EXPECT_TRUE(runTask(ch.renameChannel(inside.entry[u"id"].toString(), u"Maç"_s)).ok);
    EXPECT_EQ(layout(a.structure(id)),
              (QStringList{u"General@1/-"_s, u"General@2/-"_s, u"Maç@1/Oyunlar"_s, u"Sesli Kanal 2@4/-"_s, u"Sohbet@2/Oyunlar"_s,
                           u"Yazı Kanalı 2@3/-"_s, u"سلام 👋 <b>kalın</b>@9/-"_s}));
    // The database holds the same limit for writes that bypass the core.
    auto direct = backend::Query::from(u"channels"_s);
    direct.update(QJsonObject{{u"name"_s, QString(101, u'x')}}, true).eq(u"id"_s, text.entry[u"id"].toString());
    EXPECT_FALSE(runTask(a.core.client.execute(direct)).ok());

    // The category's channels stay where they were, uncategorised.
    EXPECT_TRUE(runTask(ch.deleteCategory(k)).ok);
    EXPECT_EQ(layout(a.structure(id)),
              (QStringList{u"General@1/-"_s, u"General@2/-"_s, u"Maç@1/-"_s, u"Sesli Kanal 2@4/-"_s, u"Sohbet@2/-"_s,
                           u"Yazı Kanalı 2@3/-"_s, u"سلام 👋 <b>kalın</b>@9/-"_s}));
    EXPECT_EQ(runTask(ch.deleteCategory(k)).error, u"Kategori silinemedi"_s) << "nothing deleted is no success";

    EXPECT_TRUE(runTask(ch.deleteChannel(text.entry[u"id"].toString())).ok);
    EXPECT_EQ(runTask(ch.deleteChannel(text.entry[u"id"].toString())).error, u"Kanal bulunamadı"_s);
    EXPECT_FALSE(names(a.structure(id).channels).contains(u"Yazı Kanalı 2"_s));
}

// A member without the right changes nothing, and hears so in the texts the page shows; with
// the right given by a role, the same member may. Saves are all or nothing.
TEST_F(ChannelsTest, RefusedWritesFailAndChangeNothing) {
    User owner(*server, u"bora"_s), member(*server, u"cem"_s);
    const QString id = owner.create(u"Kapalı"_s);
    ASSERT_TRUE(runTask(member.core.servers.joinServer(id, member.uid)).ok);
    const QString k = owner.addCategory(id, u"Genel"_s);
    const servers::Structure before = owner.structure(id);
    const QString general = idNamed(before.channels, u"General"_s);
    auto &ch = member.core.channels;

    const struct { const char *what; std::function<QCoro::Task<servers::Outcome>()> attempt; QString error; } cases[] = {
        {"create a channel", [&] { return outcomeOf(ch.createChannel(id, {u"benim"_s, u"text"_s, 1, {}})); }, u"Kanal oluşturulamadı"_s},
        {"rename a channel", [&] { return ch.renameChannel(general, u"benim"_s); }, u"Kanal adı güncellenemedi"_s},
        {"delete a channel", [&] { return ch.deleteChannel(general); }, u"Kanalları yönetmek için yetkin yok"_s},
        {"create a category", [&] { return outcomeOf(ch.createCategory(id, u"benim"_s, 5)); }, u"Kategori oluşturulamadı"_s},
        {"rename a category", [&] { return ch.renameCategory(k, u"benim"_s); }, u"Kategori adı güncellenemedi"_s},
        {"delete a category", [&] { return ch.deleteCategory(k); }, u"Kategori silinemedi"_s},
        {"move a channel", [&] { return outcomeOf(ch.saveChannelPlacements(id, {{general, k, 1}})); }, u"Kanal düzeni kaydedilemedi"_s},
        {"reorder categories", [&] { return outcomeOf(ch.reorderCategories(id, {{k, 7}})); }, u"Kategori sırası kaydedilemedi"_s},
    };
    for (const auto &c : cases) {
        const servers::Outcome o = runTask(c.attempt());
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.error, c.error) << c.what;
    }
    EXPECT_EQ(layout(owner.structure(id)), layout(before));
    EXPECT_EQ(names(owner.structure(id).categories), QStringList{u"Genel"_s});

    // A refused save answers with the order the server holds, for the page to show again.
    const servers::SavedOrder refused = runTask(ch.saveChannelPlacements(id, {{general, {}, 5}}));
    ASSERT_TRUE(refused.stored.has_value());
    EXPECT_EQ(layout(*refused.stored), layout(before));

    // One bad entry refuses the whole list: nothing of it is written.
    const QString elsewhere = owner.create(u"Başka"_s);
    const QString foreignCategory = owner.addCategory(elsewhere, u"Yabancı"_s);
    const QString foreignChannel = idNamed(owner.structure(elsewhere).channels, u"General"_s);
    const QString voice = before.channels[1][u"id"].toString();
    const QList<QList<servers::Placement>> bad = {
        {{general, k, 5}, {voice, foreignCategory, 1}},
        {{general, k, 5}, {foreignChannel, {}, 1}},
        {{general, k, 5}, {general, {}, 6}},
    };
    for (const auto &list : bad) {
        const servers::SavedOrder o = runTask(owner.core.channels.saveChannelPlacements(id, list));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, u"Kanal düzeni kaydedilemedi"_s);
    }
    EXPECT_FALSE(runTask(owner.core.channels.reorderCategories(id, {{k, 3}, {foreignCategory, 1}})).ok);
    EXPECT_EQ(layout(owner.structure(id)), layout(before));
    EXPECT_EQ(layout(owner.structure(elsewhere)), (QStringList{u"General@1/-"_s, u"General@2/-"_s}));

    // With a role that holds the right, the member may.
    const QString role = runTask(owner.core.roles.createRole(id, {u"Kanalcı"_s, u"#123456"_s, {u"MANAGE_CHANNELS"_s}, 2})).role[u"RoleID"].toString();
    ASSERT_TRUE(runTask(owner.core.roles.assignMemberRole(id, member.uid, role)).ok);
    EXPECT_TRUE(runTask(ch.renameChannel(general, u"Meydan"_s)).ok);
    EXPECT_TRUE(runTask(ch.saveChannelPlacements(id, {{general, k, 1}})).ok);
    EXPECT_TRUE(runTask(ch.deleteCategory(k)).ok);
    EXPECT_EQ(layout(owner.structure(id)), (QStringList{u"General@2/-"_s, u"Meydan@1/-"_s}));
}

// Saves started one after another without waiting end in the last order asked, each in one
// request.
TEST_F(ChannelsTest, QuickSavesEndInTheLastOrder) {
    User a(*server, u"deniz"_s);
    const QString id = a.create(u"Sıra"_s);
    QStringList channels, categories;
    for (int i = 0; i < 4; ++i) channels.append(a.addChannel(id, u"k%1"_s.arg(i)));
    for (int i = 0; i < 4; ++i) categories.append(a.addCategory(id, u"g%1"_s.arg(i)));

    const quint64 before = a.core.client.requestsSent();
    EXPECT_TRUE(runTask(a.core.channels.saveChannelPlacements(id, {{channels[0], categories[0], 1}, {channels[1], categories[0], 2}})).ok);
    EXPECT_EQ(a.core.client.requestsSent() - before, 1u) << "one step for the whole list";

    std::vector<QCoro::Task<servers::SavedOrder>> saves;
    std::vector<QCoro::Task<servers::SavedOrder>> orders;
    for (int round = 0; round < 6; ++round) {
        QList<servers::Placement> placements;
        QList<servers::CategoryPlace> order;
        for (int i = 0; i < 4; ++i) {
            placements.append({channels[(i + round) % 4], round % 2 ? categories[1] : QString(), i + 1});
            order.append({categories[(i + round) % 4], i + 1});
        }
        saves.push_back(a.core.channels.saveChannelPlacements(id, placements));
        orders.push_back(a.core.channels.reorderCategories(id, order));
    }
    for (auto &s : saves) EXPECT_TRUE(runTask(std::move(s)).ok);
    for (auto &o : orders) EXPECT_TRUE(runTask(std::move(o)).ok);
    // Round 5: channels k1 k2 k3 k0 in g1; categories g1 g2 g3 g0.
    const servers::Structure s = a.structure(id);
    EXPECT_EQ(layout(s), (QStringList{u"General@1/-"_s, u"General@2/-"_s, u"k0@4/g1"_s, u"k1@1/g1"_s, u"k2@2/g1"_s, u"k3@3/g1"_s}));
    EXPECT_EQ(names(s.categories), (QStringList{u"g1"_s, u"g2"_s, u"g3"_s, u"g0"_s}));
}

// Additions started one after another without waiting each read what the one before added:
// default names and positions are never handed out twice.
TEST_F(ChannelsTest, QuickAdditionsGetNamesAndPositionsOfTheirOwn) {
    User a(*server, u"kaan"_s);
    const QString id = a.create(u"Hızlı"_s);
    a.addChannel(id, {}); // "Yazı Kanalı 2" at 3, after the two "General"
    std::vector<QCoro::Task<servers::CreatedEntry>> adds;
    for (int i = 0; i < 2; ++i) adds.push_back(a.core.channels.createChannel(id, {{}, u"text"_s, std::nullopt, {}}));
    for (int i = 0; i < 2; ++i) adds.push_back(a.core.channels.createCategory(id, {}, std::nullopt));
    QStringList made;
    for (auto &add : adds) {
        const QJsonObject e = runTask(std::move(add)).entry;
        made.append(u"%1@%2"_s.arg(e[u"name"].toString()).arg(e[u"position"].toInt()));
    }
    EXPECT_EQ(made, (QStringList{u"Yazı Kanalı 3@4"_s, u"Yazı Kanalı 4@5"_s, u"Yeni Kategori@1"_s, u"Yeni Kategori@2"_s}));
}

// Two managers on two devices: one moves a channel while the other's list does not show it
// yet. The other's whole list, made before the move, is refused with the stored order instead
// of silently putting the channel back. Its own saves one after another, and channels or
// categories deleted meanwhile, refuse nothing.
TEST_F(ChannelsTest, AWholeListMadeBeforeAnotherMoveIsRefusedNotUndoingIt) {
    User a(*server, u"leyla"_s), b(*server, u"mert"_s);
    const QString id = a.create(u"İki Cihaz"_s);
    ASSERT_TRUE(runTask(b.core.servers.joinServer(id, b.uid)).ok);
    const QString role = runTask(a.core.roles.createRole(id, {u"Düzen"_s, u"#123456"_s, {u"MANAGE_CHANNELS"_s}, 2})).role[u"RoleID"].toString();
    ASSERT_TRUE(runTask(a.core.roles.assignMemberRole(id, b.uid, role)).ok);
    const QString k = a.addCategory(id, u"Oyun"_s), old = a.addCategory(id, u"Eski"_s);
    const QString x = a.addChannel(id, u"x"_s), y = a.addChannel(id, u"y"_s), z = a.addChannel(id, u"z"_s);
    Watch watch(b, id);
    ASSERT_TRUE(watch.shows([](const servers::Structure &s) { return s.channels.size() == 5 && s.categories.size() == 2; }));
    b.core.realtime.dropConnection(true); // a's changes no longer reach b's list
    ASSERT_TRUE(runTask(a.core.channels.saveChannelPlacements(id, {{x, k, 1}})).ok);
    const QStringList moved{u"General@1/-"_s, u"General@2/-"_s, u"x@1/Oyun"_s, u"y@4/-"_s, u"z@5/-"_s};

    // b drags y into the category, sending every channel as its list shows them: x uncategorised.
    const servers::SavedOrder stale = runTask(b.core.channels.saveChannelPlacements(id, {{x, {}, 3}, {y, k, 1}, {z, {}, 4}}));
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.error, u"Kanal düzeni kaydedilemedi"_s);
    ASSERT_TRUE(stale.stored.has_value());
    EXPECT_EQ(layout(*stale.stored), moved) << "answered with the stored order, to show again";
    EXPECT_EQ(layout(a.structure(id)), moved) << "x stays where a put it";

    // The page's own belief: right, the save goes through; out of date, the save is refused.
    EXPECT_FALSE(runTask(b.core.channels.saveChannelPlacements(id, {{z, k, 2, k}})).ok);
    EXPECT_TRUE(runTask(b.core.channels.saveChannelPlacements(id, {{x, k, 1, k}, {y, k, 2, QString()}})).ok);
    // b's next save, its list still without the last one: its own save is what it believes.
    EXPECT_TRUE(runTask(b.core.channels.saveChannelPlacements(id, {{x, k, 1}, {y, k, 2}, {z, k, 3}})).ok);

    // Deleted meanwhile by a: left out, the rest saved.
    ASSERT_TRUE(runTask(a.core.channels.deleteChannel(z)).ok);
    ASSERT_TRUE(runTask(a.core.channels.deleteCategory(old)).ok);
    EXPECT_TRUE(runTask(b.core.channels.saveChannelPlacements(id, {{z, k, 1}, {y, k, 1}, {x, k, 2}})).ok);
    EXPECT_TRUE(runTask(b.core.channels.reorderCategories(id, {{old, 1}, {k, 2}})).ok);
    const servers::Structure now = a.structure(id);
    EXPECT_EQ(layout(now), (QStringList{u"General@1/-"_s, u"General@2/-"_s, u"x@2/Oyun"_s, u"y@1/Oyun"_s}));
    EXPECT_EQ(now.categories, (QJsonArray{QJsonObject{{u"id"_s, k}, {u"name"_s, u"Oyun"_s}, {u"position"_s, 2}}}));

    b.core.realtime.releaseConnection();
    EXPECT_TRUE(watch.shows([&](const servers::Structure &s) { return layout(s) == layout(now); }));
}

// The core refuses exactly the names the database refuses, and a write that bypasses the core
// is held to the rule too, padding included.
TEST_F(ChannelsTest, TheNameRuleIsTheDatabases) {
    const QString emoji = u"🎮"_s;
    const QStringList cases = {
        u"a"_s + QString(300, u' '), QString(3, QChar(0x00A0)), QString(2, QChar(0x3164)), u"\u200B\u2800\uFEFF\u3000"_s,
        u"gen\u202Eel"_s, u"bir\u2028iki"_s, u"a\u0085"_s, u"a\tb"_s, emoji.repeated(100), emoji.repeated(101),
        u"مرحبا بالجميع"_s, u"<b>kalın</b>"_s, QString(100, u'k'), QString(101, u'k'), u"\u00A0a\u00A0"_s, u" "_s,
        u"a\u200F"_s, QString(1, QChar(0x115F)), u"\U000E0041\U000E0042"_s, u"\U0001F3AE\U000E0041"_s, u"\u2066x"_s, u"x"_s,
    };
    QStringList rows;
    for (qsizetype i = 0; i < cases.size(); ++i) rows.append(u"(%1, '%2')"_s.arg(i).arg(QString::fromLatin1(cases[i].toUtf8().toHex())));
    const QStringList accepted = sql(u"select corvel.is_channel_name(convert_from(decode(h, 'hex'), 'UTF8')) from (values %1) v(i, h) order by i"_s
                                         .arg(rows.join(u", "_s))).split(u'\n');
    ASSERT_EQ(accepted.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i)
        EXPECT_EQ(accepted[i] == u"t", servers::channelNameProblem(cases[i]).isEmpty()) << i << ": " << cases[i].left(12).toStdString();

    User a(*server, u"oya"_s);
    const QString id = a.create(u"Dolgu"_s);
    const QString general = idNamed(a.structure(id).channels, u"General"_s);
    auto padded = backend::Query::from(u"channels"_s);
    padded.update(QJsonObject{{u"name"_s, u"a"_s + QString(500000, u' ')}}, true).eq(u"id"_s, general);
    EXPECT_FALSE(runTask(a.core.client.execute(padded)).ok());
    EXPECT_TRUE(runTask(a.core.channels.renameChannel(general, u"a"_s + QString(500000, u' '))).ok) << "trimmed first";
    EXPECT_TRUE(names(a.structure(id).channels).contains(u"a"_s));
}

// When the server ends a live list's subscription (here: it refuses the token the core hands it
// next), the list says it stopped and keeps what it holds; on a working subscription again it
// follows and says so.
TEST_F(ChannelsTest, ALiveListSaysWhenTheServerEndsIt) {
    User a(*server, u"pelin"_s);
    const QString id = a.create(u"Kapanan"_s);
    Watch watch(a, id);
    ASSERT_TRUE(watch.shows([](const servers::Structure &s) { return s.channels.size() == 2; }));
    EXPECT_TRUE(watch.stopped.isEmpty());

    // A refreshed session whose token the server refuses, as after a signing key changed.
    const QString key = QString::fromLatin1(backend::BackendClient::kSessionKey);
    const QJsonValue good = a.core.store.get(key);
    QJsonObject bad = good.toObject();
    bad.insert(u"access_token"_s, u"not-a-token"_s);
    a.core.store.set(key, bad);
    runTask(a.core.client.start());
    Q_EMIT a.core.client.authStateChanged(u"TOKEN_REFRESHED"_s, bad);
    ASSERT_TRUE(waitUntil([&] { return !watch.stopped.isEmpty(); }));
    EXPECT_EQ(watch.stopped, u"Kanal listesi artık canlı güncellenmiyor"_s);
    EXPECT_EQ(watch.last().channels.size(), 2) << "the lists stay";

    a.core.store.set(key, good);
    runTask(a.core.client.start());
    a.core.realtime.dropConnection(); // joins again, with the good token
    EXPECT_TRUE(waitUntil([&] { return watch.stopped.isEmpty(); }));
    a.addChannel(id, u"yine"_s);
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) { return names(s.channels).contains(u"yine"_s); }));
}

// Another user's inserts, renames, moves and deletions reach a live list, category changes
// too; changes made while its connection was down show once it is back.
TEST_F(ChannelsTest, AnotherUsersChangesArriveLive) {
    User a(*server, u"ece"_s), b(*server, u"fuat"_s);
    const QString id = a.create(u"Canlı"_s);
    ASSERT_TRUE(runTask(b.core.servers.joinServer(id, b.uid)).ok);
    Watch watch(b, id);
    ASSERT_TRUE(watch.shows([](const servers::Structure &s) { return s.channels.size() == 2; }));
    const QString general = idNamed(watch.last().channels, u"General"_s);

    const QString k = a.addCategory(id, u"Oyun"_s);
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) { return names(s.categories) == QStringList{u"Oyun"_s}; }));
    const QString added = a.addChannel(id, u"yeni"_s);
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) { return names(s.channels).contains(u"yeni"_s); }));
    ASSERT_TRUE(runTask(a.core.channels.renameChannel(general, u"meydan"_s)).ok);
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) { return names(s.channels).contains(u"meydan"_s); }));
    ASSERT_TRUE(runTask(a.core.channels.saveChannelPlacements(id, {{added, k, 1}})).ok);
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) { return layout(s).contains(u"yeni@1/Oyun"_s); }));
    ASSERT_TRUE(runTask(a.core.channels.deleteChannel(added)).ok);
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) { return !names(s.channels).contains(u"yeni"_s); }));
    ASSERT_TRUE(runTask(a.core.channels.saveChannelPlacements(id, {{general, k, 1}})).ok);
    ASSERT_TRUE(runTask(a.core.channels.deleteCategory(k)).ok);
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) {
        return s.categories.isEmpty() && layout(s) == QStringList{u"General@2/-"_s, u"meydan@1/-"_s};
    })) << "the category gone, its channel uncategorised";

    // Nothing reaches a connection that is down; the read after it is back shows it all.
    b.core.realtime.dropConnection(true);
    ASSERT_TRUE(runTask(a.core.channels.renameChannel(general, u"çarşı"_s)).ok);
    const QString later = a.addChannel(id, u"sonradan"_s, u"voice"_s);
    a.addCategory(id, u"Yeni"_s);
    const QString gone = idNamed(a.structure(id).channels, u"General"_s);
    ASSERT_TRUE(runTask(a.core.channels.deleteChannel(gone)).ok);
    b.core.realtime.releaseConnection();
    EXPECT_TRUE(watch.shows([](const servers::Structure &s) {
        return layout(s) == QStringList{u"sonradan@3/-"_s, u"çarşı@1/-"_s} && names(s.categories) == QStringList{u"Yeni"_s};
    })) << layout(watch.last()).join(u", ").toStdString();
    EXPECT_FALSE(later.isEmpty());
}

// The first read of a live list is slow (a read rule that waits, for this user only); a rename
// committed while it is out arrives live during the read. The list handed over must hold the
// rename: the read's older rows never overwrite it.
TEST_F(ChannelsTest, AReadNeverOverwritesWhatArrivedDuringIt) {
    User a(*server, u"gül"_s), b(*server, u"hale"_s);
    const QString id = a.create(u"Yavaş"_s);
    ASSERT_TRUE(runTask(b.core.servers.joinServer(id, b.uid)).ok);
    a.addCategory(id, u"Tek"_s);
    const QString general = idNamed(a.structure(id).channels, u"General"_s);
    // The read waits at a gate the test opens after the rename (then a moment more, for the
    // rename's live change to get there first), however slow the machine.
    sql(u"create table public.test_read_gate (open boolean)"_s);
    sql(u"create function public.test_slow_read(_user uuid) returns boolean language plpgsql as $$ "
        "declare waited int := 0; begin "
        "if auth.uid() is distinct from _user then return true; end if; "
        "while not exists (select from public.test_read_gate) and waited < 600 loop "
        "perform pg_sleep(0.05); waited := waited + 1; end loop; "
        "perform pg_sleep(0.5); return true; end $$"_s);
    sql(u"grant select on public.test_read_gate to authenticated"_s);
    sql(u"create policy test_slow_read on public.channel_categories as restrictive for select to authenticated "
        "using (public.test_slow_read('%1'))"_s.arg(b.uid));

    Watch watch(b, id);
    const bool reading = waitUntil([] { return sql(u"select count(*) from pg_stat_activity where wait_event = 'PgSleep'"_s) != u"0"_s; });
    if (reading) EXPECT_TRUE(runTask(a.core.channels.renameChannel(general, u"hızlı"_s)).ok);
    sql(u"insert into public.test_read_gate values (true)"_s);
    const bool delivered = waitUntil([&] { return !watch.updates.isEmpty(); });
    sql(u"drop policy test_slow_read on public.channel_categories; drop function public.test_slow_read(uuid); "
        "drop table public.test_read_gate"_s);
    ASSERT_TRUE(reading);
    ASSERT_TRUE(delivered);
    const servers::Structure first = watch.updates.first();
    EXPECT_EQ(layout(first), (QStringList{u"General@2/-"_s, u"hızlı@1/-"_s})) << "the read's lists with the rename on top";
    EXPECT_EQ(names(first.categories), QStringList{u"Tek"_s});
    EXPECT_EQ(layout(watch.last()), layout(first));
}

// Over the bridge: each operation through its handler, the live list as updates, and a refused
// save with the stored lists.
TEST_F(ChannelsTest, BridgeOperations) {
    User a(*server, u"ilker"_s), b(*server, u"jale"_s);
    const QString id = a.create(u"Köprü"_s);
    ASSERT_TRUE(runTask(b.core.servers.joinServer(id, b.uid)).ok);
    bridge::Dispatcher dispatcher(bridge::Schema::builtin());
    bridge::registerCoreApi(dispatcher, a.core.services());
    bridge::Dispatcher other(bridge::Schema::builtin());
    bridge::registerCoreApi(other, b.core.services());
    QObject page;
    QList<QJsonObject> updates;
    int extra = 0;
    auto ask = [&](bridge::Dispatcher &d, QJsonObject request) {
        request.insert(u"@extra"_s, ++extra);
        QJsonObject answer;
        d.receive(QJsonDocument(request).toJson(QJsonDocument::Compact), &page, [&](const QByteArray &m) {
            const QJsonObject o = QJsonDocument::fromJson(m).object();
            if (o.contains(u"@extra")) answer = o;
            else updates.append(o);
        });
        EXPECT_TRUE(waitUntil([&] { return !answer.isEmpty(); }));
        return answer;
    };
    const QJsonObject listening = ask(dispatcher, {{u"@type"_s, u"listenServerStructure"_s}, {u"serverId"_s, id}});
    EXPECT_EQ(listening[u"@type"].toString(), u"listening"_s);
    EXPECT_TRUE(waitUntil([&] { return !updates.isEmpty(); }));

    const QJsonObject channel = ask(dispatcher, {{u"@type"_s, u"createChannel"_s}, {u"serverId"_s, id}, {u"type"_s, u"voice"_s}})[u"channel"].toObject();
    EXPECT_EQ(channel[u"name"].toString(), u"Sesli Kanal 2"_s);
    const QJsonObject category = ask(dispatcher, {{u"@type"_s, u"createCategory"_s}, {u"serverId"_s, id}})[u"category"].toObject();
    EXPECT_EQ(category[u"name"].toString(), u"Yeni Kategori"_s);
    const auto type = [&](QJsonObject r) { return ask(dispatcher, std::move(r))[u"@type"].toString(); };
    EXPECT_EQ(type({{u"@type"_s, u"renameChannel"_s}, {u"channelId"_s, channel[u"id"]}, {u"name"_s, u"Ses"_s}}), u"ok"_s);
    EXPECT_EQ(type({{u"@type"_s, u"renameCategory"_s}, {u"categoryId"_s, category[u"id"]}, {u"name"_s, u"Odalar"_s}}), u"ok"_s);
    const QJsonObject placed = ask(dispatcher, {{u"@type"_s, u"saveChannelPlacements"_s}, {u"serverId"_s, id},
                                                {u"placements"_s, QJsonArray{QJsonObject{{u"id"_s, channel[u"id"]}, {u"categoryId"_s, category[u"id"]}, {u"position"_s, 1}}}}});
    EXPECT_EQ(placed, (QJsonObject{{u"@type"_s, u"orderSaved"_s}, {u"@extra"_s, extra}, {u"saved"_s, true}, {u"message"_s, u""_s}}));
    EXPECT_TRUE(ask(dispatcher, {{u"@type"_s, u"reorderCategories"_s}, {u"serverId"_s, id},
                                 {u"order"_s, QJsonArray{QJsonObject{{u"id"_s, category[u"id"]}, {u"position"_s, 4}}}}})[u"saved"].toBool());
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject u = updates.last();
        return u[u"@type"] == u"updateServerStructure"_s && u[u"categories"][0][u"position"].toInt() == 4 &&
               names(u[u"channels"].toArray()).contains(u"Ses"_s) && u[u"listener"] == listening[u"listener"];
    }));

    const QJsonObject refused = ask(other, {{u"@type"_s, u"saveChannelPlacements"_s}, {u"serverId"_s, id},
                                            {u"placements"_s, QJsonArray{QJsonObject{{u"id"_s, channel[u"id"]}, {u"position"_s, 9}}}}});
    EXPECT_FALSE(refused[u"saved"].toBool());
    EXPECT_EQ(refused[u"message"].toString(), u"Kanal düzeni kaydedilemedi"_s);
    EXPECT_EQ(refused[u"channels"].toArray().size(), 3);
    EXPECT_EQ(refused[u"categories"][0][u"name"].toString(), u"Odalar"_s);
    EXPECT_EQ(ask(other, {{u"@type"_s, u"deleteChannel"_s}, {u"channelId"_s, channel[u"id"]}})[u"message"].toString(),
              u"Kanalları yönetmek için yetkin yok"_s);
    EXPECT_EQ(ask(dispatcher, {{u"@type"_s, u"renameChannel"_s}, {u"channelId"_s, channel[u"id"]}, {u"name"_s, QString(101, u'x')}})[u"message"].toString(),
              u"Kanal adı en fazla 100 karakter olabilir"_s);
    EXPECT_EQ(type({{u"@type"_s, u"deleteCategory"_s}, {u"categoryId"_s, category[u"id"]}}), u"ok"_s);
    EXPECT_EQ(type({{u"@type"_s, u"deleteChannel"_s}, {u"channelId"_s, channel[u"id"]}}), u"ok"_s);
    EXPECT_EQ(type({{u"@type"_s, u"unsubscribe"_s}, {u"listener"_s, listening[u"listener"]}}), u"ok"_s);
    runTask(a.core.session.signOut());
    EXPECT_EQ(ask(dispatcher, {{u"@type"_s, u"listenServerStructure"_s}, {u"serverId"_s, id}})[u"code"].toInt(), 401);
}
