#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstddef>

namespace corvel::support {

// Bytes malloc holds freed but not given back to the system (0 where that cannot be known).
std::size_t freedHeapBytes();

// The process's resident memory in bytes (0 where that cannot be known).
std::size_t residentBytes();

// Gives every whole free page of the heap back to the system.
void trimHeap();

// Looks at the process every `period` and trims the heap once it is `threshold` bytes more
// resident than after the last trim and at least that much of the heap is free.
// glibc keeps buffers under its moving mmap threshold (up to 32 MiB) in the heap; a few small
// long-lived allocations landing in a freed buffer pin it, so a program allocating big
// short-lived buffers (a window's frames) grows without bound although nearly all of it is free.
class HeapTrimmer : public QObject {
public:
    HeapTrimmer(std::chrono::milliseconds period, std::size_t threshold, QObject *parent = nullptr);

    // How often the heap was trimmed.
    int trims() const { return m_trims; }
    void check();

private:
    QTimer m_timer;
    std::size_t m_threshold;
    std::size_t m_residentAfterTrim;
    int m_trims = 0;
};

} // namespace corvel::support
