/*
 * Looks up and unpacks web assets compiled into the program. Entries sorted by path each point at
 * a stream, which is a slice of one Brotli-compressed blob. find binary-searches the entries, and
 * resolve maps a request path to an entry. compressed and read return a stream's bytes as stored
 * or unpacked, and isConsistent checks the invariants the others rely on.
 */
#include "host/host_asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace corvel::host {

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const AssetStream> streams,
                       const unsigned char *blob, std::size_t blobSize)
    : m_entries(entries), m_streams(streams), m_blob(blob), m_blobSize(blobSize) {}

const AssetEntry *AssetTable::find(std::string_view path) const {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), path,
                                     [](const AssetEntry &e, std::string_view p) { return e.path < p; });
    return it != m_entries.end() && it->path == path ? &*it : nullptr;
}

// "/docs/" becomes "docs" and is tried as docs, docs.html and docs/index.html. The empty path, and
// anything still unknown, gets index.html, whose presence isConsistent checks.
const AssetEntry &AssetTable::resolve(std::string_view requested) const {
    std::string_view path = requested;
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    if (const AssetEntry *e = find(path)) return *e;
    std::string candidate(path);
    if (const AssetEntry *e = find(candidate + ".html")) return *e;
    if (const AssetEntry *e = find(candidate + "/index.html")) return *e;
    const AssetEntry *start = find("index.html");
    Q_ASSERT(start);
    return *start;
}

// Returns a view into the blob without unpacking or copying.
QByteArrayView AssetTable::compressed(const AssetEntry &entry) const {
    const AssetStream &s = m_streams[entry.stream];
    return QByteArrayView(reinterpret_cast<const char *>(m_blob + s.offset), s.size);
}

QByteArray AssetTable::read(const AssetEntry &entry) const {
    const AssetStream &s = m_streams[entry.stream];
    QByteArray out(qsizetype(s.rawSize), Qt::Uninitialized);
    std::size_t outSize = out.size();
    const auto result = BrotliDecoderDecompress(s.size, m_blob + s.offset, &outSize,
                                                reinterpret_cast<std::uint8_t *>(out.data()));
    // Decodes into a buffer of exactly rawSize bytes; a failure or a different decoded size gives
    // an empty array.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || outSize != s.rawSize) return {};
    return out;
}

bool AssetTable::isConsistent() const {
    for (const AssetStream &s : m_streams)
        if (std::size_t(s.offset) + s.size > m_blobSize) return false;
    for (const AssetEntry &e : m_entries)
        if (e.stream >= m_streams.size()) return false;
    return std::is_sorted(m_entries.begin(), m_entries.end(),
                          [](const AssetEntry &a, const AssetEntry &b) { return a.path < b.path; }) &&
           find("index.html") != nullptr;
}

} // namespace corvel::host
