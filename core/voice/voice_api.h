#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::accounts {
class SessionService;
}

namespace corvel::voice {

class VoiceSession;

// The voice session's operations, its state for every page that listens, and the media
// engine's command channel to the page that attached last.
void registerApi(bridge::Dispatcher &dispatcher, VoiceSession *voice, accounts::SessionService *session);

} // namespace corvel::voice
