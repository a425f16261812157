// The slots under the solver's tables of records (by GUID, by asker's context, by shared solving):
// open addressing in one block, a run of 32-bit hashes (0 marks a free slot) and beside it a run of
// values, probed linearly in the order of their homes (Robin Hood: a value filed takes the slot of
// one that lies nearer its own home, which moves on), at most seven eighths full, with
// backward-shift deletion.
//
// A deep recursion files a record per level in each table, so a slot is as small as the look-ups
// allow: 4 bytes of hash and a value of a pointer (12 bytes, where a node of a chained hash map
// took 48 and its bucket 8 to 16 more), and the tables fill to seven eighths before they double.
// A probe reads the hashes alone, so a look-up seldom leaves their cache line; the value is read
// only where the hash matches. Since values lie in the order of their homes, a look-up that misses
// stops at the first value that lies nearer its home than the probe has come: at seven eighths a
// miss reads a few slots where plain linear probing would read about thirty.
//
// The index holds values as they are: what they refer to, and whether it is held, is the table's
// that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "bux/object_memory.h"

template <class T>
class DUVTFlatIndex {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(uint32_t) == 0,
                  "a flat index's values are copied as bytes beside the hashes");

public:
    static constexpr uint32_t kNone = UINT32_MAX;

    DUVTFlatIndex() = default;
    DUVTFlatIndex(const DUVTFlatIndex&) = delete;
    DUVTFlatIndex& operator=(const DUVTFlatIndex&) = delete;
    ~DUVTFlatIndex() { release(); }

    uint32_t count() const { return iCount; }
    bool empty() const { return iCount == 0; }
    // The slots (a power of two, or 0 before the first value).
    uint32_t capacity() const { return iHashes ? iMask + 1 : 0; }

    // The slot of a value with that hash that `same` accepts, or kNone.
    template <class F>
    uint32_t find(uint32_t hash, F same) const {
        if (iCount == 0) return kNone;
        hash = stored(hash);
        uint32_t at = hash & iMask;
        for (uint32_t distance = 0; iHashes[at] && distanceAt(at) >= distance; ++distance) {
            if (iHashes[at] == hash && same(iValues[at])) return at;
            at = (at + 1) & iMask;
        }
        return kNone;
    }
    T& valueAt(uint32_t slot) { return iValues[slot]; }
    const T& valueAt(uint32_t slot) const { return iValues[slot]; }

    // Adds the value under the hash (the caller knows no equal one is there); false when memory
    // runs out (nothing is added then). Values of other slots may move: a slot found before is
    // found again.
    bool insert(uint32_t hash, const T& value) {
        if (full(size_t(iCount) + 1, capacity()) && !resize(iHashes ? (iMask + 1) * 2 : kLeast))
            return false;
        place(stored(hash), value);
        ++iCount;
        return true;
    }

    // Empties the slot: the later values of its run move back into the hole where their homes
    // allow. A table that emptied out after a burst gives back most of its room.
    void eraseAt(uint32_t slot) {
        shiftOut(slot);
        shrinkIfSparse();
    }

    // Every value, in no particular order; `function` must not change the index.
    template <class F>
    void forEach(F function) const {
        for (uint32_t i = 0; iCount && i <= iMask; ++i)
            if (iHashes[i]) function(iValues[i]);
    }

    // The values of the slots from `from` up to `to` (at most capacity()), in slot order, with
    // `prefetch` called a few values ahead; `function` must not change the index.
    template <class F, class P>
    void forEachIn(uint32_t from, uint32_t to, F function, P prefetch) const {
        constexpr uint32_t kAhead = 8;
        for (uint32_t i = from; i < to; ++i) {
            if (i + kAhead < to && iHashes[i + kAhead]) prefetch(iValues[i + kAhead]);
            if (iHashes[i]) function(iValues[i]);
        }
    }

    // Trades contents with another index (a table emptied at once, its values let go of later).
    void swap(DUVTFlatIndex& other) noexcept {
        std::swap(iHashes, other.iHashes);
        std::swap(iValues, other.iValues);
        std::swap(iMask, other.iMask);
        std::swap(iCount, other.iCount);
    }

    // Takes out every value `match` accepts (each asked once), handing each to `gone` as soon as
    // the index is whole again; neither may change the index. The walk starts after a free slot
    // (there is one: the index is at most seven eighths full), so no run wraps past its start
    // and a value shifted back into the slot just emptied is one not asked yet.
    template <class F, class G>
    void removeIf(F match, G gone) {
        if (iCount == 0) return;
        uint32_t start = 0;
        while (iHashes[start]) ++start;
        uint32_t i = (start + 1) & iMask;
        for (uint32_t n = 0; n < iMask; ++n) {
            while (iHashes[i] && match(iValues[i])) {
                T value = iValues[i];
                shiftOut(i);
                gone(value);
            }
            i = (i + 1) & iMask;
        }
        shrinkIfSparse();
    }

    // Empties the index, handing each value to `function` in slot order (the index reads as
    // empty meanwhile) with the next one's `prefetch` called first.
    template <class F, class P>
    void drain(F function, P prefetch) {
        uint32_t* hashes = iHashes;
        T* values = iValues;
        uint32_t mask = iMask;
        iHashes = nullptr;
        iValues = nullptr;
        iMask = 0;
        iCount = 0;
        if (!hashes) return;
        uint32_t next = 0;
        while (next <= mask && !hashes[next]) ++next;
        while (next <= mask) {
            T value = values[next];
            do ++next;
            while (next <= mask && !hashes[next]);
            if (next <= mask) prefetch(values[next]);
            function(value);
        }
        freeSlots(hashes, bytesFor(mask + 1));
    }
    template <class F>
    void drain(F function) {
        drain(function, [](const T&) {});
    }

