#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace corvel::support {

// Image type read from the first bytes ("image/png", "image/jpeg", …), or empty when unknown.
QByteArray sniffImageType(QByteArrayView bytes);

// Content type for a packaged file: images by their bytes (default images carry ".png" names
// whatever they hold), everything else by its file kind.
QByteArray contentTypeFor(const QString &path, QByteArrayView bytes);

} // namespace corvel::support
