#include "support/support_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace corvel::support {

std::size_t freedHeapBytes() {
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    // fordblks counts the top chunk too, which glibc trims by itself past its trim threshold.
    return info.fordblks > info.keepcost ? info.fordblks - info.keepcost : 0;
#else
    return 0;
#endif
}

std::size_t residentBytes() {
#if defined(__GLIBC__)
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(statm, "%lu %lu", &size, &resident) == 2;
    std::fclose(statm);
    return read ? std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE)) : 0;
#else
    return 0;
#endif
}

void trimHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period, std::size_t threshold, QObject *parent)
    : QObject(parent), m_threshold(threshold), m_residentAfterTrim(residentBytes()) {
    m_timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &HeapTrimmer::check);
    m_timer.start(period);
}

void HeapTrimmer::check() {
    // Free pages already given back stay in malloc's free lists: only new resident growth counts.
    const std::size_t resident = residentBytes();
    if (resident < m_residentAfterTrim + m_threshold) {
        m_residentAfterTrim = std::min(m_residentAfterTrim, resident);
        return;
    }
    if (freedHeapBytes() < m_threshold) return;
    trimHeap();
    ++m_trims;
    m_residentAfterTrim = residentBytes();
}

} // namespace corvel::support
