#pragma once

namespace corvel::host {

// The run routine: builds the context, then opens the window (or serves headless).
int run(int argc, char **argv);

} // namespace corvel::host
