#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::accounts {
class AuthOperations;
class SessionService;
}

namespace corvel::profiles {
class FriendshipService;
class ProfileService;
}

namespace corvel::notifications {
class NotificationService;
}

namespace corvel::messaging {
class DirectConversations;
class GifService;
class MessageService;
class TypingService;
}

namespace corvel::servers {
class ChannelService;
class RoleService;
class ServerService;
}

namespace corvel::voice {
class VoiceSession;
}

namespace corvel::bridge {

class FileDrop;

// The services the page's operations reach.
struct CoreServices {
    accounts::SessionService *session = nullptr;
    accounts::AuthOperations *auth = nullptr;
    profiles::ProfileService *profiles = nullptr;
    FileDrop *files = nullptr; // bytes of chosen files
    profiles::FriendshipService *friends = nullptr;
    notifications::NotificationService *notifications = nullptr;
    messaging::MessageService *messages = nullptr;
    messaging::DirectConversations *direct = nullptr;
    messaging::TypingService *typing = nullptr;
    messaging::GifService *gifs = nullptr;
    servers::ServerService *servers = nullptr;
    servers::RoleService *roles = nullptr;
    servers::ChannelService *channels = nullptr;
    voice::VoiceSession *voice = nullptr;
};

// Registers the handler of every operation the core offers the page, and forwards the
// services' updates to it.
void registerCoreApi(Dispatcher &dispatcher, const CoreServices &services);

} // namespace corvel::bridge
