#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::accounts {
class AuthOperations;
class SessionService;
}

namespace corvel::bridge {

// The services the page's operations reach.
struct CoreServices {
    accounts::SessionService *session = nullptr;
    accounts::AuthOperations *auth = nullptr;
};

// Registers the handler of every operation the core offers the page, and forwards the
// services' updates to it.
void registerCoreApi(Dispatcher &dispatcher, const CoreServices &services);

} // namespace corvel::bridge
