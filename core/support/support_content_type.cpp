/*
 * Picks a content type for a served file. Known image signatures in the leading bytes win;
 * otherwise the lowercased extension is looked up in a fixed table, with application/octet-stream
 * as the fallback.
 */
#include "support/support_content_type.h"

#include <QHash>

using namespace Qt::StringLiterals;

namespace corvel::support {

QByteArray sniffImageType(QByteArrayView b) {
    // The size check comes before slicing, so input too short for a signature never matches: a
    // 10-byte buffer fails the check at offset 8.
    auto at = [&](qsizetype offset, QByteArrayView magic) {
        return b.size() >= offset + magic.size() && b.sliced(offset, magic.size()) == magic;
    };
    if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (at(0, "\xff\xd8\xff")) return "image/jpeg";
    if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
    if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
    if (at(4, "ftyp") && (at(8, "avif") || at(8, "avis"))) return "image/avif";
    // The length is given explicitly because the signature contains NUL bytes, where a plain C
    // string would stop.
    if (at(0, QByteArrayView("\0\0\1\0", 4))) return "image/x-icon";
    return {};
}

QByteArray contentTypeFor(const QString &path, QByteArrayView bytes) {
    static const QHash<QString, QByteArray> byKind = {
        {u"html"_s, "text/html; charset=utf-8"},
        {u"js"_s, "text/javascript; charset=utf-8"},
        {u"mjs"_s, "text/javascript; charset=utf-8"},
        {u"css"_s, "text/css; charset=utf-8"},
        {u"json"_s, "application/json"},
        {u"map"_s, "application/json"},
        {u"webmanifest"_s, "application/manifest+json"},
        {u"txt"_s, "text/plain; charset=utf-8"},
        {u"svg"_s, "image/svg+xml"},
        {u"woff2"_s, "font/woff2"},
        {u"wasm"_s, "application/wasm"},
    };
    // Bytes are tested first, so a ".png" file holding JPEG data is served as image/jpeg.
    if (QByteArray image = sniffImageType(bytes); !image.isEmpty()) return image;
    const qsizetype dot = path.lastIndexOf(u'.');
    // The extension is everything after the last dot, so "App.JS" gives "js"; with no dot the kind
    // is empty and falls back to octet-stream.
    const QString kind = dot < 0 ? QString() : path.mid(dot + 1).toLower();
    return byKind.value(kind, "application/octet-stream");
}

} // namespace corvel::support
