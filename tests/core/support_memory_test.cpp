#include "support/support_memory.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

using corvel::support::anonymousResidentBytes;
using corvel::support::HeapTrimmer;
using corvel::support::trimHeap;

namespace {

constexpr std::size_t kMiB = 1u << 20, kBlock = 64u << 10;

// Keeps the compiler from dropping a buffer it sees written and freed but never read.
void escape(void *p) { asm volatile("" : : "g"(p) : "memory"); }

// What the window's heap holds: buffers freed behind small allocations that outlive them (all
// buffers first, then each shrunk to its first bytes, so the rest is freed between the pin and
// the next buffer), and buffers still in use.
struct Heap {
    std::vector<void *> blocks;
    void grow(std::size_t freedMiB, std::size_t liveMiB) {
        std::vector<void *> fresh;
        for (std::size_t i = 0; i < (freedMiB + liveMiB) * kMiB / kBlock; ++i) {
            fresh.push_back(std::malloc(kBlock));
            std::memset(fresh.back(), 1, kBlock);
            escape(fresh.back());
        }
        for (std::size_t i = 0; i < freedMiB * kMiB / kBlock; ++i) fresh[i] = std::realloc(fresh[i], 32);
        blocks.insert(blocks.end(), fresh.begin(), fresh.end());
    }
    ~Heap() {
        for (void *p : blocks) std::free(p);
    }
};

// Anonymous memory that is not malloc's (the engine's own mappings).
struct Mapping {
    void *at = nullptr;
    std::size_t bytes = 0;
    explicit Mapping(std::size_t mib) : bytes(mib * kMiB) {
        at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memset(at, 1, bytes);
    }
    ~Mapping() { munmap(at, bytes); }
};

} // namespace

TEST(HeapTrimmer, TrimsForFreedHeapGrowthOnlyAndGivesItBack) {
    if (anonymousResidentBytes() == 0) GTEST_SKIP() << "no glibc heap to look at here";
    struct Step {
        std::size_t freedMiB, liveMiB, mappedMiB;
        int trims;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"growth the heap still uses", {{0, 48, 0, 0}}},
        {"freed growth, then nothing new", {{48, 0, 0, 1}, {0, 0, 0, 1}}},
        {"freed growth beside live data, then nothing new", {{40, 40, 0, 1}, {0, 0, 0, 1}}},
        {"slow freed growth adds up across checks", {{12, 0, 0, 0}, {12, 0, 0, 0}, {12, 0, 0, 1}}},
        {"freed growth again after a trim", {{40, 0, 0, 1}, {40, 0, 0, 2}}},
        // Trimmed pages stay in malloc's free lists, so only what a trim gave back tells whether
        // the growth was the heap's: one that gave little makes the next wait for twice as much.
        {"growth outside the heap once the heap was trimmed", {{48, 0, 0, 1}, {0, 0, 40, 2}, {0, 0, 40, 2}, {0, 0, 40, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trimHeap(); // what earlier tests left free is not this case's growth
        Heap heap;
        std::vector<std::unique_ptr<Mapping>> mappings;
        HeapTrimmer trimmer(std::chrono::hours(1), 32 * kMiB); // checks only when told here
        for (const Step &s : c.steps) {
            heap.grow(s.freedMiB, s.liveMiB);
            if (s.mappedMiB) mappings.push_back(std::make_unique<Mapping>(s.mappedMiB));
            const std::size_t before = anonymousResidentBytes();
            const int trimsBefore = trimmer.trims();
            trimmer.check();
            EXPECT_EQ(trimmer.trims(), s.trims);
            if (trimmer.trims() > trimsBefore && s.freedMiB >= 32)
                EXPECT_LE(anonymousResidentBytes() + (s.freedMiB - 8) * kMiB, before) << "the freed buffers are still resident";
        }
    }
}
