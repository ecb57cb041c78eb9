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
class FriendshipService;

// The profile operations the page may call, on the signed-in user's own row; uploads take
// their bytes through `files`.
void registerApi(bridge::Dispatcher &dispatcher, ProfileService *profiles, accounts::SessionService *session,
                 bridge::FileDrop *files);
// Friend codes, requests and friends, as the signed-in user.
void registerFriendsApi(bridge::Dispatcher &dispatcher, FriendshipService *friends, accounts::SessionService *session);

} // namespace corvel::profiles
