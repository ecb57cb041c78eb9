/*
 * Serves file storage over HTTP: uploads by POST and PUT on /storage/v1/object/<bucket>/<name>,
 * and anonymous reads from public buckets. An upload is authorized, its key is split and checked
 * by splitKey, and its bucket's size and type limits are read from storage.buckets. Its body is
 * taken raw or through parseMultipart, and only then is a row inserted into storage.objects as the
 * caller, so row rules decide who may write. The bytes go to <data-dir>/storage/<bucket>/<name>
 * only after the row exists. Reads find the row in a public bucket and return the file with its
 * stored type and cache directive.
 */
#include "storage/storage_service.h"

#include <QRegularExpression>

#include "auth/auth_caller.h"
#include "support/support_content_type.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

using namespace Qt::StringLiterals;
using Method = QHttpServerRequest::Method;

namespace corvel::server::storage {
namespace {

// Builds the JSON error body used by every failure here; statusCode is sent as a string, so 404
// becomes "404".
http::Response storageError(int status, const QString &error, const QString &message) {
    return http::Response::json(status, {{u"statusCode"_s, QString::number(status)}, {u"error"_s, error}, {u"message"_s, message}});
}

bool mimeAllowed(const QString &type, const QStringList &allowed) {
    if (allowed.isEmpty()) return true;
    for (const QString &a : allowed) {
        if (a == type) return true;
        if (a.endsWith(u"/*") && type.startsWith(a.chopped(1))) return true;
    }
    return false;
}

// Reads PostgreSQL's text form of an array: "{image/png,image/jpeg}" loses its braces, is split on
// commas and has its double quotes removed. "{}" gives an empty list, which mimeAllowed treats as
// no restriction.
QStringList parsePgTextArray(QString text) {
    if (text.size() < 2) return {};
    text = text.mid(1, text.size() - 2);
    QStringList out;
    for (QString part : text.split(u',', Qt::SkipEmptyParts)) out.append(part.remove(u'"'));
    return out;
}

} // namespace

// Splits at the first slash: "avatars/u1/me.png" gives bucket "avatars" and name "u1/me.png". A
// key with no slash, with a leading slash (index below 1), or longer than 1024 characters is
// refused.
std::optional<std::pair<QString, QString>> splitKey(const QString &key) {
    const qsizetype slash = key.indexOf(u'/');
    if (slash <= 0 || key.size() > 1024) return std::nullopt;
    const QString bucket = key.left(slash), name = key.mid(slash + 1);
    // Each segment is checked, so "a//b" or a trailing slash is refused, as are "." and "..",
    // which would leave the bucket's folder once the name becomes a file path.
    for (const QString &segment : name.split(u'/')) {
        if (segment.isEmpty() || segment == u"." || segment == u"..") return std::nullopt;
        for (QChar c : segment)
            if (c.unicode() < 0x20 || c == u'\\' || c.unicode() == 0x7f) return std::nullopt;
    }
    for (QChar c : bucket)
        if (!(c.isLetterOrNumber() || c == u'-' || c == u'_')) return std::nullopt;
    return std::pair{bucket, name};
}

// For boundary=abc the delimiter is "--abc". A delimiter followed by "--" ends the body. Each
// other delimiter is followed by CRLF, then the part's headers up to a blank line, then content up
// to the next CRLF plus delimiter. A missing header end or next delimiter makes the whole body
// malformed.
std::optional<Upload> parseMultipart(const QByteArray &contentType, const QByteArray &body) {
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0) return std::nullopt;
    QByteArray boundary = contentType.mid(at + 9);
    if (const qsizetype semi = boundary.indexOf(';'); semi >= 0) boundary.truncate(semi);
    boundary = boundary.trimmed();
    if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    Upload upload;
    bool haveFile = false;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        qsizetype start = pos + delimiter.size();
        if (body.mid(start, 2) == "--") break;
        start += 2; // CRLF after the delimiter
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", start);
        if (headerEnd < 0) return std::nullopt;
        const QByteArray headers = body.mid(start, headerEnd - start);
        // The CRLF before a delimiter belongs to the boundary, so it is left out of the part's
        // bytes; pos later skips it to land on the delimiter itself.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headerEnd + 4);
        if (next < 0) return std::nullopt;
        const QByteArray content = body.mid(headerEnd + 4, next - headerEnd - 4);
        QByteArray partType, disposition;
        for (const QByteArray &line : headers.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("content-type:")) partType = l.mid(13).trimmed();
            if (l.toLower().startsWith("content-disposition:")) disposition = l.mid(20).trimmed();
        }
        // Any part with a filename is the file, and if several have one, the last wins. Of the
        // other fields, only cacheControl is read.
        if (disposition.contains("filename=")) {
            upload.bytes = content;
            upload.contentType = QString::fromLatin1(partType);
            haveFile = true;
        } else if (disposition.contains("name=\"cacheControl\"")) {
            upload.cacheControl = QString::fromUtf8(content).trimmed();
        }
        pos = next + 2;
    }
    if (!haveFile) return std::nullopt;
    return upload;
}

