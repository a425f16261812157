// Memory for objects and small records. Blocks of up to kBUXSmallBlockMax bytes come from
// per-thread free lists of 16-byte size classes, carved from 64 KiB spans; a thread's list that
// grows long hands half of it to a shared list, and a thread that ends hands back all of its
// own (and the rest of its span), so a block may be freed on any thread and is reused either
// way. Spans are kept for the whole run. Larger blocks go to the C library.
//
// The caller passes the size again when it frees a block (objects do it through their sized
// `operator delete`). In the sanitizer builds (BUX_SMALL_BLOCKS_DIRECT, set by the build when
// QUOR_SANITIZE is given) every block goes straight to malloc and free, so that the sanitizers
// see each allocation and each use after free.
#pragma once

#include <cstddef>

constexpr size_t kBUXSmallBlockMax = 256;

// A block of at least `size` bytes, aligned for any scalar type (alignof(std::max_align_t): 16
// on 64-bit x86, 8 on 32-bit Arm; small blocks are aligned to 16 everywhere outside the
// sanitizer builds), or nothing when memory runs out. Its content is undefined.
void* BUXFSmallBlockAlloc(size_t size) noexcept;
// Gives back a block made by BUXFSmallBlockAlloc(size) with the same size; nothing is ignored.
void BUXFSmallBlockFree(void* block, size_t size) noexcept;
// Changes a block's size as realloc does (the content up to the smaller size stays); nothing
// when memory runs out, the old block then being left as it was.
void* BUXFSmallBlockRealloc(void* block, size_t oldSize, size_t newSize) noexcept;
