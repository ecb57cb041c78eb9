#include "bridge/bridge_api.h"

using namespace Qt::StringLiterals;

namespace corvel::bridge {
namespace {

QCoro::Task<QJsonObject> ping(QJsonObject request) {
    co_return QJsonObject{{u"@type"_s, u"pong"_s},
                          {u"text"_s, request.value(u"text").toString()},
                          {u"version"_s, QStringLiteral(CORVEL_VERSION)}};
}

} // namespace

void registerCoreApi(Dispatcher &dispatcher) {
    dispatcher.registerHandler(u"ping"_s, ping);
}

} // namespace corvel::bridge
