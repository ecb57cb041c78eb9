#pragma once

namespace corvel::support {

// SIGTERM and SIGINT quit the running Qt event loop instead of killing the process, so open
// sockets, database connections and the web view's storage are closed in order.
void quitOnTerminationSignals(const char *programName);

} // namespace corvel::support
