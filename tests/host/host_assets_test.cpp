/*
 * Checks the packaged asset table: how request paths resolve to stored files, that every entry
 * decompresses to its recorded size, which files are packaged, that identical contents share one
 * stream, and which content type each entry gets. Tests reach the table through packaged() and
 * read bytes by exact path through bytes(). Fixture builds a small table by hand from
 * Brotli-compressed pages, so resolution steps can be tried on paths the packaged table lacks.
 * pixelSize reads image dimensions straight from PNG and AVIF bytes, so banner sizes are checked
 * without decoding images.
 */
#include "host/host_asset_table.h"
#include "support/support_content_type.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;
using corvel::host::AssetEntry;
using corvel::host::AssetStream;
using corvel::host::AssetTable;

namespace {

// Shorthand for the table built into the program, used by every helper and test below.
const AssetTable &packaged() { return AssetTable::packaged(); }

// Copies the resolved path into a std::string so EXPECT_EQ can compare it with a string_view and
// print it on failure.
std::string resolved(const AssetTable &table, std::string_view request) {
    return std::string(table.resolve(request).path);
}

// Looks the path up with find, not resolve, so an unknown path gives an empty array rather than
// the start page's bytes; tests assert non-empty where that matters.
QByteArray bytes(std::string_view path) {
    const AssetEntry *e = packaged().find(path);
    return e ? packaged().read(*e) : QByteArray();
}

// A hand-made table with pages the packaged one lacks, for the ".html" and "/index.html" steps.
struct Fixture {
    // Compressed streams laid end to end; each AssetStream records where its bytes start in here
    // and how many there are.
    std::vector<unsigned char> blob;
    std::vector<AssetStream> streams;
    std::vector<AssetEntry> entries;
    Fixture() {
        for (const char *text : {"about", "docs", "start"}) {
            const std::string raw(text);
            // Worst-case output size for this input; BrotliEncoderCompress then overwrites size
            // with the length it actually wrote.
            std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
            std::vector<unsigned char> out(size);
            // Each page's text is also its content, so a later read can be compared with the word
            // itself.
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                                  reinterpret_cast<const std::uint8_t *>(raw.data()), &size, out.data());
            // Fields in order: offset into blob before this append, compressed size, raw size. For
            // "about" that is offset 0 and raw size 5; the next offset is the compressed size of
            // "about".
            streams.push_back({std::uint32_t(blob.size()), std::uint32_t(size), std::uint32_t(raw.size())});
            // Appends only the bytes the encoder wrote, not the whole worst-case buffer, so the
            // next stream's offset stays exact.
            blob.insert(blob.end(), out.begin(), out.begin() + long(size));
        }
        // Stream indexes follow the loop order: about.html holds "about", docs/index.html holds
        // "docs" and index.html holds "start".
        entries = {{"about.html", "text/html", 0}, {"docs/index.html", "text/html", 1}, {"index.html", "text/html", 2}};
    }
    // Builds a fresh table from this fixture's entries, streams and blob on each call.
    AssetTable table() const { return AssetTable(entries, streams, blob.data(), blob.size()); }
};

// Width and height from a PNG's header chunk or an AVIF's image-size property ("ispe"); {0, 0} if neither.
std::pair<quint32, quint32> pixelSize(const QByteArray &data) {
    // Reads a big-endian 32-bit number at the given offset; callers check the data size first, so
    // all four bytes exist.
    auto be32 = [&](qsizetype at) {
        quint32 v = 0;
        for (qsizetype i = at; i < at + 4; ++i) v = v << 8 | quint8(data[i]);
        return v;
    };
    // The IHDR chunk type sits at byte 12, after the 8-byte signature and the 4-byte chunk length;
    // width is at 16 and height at 20, hence the 24-byte minimum.
    if (data.startsWith("\x89PNG\r\n\x1a\n") && data.size() >= 24 && data.mid(12, 4) == "IHDR") return {be32(16), be32(20)};
    const qsizetype ispe = data.indexOf("ispe");
    // Takes the first "ispe" anywhere in the data. It needs four bytes before it for the box size
    // and sixteen from it: the type, four bytes of version and flags, then width at +8 and height
    // at +12.
    if (ispe >= 4 && data.size() >= ispe + 16) return {be32(ispe + 8), be32(ispe + 12)};
    return {0, 0};
}

} // namespace

