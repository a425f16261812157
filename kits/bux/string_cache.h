// BUXCStringCache: interns strings so that readers hold one string object per distinct text.
// The cache holds what it returns: a caller that keeps a string past `clear` or the cache's
// release retains it. No lock: the cache belongs to one thread at a time.
//
// The strings are held in one open-addressing index (linear probing, at most four in five slots
// used, grown by half) of 8-byte slots: each slot holds a string and 16 bits of its text's hash,
// so that a probe looks at another string only when those bits match. A text cached costs its
// string (one block with the characters, see `BUXCString::newCompactWithBytes_length`) and 10 to
// 15 bytes of index once the cache is large.
#pragma once

#include <cstdint>

#include "bux/list.h"
#include "bux/object.h"

class BUXCString;

class BUXCStringCache : public BUXBObject {
    BUX_CLASS(BUXCStringCache, BUXBObject)

public:
    // Empties the cache, releasing every cached string.
    void clear();
    // The cached string with exactly these characters, or nothing.
    BUXCString* fetch(const char* chars);
    // The cached string with these characters, added when missing; nothing when out of memory.
    BUXCString* store(const char* chars);
    // The number of cached strings.
    uint64_t count() const;
    BUXCStringCache* init() override;

    static BUXCStringCache* cache();

    void dealloc() override;

private:
    BUXCString* lookup(const char* chars, bool add);
    // Files a string (retained by the caller for the cache) in the index; false when the index
    // cannot take it.
    bool remember(BUXCString* string, uint32_t hash);
    bool grow();

    uint32_t next(uint32_t at) const { return at + 1 == iSlotCount ? 0 : at + 1; }

    uint64_t* iSlots = nullptr;  // 0: an empty slot
    uint32_t iSlotCount = 0;     // any number (a multiple of 16); 0 with no slots
    uint32_t iUsed = 0;
    // Strings the index could not take (out of memory, or an address beyond 48 bits), walked by
    // every look-up that misses; nothing while there are none.
    BUXTRef<BUXCObjectList> iSpill;
};
