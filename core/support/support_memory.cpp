#include "support/support_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#if __GLIBC_PREREQ(2, 33) // mallinfo2
#define CORVEL_GLIBC_MALLOC 1
#include <malloc.h>
#include <unistd.h>
#endif
#endif

namespace corvel::support {

std::size_t freedHeapBytes() {
#if defined(CORVEL_GLIBC_MALLOC)
    const struct mallinfo2 info = mallinfo2();
    // fordblks counts the main heap's top chunk too, which glibc trims by itself.
    return info.fordblks > info.keepcost ? info.fordblks - info.keepcost : 0;
#else
    return 0;
#endif
}

std::size_t anonymousResidentBytes() {
#if defined(CORVEL_GLIBC_MALLOC)
    // statm: size, resident, shared (file-backed and shared memory), ... in pages.
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long size = 0, resident = 0, shared = 0;
    const bool read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared) == 3;
    std::fclose(statm);
    if (!read || shared > resident) return 0;
    return std::size_t(resident - shared) * std::size_t(sysconf(_SC_PAGESIZE));
#else
    return 0;
#endif
}

void trimHeap() {
#if defined(CORVEL_GLIBC_MALLOC)
    malloc_trim(0);
#endif
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period, std::size_t threshold, QObject *parent)
    : QObject(parent), m_threshold(threshold), m_step(threshold), m_baseline(anonymousResidentBytes()) {
    m_timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &HeapTrimmer::check);
    m_timer.start(period);
}

void HeapTrimmer::check() {
    const std::size_t resident = anonymousResidentBytes();
    if (resident < m_baseline + m_step) return;
    // Growth the heap holds in use (or that is not the heap's): count from here.
    if (freedHeapBytes() < m_threshold) {
        m_baseline = resident;
        return;
    }
    trimHeap();
    ++m_trims;
    const std::size_t after = anonymousResidentBytes();
    const std::size_t released = resident > after ? resident - after : 0;
    m_step = released >= m_threshold / 4 ? m_threshold : std::min(m_step * 2, m_threshold << 5);
    m_baseline = after;
}

} // namespace corvel::support
