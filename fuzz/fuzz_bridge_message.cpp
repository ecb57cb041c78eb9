// A page's message to the core: parsed and checked against the bridge schema exactly as the
// dispatcher does before any handler runs.
#include "bridge/bridge_dispatcher.h"

#include <QJsonDocument>

using namespace corvel::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    if (message.size() > kMaxMessageBytes) return 0;
    const QJsonDocument doc = QJsonDocument::fromJson(message);
    if (!doc.isObject()) return 0;
    const QJsonObject request = doc.object();
    const Schema &schema = Schema::builtin();
    if (const FunctionSpec *fn = schema.function(request.value(QStringLiteral("@type")).toString()))
        schema.checkArguments(*fn, request);
    schema.checkObject(request);
    return 0;
}
