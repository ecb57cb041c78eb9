#pragma once

#include <QByteArray>

#include <cstdint>
#include <span>
#include <string_view>

namespace corvel::host {

// One brotli stream in the packaged blob; several paths may share it.
struct AssetStream {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t rawSize;
};

// One packaged path ("index.html", "assets/index-abc.js", …), sorted by path.
struct AssetEntry {
    std::string_view path;
    std::string_view contentType;
    std::uint32_t stream;
};

// The files compiled into the executable. Generated at build time by corvel-assetgen.
class AssetTable {
public:
    AssetTable(std::span<const AssetEntry> entries, std::span<const AssetStream> streams,
               const unsigned char *blob, std::size_t blobSize);

    static const AssetTable &packaged();

    const AssetEntry *find(std::string_view path) const;
    // Never fails: paths that are not packaged get the start page.
    const AssetEntry &resolve(std::string_view requestPath) const;

    QByteArray read(const AssetEntry &entry) const;         // decompressed bytes
    QByteArrayView compressed(const AssetEntry &entry) const; // brotli stream as stored
    std::uint32_t rawSize(const AssetEntry &entry) const { return m_streams[entry.stream].rawSize; }

    std::span<const AssetEntry> entries() const { return m_entries; }
    std::size_t streamCount() const { return m_streams.size(); }
    // Checks every stream lies inside the blob and every entry names a stream.
    bool isConsistent() const;

private:
    std::span<const AssetEntry> m_entries;
    std::span<const AssetStream> m_streams;
    const unsigned char *m_blob;
    std::size_t m_blobSize;
};

} // namespace corvel::host
