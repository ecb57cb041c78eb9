// Phoenix frames and the postgres_changes listeners a join asks for.
#include "realtime/realtime_protocol.h"

using namespace corvel::server;

// Frames go through parseFrame; only one whose event is "phx_join" has its payload parsed as
// bindings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built once per process: a "messages" table with uuid columns id and conversation_id and
    // primary key id, which join bindings are checked against.
    static const rest::SchemaCache schema = [] {
        rest::SchemaCache s;
        s.addTable({QStringLiteral("messages"),
                    {{QStringLiteral("id"), QStringLiteral("uuid")}, {QStringLiteral("conversation_id"), QStringLiteral("uuid")}},
                    {QStringLiteral("id")}});
        return s;
    }();
    const auto frame = realtime::parseFrame(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (frame && frame->event == QStringLiteral("phx_join")) realtime::parseBindings(frame->payload, schema);
    return 0;
}