TEST(AssetTable, ResolvesPathsAndFallsBackToTheStartPage) {
    const struct { std::string_view request, expected; } cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/index.html/", "index.html"},
        {"/index", "index.html"},
        {"/DirectMessaging", "index.html"},
        {"/server/1/2", "index.html"},
        {"/server/abc/general", "index.html"},
        {"/defaults", "index.html"},
        {"/defaults/avatars/9.png", "index.html"},
        {"/DEFAULTS/avatars/1.png", "index.html"},
        {"/../../etc/passwd", "index.html"},
        {"/site.webmanifest", "site.webmanifest"},
        {"/favicon.ico", "favicon.ico"},
        {"/corvel-logo.jpg", "corvel-logo.jpg"},
        {"/defaults/avatars/3.png", "defaults/avatars/3.png"},
        {"/defaults/avatars/3.png/", "defaults/avatars/3.png"},
        {"/defaults/server-icons/README.txt", "defaults/server-icons/README.txt"},
    };
    // The request is streamed into the failure message so a mismatch names the path that resolved
    // wrongly.
    for (const auto &c : cases) EXPECT_EQ(resolved(packaged(), c.request), c.expected) << c.request;

    const Fixture fixture;
    const AssetTable table = fixture.table();
    // Checked first so a malformed fixture fails here rather than showing up as wrong resolutions.
    ASSERT_TRUE(table.isConsistent());
    // /about finds about.html by adding ".html", /docs finds docs/index.html by adding
    // "/index.html", and /nothing matches neither, so it falls back to the fixture's own
    // index.html.
    const struct { std::string_view request, expected; } steps[] = {
        {"/about", "about.html"},
        {"/about/", "about.html"},
        {"/docs", "docs/index.html"},
        {"/docs/", "docs/index.html"},
        {"/docs/index", "docs/index.html"},
        {"/nothing", "index.html"},
    };
    for (const auto &c : steps) EXPECT_EQ(resolved(table, c.request), c.expected) << c.request;
    // Reads through resolve's result, proving the resolved entry points at the docs stream and
    // decompresses to its text.
    EXPECT_EQ(table.read(table.resolve("/docs")), "docs");
}

TEST(AssetTable, EveryEntryDecompressesToItsSize) {
    ASSERT_TRUE(packaged().isConsistent());
    for (const AssetEntry &e : packaged().entries()) {
        const QByteArray raw = packaged().read(e);
        // rawSize is the size recorded for the entry's stream; any mismatch means a stream was cut
        // short or points at the wrong bytes.
        EXPECT_EQ(std::uint32_t(raw.size()), packaged().rawSize(e)) << e.path;
        EXPECT_GT(raw.size(), 0) << e.path;
    }
}

TEST(AssetTable, HoldsThePackagedFiles) {
    // Fixed files every build must hold; the numbered default pictures are appended below.
    std::vector<std::string> expected = {"index.html", "site.webmanifest", "corvel-logo.jpg", "favicon.ico",
                                         "favicon-16x16.png", "favicon-32x32.png", "favicon-48x48.png",
                                         "apple-touch-icon.png", "icon-192.png", "icon-512.png",
                                         "defaults/profile-banners/README.txt", "defaults/server-banners/README.txt",
                                         "defaults/server-icons/README.txt"};
    // Folder and count pairs: avatars 0 to 7, the three other folders 0 to 5 each.
    const std::pair<const char *, int> sets[] = {
        {"avatars", 8}, {"profile-banners", 6}, {"server-icons", 6}, {"server-banners", 6}};
    for (const auto &[folder, count] : sets)
        for (int i = 0; i < count; ++i)
            expected.push_back("defaults/" + std::string(folder) + "/" + std::to_string(i) + ".png");
    for (const auto &path : expected) EXPECT_NE(packaged().find(path), nullptr) << path;

    // Files under assets/ carry generated names, so they are counted by pattern rather than looked
    // up by path.
    int tiles = 0, banners = 0, icons = 0, scripts = 0, styles = 0;
    for (const AssetEntry &e : packaged().entries()) {
        const QString p = QString::fromUtf8(e.path.data(), qsizetype(e.path.size()));
        // A bool added to an int counts a match as 1.
        tiles += p.contains(QRegularExpression(u"^assets/tile-[\\w-]+\\.png$"_s));
        banners += p.contains(QRegularExpression(u"^assets/profile-banner-[\\w-]+\\.png$"_s));
        icons += p.contains(QRegularExpression(u"^assets/corvel-icon-[\\w-]+\\.png$"_s));
        scripts += p.startsWith(u"assets/") && p.endsWith(u".js");
        styles += p.startsWith(u"assets/") && p.endsWith(u".css");
    }
    EXPECT_EQ(tiles, 1);
    EXPECT_EQ(banners, 1);
    EXPECT_EQ(icons, 1);
    EXPECT_GE(scripts, 2) << "main module and the toolkit module";
    EXPECT_EQ(styles, 1);
    // Each README must hold exactly this text once surrounding whitespace is trimmed.
    EXPECT_EQ(QString::fromUtf8(bytes("defaults/profile-banners/README.txt")).trimmed(),
              u"profile-banners: 0.png..5.png koy (geniş, ~3:1)");
    EXPECT_EQ(QString::fromUtf8(bytes("defaults/server-banners/README.txt")).trimmed(),
              u"server-banners: 0.png..5.png koy (geniş, ~16:9)");
    EXPECT_EQ(QString::fromUtf8(bytes("defaults/server-icons/README.txt")).trimmed(), u"server-icons: 0.png..5.png koy");
}

