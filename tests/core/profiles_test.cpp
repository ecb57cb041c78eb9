// The profile service against a real corvel-server: row updates, profile completion, images.
#include "backend/backend_client.h"
#include "backend/backend_query.h"
#include "backend/backend_records.h"
#include "common/run_task.h"
#include "common/server_process.h"
#include "profiles/profiles_service.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace corvel;
using corvel::test::runTask;
using corvel::test::ServerProcess;

namespace {

QProcessEnvironment serverEnv() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(u"CORVEL_AUTO_CONFIRM"_s, u"true"_s);
    env.insert(u"CORVEL_SIGN_UP_LIMIT"_s, u"100000"_s);
    env.insert(u"CORVEL_SIGN_IN_LIMIT"_s, u"100000"_s);
    return env;
}

// A signed-in account with its profile row, and the service as the host builds it.
struct Account {
    explicit Account(const ServerProcess &server)
        : store(dir.filePath(u"store.json"_s)), client(config(server), &store), profiles(client) {
        const QString email = u"profiles-%1-%2@corvel.test"_s.arg(QDateTime::currentMSecsSinceEpoch()).arg(QRandomGenerator::global()->bounded(100000));
        const backend::Reply r = runTask(client.signUp(email, u"secret-pass-1"_s, {}, {}));
        EXPECT_TRUE(r.ok());
        uid = client.session()->user.value(u"id").toString();
        auto insert = backend::Query::from(u"profiles"_s);
        insert.insert(QJsonObject{{u"id"_s, uid}, {u"email"_s, email}, {u"nickname"_s, u"first"_s}, {u"name"_s, u"Ada"_s},
                                  {u"about"_s, u"old about"_s}, {u"friendship_code"_s, code()}});
        EXPECT_TRUE(runTask(client.execute(insert)).ok());
    }
    static support::ClientConfig config(const ServerProcess &server) {
        support::ClientConfig c;
        c.backendUrl = server.url(QString());
        c.publishableKey = QString::fromLatin1(ServerProcess::publishableKey);
        return c;
    }
    static QString code() {
        QString c;
        for (int i = 0; i < 10; ++i) c += QChar(u'A' + QRandomGenerator::global()->bounded(26));
        return c;
    }
    QJsonObject row() {
        auto q = backend::Query::from(u"profiles"_s);
        q.select().eq(u"id"_s, uid).single();
        return runTask(client.execute(q)).data.toObject();
    }
    QTemporaryDir dir;
    support::KvStore store;
    backend::BackendClient client;
    profiles::ProfileService profiles;
    QString uid;
};

QByteArray fetch(const QString &url, QByteArray *contentType = nullptr) {
    QNetworkAccessManager net;
    QNetworkReply *reply = net.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (contentType) *contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

// Bytes that read as a PNG, padded to `size`.
QByteArray png(qsizetype size) {
    QByteArray b("\x89PNG\r\n\x1a\n", 8);
    b.append(size - b.size(), '\0');
    return b;
}

class ProfilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ServerProcess({}, serverEnv());
        ASSERT_TRUE(server->waitReady());
    }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override { ASSERT_FALSE(ServerProcess::databaseUrl().isEmpty()) << "run through scripts/test.sh"; }
    static ServerProcess *server;
};
ServerProcess *ProfilesTest::server = nullptr;

} // namespace

TEST_F(ProfilesTest, UpdateChangesOnlyTheMappedColumnsOfTheOwnRow) {
    Account me(*server);
    Account other(*server);
    const QJsonObject before = me.row();

    ASSERT_TRUE(runTask(me.profiles.updateUserProfile(me.uid, {{u"about"_s, u"  new about  "_s}})));
    QJsonObject after = me.row();
    EXPECT_EQ(after.value(u"about").toString(), u"  new about  ") << "kept exactly as given";
    after.insert(u"about"_s, before.value(u"about"));
    EXPECT_EQ(after, before) << "nothing but about changed";

    ASSERT_TRUE(runTask(me.profiles.updateUserProfile(me.uid, {{u"nickName"_s, u"field"_s}, {u"nickname"_s, u"column"_s}, {u"bogus"_s, 1}})));
    EXPECT_EQ(me.row().value(u"nickname").toString(), u"column");

    EXPECT_FALSE(runTask(me.profiles.updateUserProfile(me.uid, {{u"bogus"_s, 1}}))) << "nothing to change";
    EXPECT_FALSE(runTask(me.profiles.updateUserProfile(other.uid, {{u"about"_s, u"hijacked"_s}}))) << "no row back: refused";
    EXPECT_EQ(other.row().value(u"about").toString(), u"old about");
    EXPECT_FALSE(runTask(me.profiles.updateUserProfile(u"00000000-0000-0000-0000-000000000000"_s, {{u"about"_s, u"x"_s}})));
}

