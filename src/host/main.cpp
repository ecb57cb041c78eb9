#include "host/host_app.h"

#include <cstdlib> // defines __GLIBC__ where it applies
#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char **argv) {
#ifdef __GLIBC__
    // Buffers of 1 MiB and more (the engine's frames are a few MiB each) go straight to and from
    // the system. glibc's moving threshold would keep them in the heap, which then grew by a frame
    // with every message drawn into an open conversation and never gave it back.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    return corvel::host::run(argc, argv);
}