// Entries with identical bytes must point at the same stream index; the logo, avatar 7 and server
// icon 0 form one such group.
TEST(AssetTable, IdenticalFilesShareOneStream) {
    auto stream = [](std::string_view path) {
        const AssetEntry *e = packaged().find(path);
        // -1 marks a missing entry, so the ASSERT below catches it and two missing paths can never
        // compare equal.
        return e ? int(e->stream) : -1;
    };
    const int logo = stream("corvel-logo.jpg");
    ASSERT_GE(logo, 0);
    EXPECT_EQ(stream("defaults/avatars/7.png"), logo);
    EXPECT_EQ(stream("defaults/server-icons/0.png"), logo);
    EXPECT_EQ(bytes("defaults/avatars/7.png"), bytes("corvel-logo.jpg"));

    // And nothing else is stored twice: one stream per distinct content.
    QSet<QByteArray> distinct;
    for (const AssetEntry &e : packaged().entries()) distinct.insert(packaged().read(e));
    // The number of distinct decompressed contents matches the stream count only if no content is
    // stored in two streams and no stream goes unused.
    EXPECT_EQ(std::size_t(distinct.size()), packaged().streamCount());
}

TEST(AssetTable, EveryDefaultBannerIsItsOwnPicture) {
    // The page's banner has a generated name, so the loop keeps the last path that begins with
    // assets/profile-banner-.
    std::string pageBanner;
    for (const AssetEntry &e : packaged().entries())
        if (e.path.starts_with("assets/profile-banner-")) pageBanner = std::string(e.path);
    ASSERT_FALSE(pageBanner.empty());

    // Profile banners are wide AVIF pictures, server banners 16:9 PNGs, and the page's default banner
    // is large enough to stay sharp across a 560 px preview.
    struct Banner { std::string path; quint32 width, height; };
    // One page banner plus six profile banners and six server banners gives 13 files, each with
    // its expected width and height.
    std::vector<Banner> banners = {{pageBanner, 1020, 680}};
    for (int i = 0; i < 6; ++i) {
        banners.push_back({"defaults/profile-banners/" + std::to_string(i) + ".png", 1500, 500});
        banners.push_back({"defaults/server-banners/" + std::to_string(i) + ".png", 960, 540});
    }
    for (const Banner &b : banners) {
        const QByteArray data = bytes(b.path);
        ASSERT_FALSE(data.isEmpty()) << b.path;
        // A file in neither format gives {0, 0} and fails here.
        EXPECT_EQ(pixelSize(data), std::make_pair(b.width, b.height)) << b.path;
    }
    // Compares every pair of the 13 files, so no default banner may be a byte copy of another.
    for (std::size_t a = 0; a < banners.size(); ++a)
        for (std::size_t b = a + 1; b < banners.size(); ++b)
            EXPECT_NE(bytes(banners[a].path), bytes(banners[b].path)) << banners[a].path << " " << banners[b].path;
}