StorageService::StorageService(const ServerConfig &config, db::Pool &pool)
    : m_config(config), m_pool(pool), m_root(QDir(config.dataDir).filePath(u"storage"_s)) {}

void StorageService::registerRoutes(http::HttpServer &server) {
    server.route(Method::Get, u"/storage/v1/object/public/*"_s, [this](http::Request r) { return readPublic(std::move(r)); });
    // Bucket limits are checked per bucket; this only bounds what is read at all.
    constexpr qsizetype kMaxUpload = 16 << 20;
    server.route(Method::Post, u"/storage/v1/object/*"_s, [this](http::Request r) { return upload(std::move(r), false); }, kMaxUpload);
    server.route(Method::Put, u"/storage/v1/object/*"_s, [this](http::Request r) { return upload(std::move(r), true); }, kMaxUpload);
}

// Everything that can be refused without the database or disk is refused first. The row is then
// inserted as the caller, and the file is written last, so a refused insert leaves nothing on
// disk.
QCoro::Task<http::Response> StorageService::upload(http::Request request, bool forceUpsert) {
    const auth::Gate gate = auth::authorize(request, m_config.publishableKey, m_config.jwtSecret);
    if (!gate.caller) co_return gate.refusal;
    const auto key = splitKey(request.url.path(QUrl::FullyDecoded).mid(QStringLiteral("/storage/v1/object/").size()));
    if (!key) co_return storageError(400, u"InvalidKey"_s, u"Invalid key"_s);
    const auto &[bucketId, name] = *key;

    const db::QueryResult bucket = co_await m_pool.run(
        u"select coalesce(file_size_limit, 0), coalesce(allowed_mime_types, '{}') from storage.buckets where id = $1"_s,
        db::params(bucketId));
    if (!bucket.ok()) co_return storageError(500, u"internal"_s, u"Database error"_s);
    // A missing bucket gives 404. NULL columns read as 0 (no size limit) and '{}' (no type
    // restriction).
    if (bucket.rows() != 1) co_return storageError(404, u"Bucket not found"_s, u"Bucket not found"_s);
    const qint64 limit = bucket.value(0, 0).toLongLong();
    const QStringList allowed = parsePgTextArray(bucket.value(0, 1));

    Upload upload;
    const QByteArray declaredType = request.header("content-type");
    if (declaredType.startsWith("multipart/form-data")) {
        auto parsed = parseMultipart(declaredType, request.body);
        if (!parsed) co_return storageError(400, u"InvalidRequest"_s, u"Malformed multipart body"_s);
        upload = std::move(*parsed);
    } else {
        upload.bytes = request.body;
        upload.contentType = QString::fromLatin1(declaredType);
        upload.cacheControl = QString::fromLatin1(request.header("cache-control"));
    }
    // Parameters and case are dropped: "Image/PNG; charset=x" becomes "image/png".
    if (const qsizetype semi = upload.contentType.indexOf(u';'); semi >= 0) upload.contentType.truncate(semi);
    upload.contentType = upload.contentType.trimmed().toLower();
    // The value is stored and sent back as a header of every download: only what a cache
    // directive can hold.
    static const QRegularExpression directive(u"^[A-Za-z0-9=,\\- ]{0,200}$"_s);
    if (!directive.match(upload.cacheControl).hasMatch())
        co_return storageError(400, u"InvalidRequest"_s, u"Invalid cacheControl"_s);
    // The empty string also passes the check above and gets max-age=3600 here; a bare "600"
    // becomes "max-age=600".
    if (upload.cacheControl.isEmpty()) upload.cacheControl = u"max-age=3600"_s;
    else if (!upload.cacheControl.contains(u'=')) upload.cacheControl = u"max-age="_s + upload.cacheControl;

    if (limit > 0 && upload.bytes.size() > limit)
        co_return storageError(413, u"Payload too large"_s, u"The object exceeded the maximum allowed size"_s);
    if (upload.bytes.isEmpty()) co_return storageError(400, u"InvalidRequest"_s, u"Empty file"_s);
    // The declared type must be allowed, and image buckets get images: the bytes must agree.
    const QString sniffed = QString::fromLatin1(support::sniffImageType(upload.bytes));
    // A bucket is image-only when its list is non-empty and every entry starts with "image/". Its
    // bytes must then sniff as an image, and the sniffed type replaces the declared one.
    const bool imagesOnly = !allowed.isEmpty() && std::all_of(allowed.begin(), allowed.end(),
                                                              [](const QString &a) { return a.startsWith(u"image/"); });
    if (!mimeAllowed(upload.contentType, allowed) || (imagesOnly && sniffed.isEmpty()))
        co_return storageError(415, u"invalid_mime_type"_s, u"mime type %1 is not supported"_s.arg(upload.contentType));
    if (imagesOnly) upload.contentType = sniffed;

    const bool upsert = forceUpsert || request.header("x-upsert") == "true";
    const QJsonObject metadata{{u"mimetype"_s, upload.contentType}, {u"size"_s, upload.bytes.size()},
                               {u"cacheControl"_s, upload.cacheControl}};
    QString sql = u"insert into storage.objects (bucket_id, name, owner, metadata) values ($1, $2, auth.uid(), $3::jsonb)"_s;
    if (upsert) sql += u" on conflict (bucket_id, name) do update set metadata = excluded.metadata, owner = excluded.owner, updated_at = now()"_s;
    sql += u" returning id"_s;
    const db::QueryResult row = co_await m_pool.runAs(
        *gate.caller, sql, db::params(bucketId, name, QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact))));
    if (!row.ok()) {
        // 23505 is PostgreSQL's unique violation (the object exists and no upsert was asked);
        // 42501 is insufficient privilege, raised when the caller's row rules reject the insert.
        if (row.sqlState == u"23505") co_return storageError(409, u"Duplicate"_s, u"The resource already exists"_s);
        if (row.sqlState == u"42501") co_return storageError(403, u"Unauthorized"_s, u"new row violates row-level security policy"_s);
        co_return storageError(400, u"InvalidRequest"_s, row.error);
    }
    const QString path = QDir(m_root).filePath(bucketId + u'/' + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // QSaveFile writes to a temporary file that only commit puts in place. On failure the row is
    // deleted, outside the caller's role, so no row points at an unwritten file.
    if (!file.open(QIODevice::WriteOnly) || file.write(upload.bytes) != upload.bytes.size() || !file.commit()) {
        co_await m_pool.run(u"delete from storage.objects where id = $1::uuid"_s, db::params(row.value(0, 0)));
        co_return storageError(500, u"internal"_s, u"The file could not be stored"_s);
    }
    co_return http::Response::json(200, {{u"Key"_s, bucketId + u'/' + name}, {u"Id"_s, row.value(0, 0)}});
}

