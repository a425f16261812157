// BUXCStringCache: interns strings so that readers hold one string object per distinct text.
// Strings are kept in an object table under the MaPrime32 hash of their characters; texts that
// share a hash are kept together in a list under it. The cache holds what it returns: a caller
// that keeps a string past `clear` or the cache's release retains it. No lock: the cache belongs
// to one thread at a time.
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

private:
    BUXCString* lookup(const char* chars, bool add);

    BUXTRef<BUXCObjectTable> iTable;
};
