#include "support/support_memory.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

using corvel::support::freedHeapBytes;
using corvel::support::HeapTrimmer;
using corvel::support::residentBytes;

namespace {

// Keeps the compiler from dropping a buffer it sees written and freed but never read.
void escape(void *p) { asm volatile("" : : "g"(p) : "memory"); }

} // namespace

// Buffers freed behind small allocations that outlive them: glibc keeps them in the heap,
// resident, until the heap is trimmed.
TEST(HeapTrimmer, GivesPinnedFreedBuffersBackOnceAndAgainOnlyAfterNewGrowth) {
    constexpr std::size_t kMiB = 1u << 20, kBlock = 64u << 10, kBlocks = 1024; // 64 MiB
    HeapTrimmer trimmer(std::chrono::hours(1), 32 * kMiB); // checks only when told here
    // All buffers first, then each shrunk to its first bytes: the rest is freed between the pin
    // and the next buffer, which is where the engine's small allocations leave a freed frame.
    std::vector<void *> pins;
    const std::size_t before = residentBytes();
    for (std::size_t i = 0; i < kBlocks; ++i) {
        pins.push_back(std::malloc(kBlock));
        std::memset(pins.back(), 1, kBlock);
        escape(pins.back());
    }
    for (void *&p : pins) p = std::realloc(p, 32);
    const std::size_t grown = residentBytes();
    ASSERT_GE(freedHeapBytes(), 60 * kMiB) << "the fixture must leave its buffers free in the heap";
    ASSERT_GE(grown, before + 56 * kMiB) << "glibc gave the buffers back by itself: the fixture shows nothing";

    trimmer.check();
    EXPECT_EQ(trimmer.trims(), 1);
    EXPECT_LE(residentBytes() + 48 * kMiB, grown) << "the freed buffers are still resident";

    // What was given back stays in malloc's free lists; without new growth there is nothing to do.
    trimmer.check();
    EXPECT_EQ(trimmer.trims(), 1);
    for (void *p : pins) std::free(p);
}
