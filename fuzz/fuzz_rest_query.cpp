// The REST URL grammar: select lists, filters, logic trees and order. The first byte picks
// the parser, the rest is the parameter's text.
#include "rest/rest_query.h"

#include <QString>

using namespace corvel::server::rest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    ParseError error;
    switch (data[0] % 5) {
    case 0: parseSelect(text, &error); break;
    case 1: parseFilter(QStringLiteral("id"), text, &error); break;
    case 2: parseLogic(true, false, text, &error); break;
    case 3: parseLogic(false, true, text, &error); break;
    case 4: parseOrder(text, &error); break;
    }
    return 0;
}
