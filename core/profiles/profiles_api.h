#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::bridge {
class FileDrop;
}

namespace corvel::accounts {
class SessionService;
}

namespace corvel::profiles {

class ProfileService;

// The profile operations the page may call, on the signed-in user's own row; uploads take
// their bytes through `files`.
void registerApi(bridge::Dispatcher &dispatcher, ProfileService *profiles, accounts::SessionService *session,
                 bridge::FileDrop *files);

} // namespace corvel::profiles
