// Request bodies as the auth and REST endpoints read them: one JSON object, its values
// turned into statement parameters.
#include "http/http_server.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace corvel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const auto object = jsonObjectBody(body, &error);
    if (!object) return 0;
    for (auto it = object->begin(); it != object->end(); ++it) {
        const QJsonValue v = it.value();
        if (v.isArray()) QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
        else if (v.isObject()) QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
        else v.toVariant().toString();
    }
    return 0;
}