// Entry types are stored strings; the .png-named defaults show that image types come from their
// bytes, not from their extension.
TEST(ContentType, ImagesByTheirBytesOtherFilesByKind) {
    const struct { const char *path; const char *type; } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"site.webmanifest", "application/manifest+json"},
        {"defaults/server-icons/README.txt", "text/plain; charset=utf-8"},
        {"favicon.ico", "image/x-icon"},
        {"corvel-logo.jpg", "image/jpeg"},
        {"icon-192.png", "image/png"},
        {"defaults/avatars/0.png", "image/webp"},
        {"defaults/avatars/1.png", "image/jpeg"},
        {"defaults/avatars/3.png", "image/jpeg"},
        {"defaults/profile-banners/2.png", "image/avif"},
        {"defaults/server-icons/1.png", "image/jpeg"},
        {"defaults/server-icons/4.png", "image/png"},
        {"defaults/server-banners/0.png", "image/png"},
    };
    for (const auto &c : cases) {
        const AssetEntry *e = packaged().find(c.path);
        ASSERT_NE(e, nullptr) << c.path;
        EXPECT_EQ(e->contentType, c.type) << c.path;
    }
    for (const AssetEntry &e : packaged().entries()) {
        if (e.path.ends_with(".js")) {
            EXPECT_EQ(e.contentType, "text/javascript; charset=utf-8") << e.path;
        } else if (e.path.ends_with(".css")) {
            EXPECT_EQ(e.contentType, "text/css; charset=utf-8") << e.path;
        }
    }

    using corvel::support::contentTypeFor;
    // contentTypeFor takes a name and leading bytes: image signatures override the extension, a
    // RIFF file that is not WEBP gets the generic type, an HTML name matches in any case, and
    // unknown names give application/octet-stream.
    const struct { const char *name; QByteArray head; const char *type; } sniffed[] = {
        {"a.png", QByteArray("\xff\xd8\xff\xe0", 4), "image/jpeg"},
        {"a.png", QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"a.png", QByteArray("\0\0\0\x1c" "ftypavif", 12), "image/avif"},
        {"a.jpg", QByteArray("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"a.png", QByteArray("GIF89a", 6), "image/gif"},
        {"a.png", QByteArray("RIFF\x10\0\0\0WAVE", 12), "application/octet-stream"},
        {"a.bin", QByteArray(), "application/octet-stream"},
        {"A.HTML", QByteArray("<!doctype html>"), "text/html; charset=utf-8"},
        {"noext", QByteArray("hello"), "application/octet-stream"},
    };
    for (const auto &c : sniffed)
        EXPECT_EQ(contentTypeFor(QString::fromLatin1(c.name), c.head), c.type) << c.name;
}

// The start page must carry its head tags, icons and mount point, and every module or stylesheet
// it links must be packaged. The manifest must parse with the expected names, colours and two
// icons.
TEST(StartPage, LinksIconsManifestAndMountPoint) {
    const QString html = QString::fromUtf8(bytes("index.html"));
    for (const char *part : {"<html lang=\"en\">", "<meta charset=\"UTF-8\"", "<title>Corvel</title>",
                             "name=\"theme-color\" content=\"#222831\"",
                             "content=\"width=device-width, initial-scale=1.0\"", "href=\"/favicon.ico\"",
                             "href=\"/favicon-32x32.png\"", "href=\"/favicon-16x16.png\"", "href=\"/apple-touch-icon.png\"",
                             "rel=\"manifest\" href=\"/site.webmanifest\"", "background-color: #393E46",
                             "<div id=\"root\"></div>", "rel=\"modulepreload\"", "rel=\"stylesheet\""})
        EXPECT_TRUE(html.contains(QString::fromUtf8(part))) << part;
    // Every module and style the start page names is packaged.
    static const QRegularExpression ref(u"(?:src|href)=\"/(assets/[^\"]+)\""_s);
    int refs = 0;
    // Each src or href under /assets/ is looked up by the captured path, which has no leading
    // slash.
    for (const auto &m : ref.globalMatch(html)) {
        ++refs;
        EXPECT_NE(packaged().find(m.captured(1).toStdString()), nullptr) << m.captured(1).toStdString();
    }
    // At least three links are required, so a page with none cannot pass the loop above by
    // matching nothing.
    EXPECT_GE(refs, 3);

    // A manifest that fails to parse gives an empty object, so every check below fails instead of
    // the test crashing.
    const QJsonObject manifest = QJsonDocument::fromJson(bytes("site.webmanifest")).object();
    EXPECT_EQ(manifest.value(u"name").toString(), u"Corvel");
    EXPECT_EQ(manifest.value(u"short_name").toString(), u"Corvel");
    EXPECT_EQ(manifest.value(u"theme_color").toString(), u"#222831");
    EXPECT_EQ(manifest.value(u"background_color").toString(), u"#222831");
    EXPECT_EQ(manifest.value(u"display").toString(), u"standalone");
    const QJsonArray icons = manifest.value(u"icons").toArray();
    // ASSERT stops the test before icons[1] is indexed on a short array.
    ASSERT_EQ(icons.size(), 2);
    EXPECT_EQ(icons[0].toObject().value(u"src").toString(), u"/icon-192.png");
    EXPECT_EQ(icons[0].toObject().value(u"sizes").toString(), u"192x192");
    EXPECT_EQ(icons[1].toObject().value(u"src").toString(), u"/icon-512.png");
    EXPECT_EQ(icons[1].toObject().value(u"sizes").toString(), u"512x512");
}
