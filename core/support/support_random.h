#pragma once

#include <QByteArray>
#include <QRandomGenerator>

namespace corvel::support {

// A secret of `bytes` random bytes (a multiple of 4) from the operating system's secure
// source, as URL-safe base64 without padding: usable in addresses, cookies and CSP nonces.
inline QByteArray randomToken(qsizetype bytes = 32) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / 4);
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace corvel::support
