#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstddef>

namespace corvel::support {

// At most the bytes malloc holds free (given back to the system or not); 0 where that cannot
// be known.
std::size_t freedHeapBytes();

// The process's private anonymous resident memory in bytes: the heap and other anonymous
// mappings, not mapped files or shared memory (0 where that cannot be known).
std::size_t anonymousResidentBytes();

// Gives every whole free page of the heap back to the system.
void trimHeap();

// Looks at the process every `period` and trims the heap once its anonymous memory has grown by
// `threshold` since it last looked at the heap and at least that much of the heap is free.
// glibc keeps buffers under its moving mmap threshold (up to 32 MiB) in the heap; a few small
// long-lived allocations landing in a freed buffer pin it, so a program allocating big
// short-lived buffers (a window's frames) grows without bound although nearly all of it is free.
// A trim that gives back little doubles the growth the next one waits for, so growth that is
// not the heap's does not cost a trim every period.
class HeapTrimmer : public QObject {
public:
    HeapTrimmer(std::chrono::milliseconds period, std::size_t threshold, QObject *parent = nullptr);

    // How often the heap was trimmed.
    int trims() const { return m_trims; }
    void check();

private:
    QTimer m_timer;
    std::size_t m_threshold;
    std::size_t m_step;     // growth the next trim waits for
    std::size_t m_baseline; // anonymous resident memory when the heap was last looked at
    int m_trims = 0;
};

} // namespace corvel::support