private:
    // The least table, and the share of it below which a table gives back half its room.
    static constexpr uint32_t kLeast = 16;
    static bool full(size_t count, size_t slots) { return count * 8 > slots * 7; }
    static uint32_t stored(uint32_t hash) { return hash ? hash : 1; }
    // Zeroed blocks: from the small-block lists where they fit, else from the C library (whose
    // large blocks are mapped pages, touched only as slots are used).
    static void* allocSlots(size_t bytes) {
        if (bytes > kBUXSmallBlockMax) return std::calloc(1, bytes);
        void* block = BUXFSmallBlockAlloc(bytes);
        if (block) std::memset(block, 0, bytes);
        return block;
    }
    static void freeSlots(void* block, size_t bytes) {
        if (bytes > kBUXSmallBlockMax) {
            std::free(block);
        } else {
            BUXFSmallBlockFree(block, bytes);
        }
    }
    static size_t bytesFor(uint32_t slots) { return size_t(slots) * (sizeof(uint32_t) + sizeof(T)); }

    // How far the value of a slot in use lies from its home.
    uint32_t distanceAt(uint32_t at) const { return (at - iHashes[at]) & iMask; }

    void place(uint32_t hash, T value) {
        uint32_t at = hash & iMask;
        for (uint32_t distance = 0; iHashes[at]; ++distance, at = (at + 1) & iMask) {
            // The value that lies nearer its home gives way and goes on in the new one's place.
            const uint32_t theirs = distanceAt(at);
            if (theirs < distance) {
                std::swap(hash, iHashes[at]);
                std::swap(value, iValues[at]);
                distance = theirs;
            }
        }
        iHashes[at] = hash;
        iValues[at] = value;
    }

    void shiftOut(uint32_t slot) {
        // The later values of the run that lie past their homes move back one slot each, which
        // keeps them in the order of their homes.
        uint32_t hole = slot;
        for (uint32_t next = (hole + 1) & iMask; iHashes[next] && distanceAt(next) != 0; next = (next + 1) & iMask) {
            iHashes[hole] = iHashes[next];
            iValues[hole] = iValues[next];
            hole = next;
        }
        iHashes[hole] = 0;
        --iCount;
    }

    void shrinkIfSparse() {
        if (!iHashes) return;
        if (iCount == 0) {
            release();
            return;
        }
        uint32_t slots = iMask + 1;
        while (slots > kLeast * 4 && size_t(iCount) * 8 < slots) slots /= 2;
        // A table that cannot be made smaller stays as it is.
        if (slots != iMask + 1) resize(slots);
    }

    bool resize(uint32_t slots) {
        if (slots < kLeast || slots > (uint32_t(1) << 31)) return false;
        auto* block = static_cast<char*>(allocSlots(bytesFor(slots)));
        if (!block) return false;
        uint32_t* oldHashes = iHashes;
        T* oldValues = iValues;
        uint32_t oldSlots = iHashes ? iMask + 1 : 0;
        iHashes = reinterpret_cast<uint32_t*>(block);
        iValues = reinterpret_cast<T*>(block + size_t(slots) * sizeof(uint32_t));
        iMask = slots - 1;
        for (uint32_t i = 0; i < oldSlots; ++i)
            if (oldHashes[i]) place(oldHashes[i], oldValues[i]);
        if (oldHashes) freeSlots(oldHashes, bytesFor(oldSlots));
        return true;
    }

    void release() {
        if (iHashes) freeSlots(iHashes, bytesFor(iMask + 1));
        iHashes = nullptr;
        iValues = nullptr;
        iMask = 0;
        iCount = 0;
    }

    uint32_t* iHashes = nullptr;  // the block: the hashes, then the values
    T* iValues = nullptr;
    uint32_t iMask = 0;           // slots - 1, or 0 without slots
    uint32_t iCount = 0;
};
