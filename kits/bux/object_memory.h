// Memory for objects and small records. Blocks of up to kBUXSmallBlockMax bytes come from
// per-thread free lists of 16-byte size classes, carved from 64 KiB spans; a thread's list that
// grows long hands half of it to a shared list, and a thread that ends hands back all of its
// own, so blocks freed on another thread than the one that made them are reused either way.
// Spans are kept for the whole run. Larger blocks go to the C library.
//
// The caller passes the size again when it frees a block (objects do it through their sized
// `operator delete`). Under AddressSanitizer or ThreadSanitizer every block goes to the C library,
// so that the sanitizers see each allocation.
#pragma once

#include <cstddef>

constexpr size_t kBUXSmallBlockMax = 256;

// A block of at least `size` bytes aligned to 16 (to 8 on 32-bit processors for the larger
// ones), or nothing when memory runs out. Its content is undefined.
void* BUXFSmallBlockAlloc(size_t size) noexcept;
// Gives back a block made by BUXFSmallBlockAlloc(size) with the same size; nothing is ignored.
void BUXFSmallBlockFree(void* block, size_t size) noexcept;
// Changes a block's size as realloc does (the content up to the smaller size stays); nothing
// when memory runs out, the old block then being left as it was.
void* BUXFSmallBlockRealloc(void* block, size_t oldSize, size_t newSize) noexcept;
