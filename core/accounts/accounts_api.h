#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::accounts {

class AuthOperations;
class SessionService;

// The session and account operations the page may call, and the session's updates.
void registerApi(bridge::Dispatcher &dispatcher, SessionService *session, AuthOperations *auth);

} // namespace corvel::accounts
