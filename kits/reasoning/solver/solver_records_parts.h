// Memory of the solver's records (solver_records.cpp, solver_goal_list.cpp,
// solver_conclusions.cpp): blocks from the small-block lists where they fit, from the C library
// otherwise. Only those files include it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "bux/object_memory.h"

// Runs of up to kBUXSmallBlockMax bytes come from the small-block lists, larger ones (a large set's
// directory) from the C library.
static inline void* allocBytes(size_t bytes) {
    return bytes > kBUXSmallBlockMax ? std::malloc(bytes) : BUXFSmallBlockAlloc(bytes);
}

static inline void freeBytes(void* block, size_t bytes) {
    if (bytes > kBUXSmallBlockMax) {
        std::free(block);
    } else {
        BUXFSmallBlockFree(block, bytes);
    }
}

// Zeroed tables, from the same places.
static inline void* allocSlots(size_t bytes) {
    void* block = bytes > kBUXSmallBlockMax ? std::calloc(1, bytes) : BUXFSmallBlockAlloc(bytes);
    if (block && bytes <= kBUXSmallBlockMax) std::memset(block, 0, bytes);
    return block;
}

static inline void freeSlots(void* block, size_t bytes) { freeBytes(block, bytes); }
