#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::accounts {
class SessionService;
}

namespace corvel::servers {

class RoleService;
class ServerService;

// The server, role and member operations the page may call, as the signed-in user.
void registerApi(bridge::Dispatcher &dispatcher, ServerService *servers, RoleService *roles, accounts::SessionService *session);

} // namespace corvel::servers