TEST_F(ProfilesTest, CompleteProfileAndStatus) {
    Account me(*server);
    Account other(*server);
    EXPECT_FALSE(runTask(me.profiles.completeProfile(me.uid, u"ada"_s, u"/defaults/avatars/3.png"_s)).has_value());
    QJsonObject row = me.row();
    EXPECT_EQ(row.value(u"nickname").toString(), u"ada");
    EXPECT_EQ(row.value(u"avatar_url").toString(), u"/defaults/avatars/3.png");
    const auto refused = runTask(me.profiles.completeProfile(other.uid, u"evil"_s, u""_s));
    ASSERT_TRUE(refused.has_value()) << "another account's row is not a success";
    EXPECT_EQ(other.row().value(u"nickname").toString(), u"first");

    runTask(me.profiles.updateStatus(me.uid, u"dnd"_s));
    row = me.row();
    EXPECT_EQ(row.value(u"status").toString(), u"dnd");
    EXPECT_EQ(backend::mapProfileRow(row)->displayStatus, u"offline") << "no heartbeat yet";
    row.insert(u"last_seen"_s, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    EXPECT_EQ(backend::mapProfileRow(row)->displayStatus, u"dnd");
}

TEST_F(ProfilesTest, UploadBoundariesExtensionsAndPublicAddress) {
    Account me(*server);
    const auto upload = [&](QString name, QString type, QByteArray bytes, QString bucket = u"avatars"_s) {
        return runTask(me.profiles.uploadImage(bucket, me.uid, profiles::ImageFile{name, type, bytes.size(), bytes}));
    };
    const profiles::UploadResult full = upload(u"Photo.JPG"_s, u"image/png"_s, png(4'194'304));
    ASSERT_TRUE(full.error.isEmpty()) << full.error.toStdString();
    EXPECT_TRUE(full.url.contains(u"/storage/v1/object/public/avatars/"_s + me.uid + u"/"_s)) << full.url.toStdString();
    EXPECT_TRUE(full.url.endsWith(u".jpg")) << full.url.toStdString();
    QByteArray type;
    EXPECT_EQ(fetch(full.url, &type).size(), 4'194'304) << "readable at its public address";
    EXPECT_EQ(type, "image/png");

    const profiles::UploadResult noDot = upload(u"snapshot"_s, u"image/png"_s, png(64));
    EXPECT_TRUE(noDot.url.endsWith(u".png")) << noDot.url.toStdString();
    EXPECT_NE(noDot.url, full.url) << "every upload gets its own time-stamped name";

    const struct { const char *what; QString name, type; QByteArray bytes; QString bucket, error; } refused[] = {
        {"one byte too many", u"a.png"_s, u"image/png"_s, png(4'194'305), u"avatars"_s, u"Dosya çok büyük (en fazla 4 MB)."_s},
        {"a PDF", u"a.pdf"_s, u"application/pdf"_s, "%PDF-1.4 ...", u"avatars"_s, u"Yalnızca resim dosyası yükleyebilirsin."_s},
        {"a PDF renamed to .png", u"a.png"_s, u"image/png"_s, "%PDF-1.4 ...", u"avatars"_s, u"Yalnızca resim dosyası yükleyebilirsin."_s},
        {"an empty file", u"a.png"_s, u"image/png"_s, QByteArray(), u"avatars"_s, u"Yalnızca resim dosyası yükleyebilirsin."_s},
        {"no bucket", u"a.png"_s, u"image/png"_s, png(64), u""_s, u"Eksik parametre"_s},
    };
    for (const auto &c : refused) EXPECT_EQ(upload(c.name, c.type, c.bytes, c.bucket).error, c.error) << c.what;
    EXPECT_FALSE(upload(u"a.png"_s, u"image/png"_s, png(64), u"no-such-bucket"_s).error.isEmpty()) << "the storage's own text";
}
