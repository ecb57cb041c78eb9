#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::accounts {
class SessionService;
}

namespace corvel::servers {

class ChannelService;

// The channel and category operations and the live structure list, as the signed-in user.
void registerChannelsApi(bridge::Dispatcher &dispatcher, ChannelService *channels, accounts::SessionService *session);

} // namespace corvel::servers
