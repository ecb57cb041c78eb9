#pragma once

#include "bridge/bridge_dispatcher.h"

namespace corvel::bridge {

// Registers the handler of every operation the core offers the page.
void registerCoreApi(Dispatcher &dispatcher);

} // namespace corvel::bridge
