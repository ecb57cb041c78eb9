// A request's head and a chunked body, as a client's bytes arrive.
#include "http/http_server.h"

using namespace corvel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    Limits limits;
    limits.maxTarget = 4096;
    limits.maxHeaderBytes = 4096;
    const qsizetype blank = bytes.indexOf("\r\n\r\n");
    const QByteArrayView head = blank >= 0 ? bytes.first(blank + 4) : bytes;
    parseHead(head, limits);
    // The rest as a chunked body, fed in two pieces at a point the input decides.
    const QByteArrayView body = blank >= 0 ? bytes.sliced(blank + 4) : bytes;
    ChunkedDecoder decoder(1 << 16);
    const qsizetype split = body.isEmpty() ? 0 : qsizetype(uchar(body[0])) % body.size();
    const qsizetype used = decoder.feed(body.first(split));
    if (used == split && !decoder.done() && !decoder.error()) decoder.feed(body.sliced(split));
    return 0;
}
