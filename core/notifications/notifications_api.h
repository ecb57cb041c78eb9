#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::accounts {
class SessionService;
}

namespace corvel::notifications {

class NotificationService;

// The notification operations the page may call, as the signed-in user.
void registerApi(bridge::Dispatcher &dispatcher, NotificationService *notifications, accounts::SessionService *session);

} // namespace corvel::notifications