// Needs no caller: only the join on b.public limits what can be read. A row whose file is gone is
// answered like a missing object.
QCoro::Task<http::Response> StorageService::readPublic(http::Request request) {
    const auto key = splitKey(request.url.path(QUrl::FullyDecoded).mid(QStringLiteral("/storage/v1/object/public/").size()));
    if (!key) co_return storageError(400, u"InvalidKey"_s, u"Invalid key"_s);
    const auto &[bucketId, name] = *key;
    const db::QueryResult r = co_await m_pool.run(
        u"select o.metadata ->> 'mimetype', coalesce(o.metadata ->> 'cacheControl', 'max-age=3600') from storage.objects o "
        "join storage.buckets b on b.id = o.bucket_id where b.public and o.bucket_id = $1 and o.name = $2"_s,
        db::params(bucketId, name));
    if (!r.ok()) co_return storageError(500, u"internal"_s, u"Database error"_s);
    if (r.rows() != 1) co_return storageError(404, u"not_found"_s, u"Object not found"_s);
    QFile file(QDir(m_root).filePath(bucketId + u'/' + name));
    if (!file.open(QIODevice::ReadOnly)) co_return storageError(404, u"not_found"_s, u"Object not found"_s);
    http::Response response{200, r.value(0, 0).toLatin1(), file.readAll(), {}};
    response.headers.append({"Cache-Control", r.value(0, 1).toLatin1()});
    response.headers.append({QByteArray("X-Content-Type-Options"), QByteArray("nosniff")});
    co_return response;
}

} // namespace corvel::server::storage
