// A table allocator for the decoder's tests: counts calls, can fail at the
// Nth, and knows which blocks are still live.
#ifndef KARVEX_TESTS_COUNTING_ALLOC_H
#define KARVEX_TESTS_COUNTING_ALLOC_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>

struct Allocs {
    int calls = 0;
    int fail_at = 0;  // 0: never
    std::set<void *> live;
};
inline Allocs allocs;

inline void *counting_alloc(size_t n)
{
    if (++allocs.calls == allocs.fail_at)
        return nullptr;
    void *p = malloc(n);
    allocs.live.insert(p);
    return p;
}

inline void counting_free(void *p)
{
    EXPECT_EQ(allocs.live.erase(p), 1u) << "freed a block twice or one not ours";
    free(p);
}

#endif
