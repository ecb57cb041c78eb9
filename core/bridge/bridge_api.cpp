/*
 * Registers every operation the page can call: first a built-in ping, then each domain's handlers,
 * each given the services it works with from CoreServices. Dispatcher::registerHandler asserts
 * that the schema declares every name, and registering a name again replaces the earlier handler.
 */
#include "bridge/bridge_api.h"

#include "accounts/accounts_api.h"
#include "messaging/messaging_api.h"
#include "notifications/notifications_api.h"
#include "profiles/profiles_api.h"
#include "servers/servers_api.h"
#include "servers/servers_channels_api.h"
#include "voice/voice_api.h"

using namespace Qt::StringLiterals;

namespace corvel::bridge {
namespace {

// Echoes the request's text, which is empty when missing or not a string, together with the
// build's CORVEL_VERSION, so the page can check that the bridge answers.
QCoro::Task<QJsonObject> ping(QJsonObject request) {
    co_return QJsonObject{{u"@type"_s, u"pong"_s},
                          {u"text"_s, request.value(u"text").toString()},
                          {u"version"_s, QStringLiteral(CORVEL_VERSION)}};
}

} // namespace

// Each domain registers its own operations; this is the one list of domains.
void registerCoreApi(Dispatcher &dispatcher, const CoreServices &services) {
    dispatcher.registerHandler(u"ping"_s, ping);
    accounts::registerApi(dispatcher, services.session, services.auth);
    profiles::registerApi(dispatcher, services.profiles, services.session, services.files);
    profiles::registerFriendsApi(dispatcher, services.friends, services.session);
    notifications::registerApi(dispatcher, services.notifications, services.session);
    messaging::registerApi(dispatcher, {services.messages, services.direct, services.typing, services.gifs, services.notifications},
                           services.session);
    servers::registerApi(dispatcher, services.servers, services.roles, services.session);
    servers::registerChannelsApi(dispatcher, services.channels, services.session);
    voice::registerApi(dispatcher, services.voice, services.session);
}

} // namespace corvel::bridge
