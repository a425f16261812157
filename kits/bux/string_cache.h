// BUXCStringCache: interns strings so that readers hold one string object per distinct text.
// Strings are kept in an object table under the MaPrime32 hash of their characters; texts that
// share a hash are kept together in a list under it. The cache holds what it returns: a caller
// that keeps a string past `clear` or the cache's release retains it. No lock: the cache belongs
// to one thread at a time.
//
// Look-ups go through an index of its own beside the table (open addressing on the hash, each
// slot naming a cached string without holding it), so a text already cached costs one probe and
// one comparison; the table is touched only when a string is added.
#pragma once

#include "bux/object.h"
#include "bux/object_table.h"

class BUXCStringCache : public BUXBObject {
    BUX_CLASS(BUXCStringCache, BUXBObject)

public:
    // Empties the cache, releasing every cached string.
    void clear();
    // The cached string with exactly these characters, or nothing.
    BUXCString* fetch(const char* chars);
    // The cached string with these characters, added when missing; nothing when out of memory.
    BUXCString* store(const char* chars);
    BUXCStringCache* init() override;

    static BUXCStringCache* cache();

    void dealloc() override;

private:
    struct Slot {
        uint32_t hash;
        uint32_t length;  // capped; strings longer than 4 GiB compare in full
        BUXCString* string;  // nothing: an empty slot
    };

    BUXCString* lookup(const char* chars, bool add);
    BUXCString* insert(const char* chars, uint32_t hash);
    void remember(BUXCString* string, uint32_t hash, uint32_t length);

    BUXTRef<BUXCObjectTable> iTable;
    Slot* iSlots = nullptr;
    uint32_t iMask = 0;  // slots - 1; 0 with no slots
    uint32_t iUsed = 0;
    bool iComplete = true;  // every cached string is in the index
};
