#include "bux/string_cache.h"

#include <cstring>

#include "bux/hash.h"
#include "bux/list.h"
#include "bux/object_table.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCStringCache);

namespace {

bool hasChars(BUXBObject* object, void* chars) {
    return std::strcmp(static_cast<BUXCString*>(object)->chars(), static_cast<const char*>(chars)) == 0;
}

}  // namespace

void BUXCStringCache::clear() {
    if (iTable) iTable->clear();
}

BUXCString* BUXCStringCache::fetch(const char* chars) { return lookup(chars, false); }

BUXCString* BUXCStringCache::store(const char* chars) { return lookup(chars, true); }

BUXCString* BUXCStringCache::lookup(const char* chars, bool add) {
    if (!chars || !iTable) return nullptr;
    uint64_t hash = BUXFComputeHashcode32(chars, std::strlen(chars));
    BUXBObject* held = iTable->fetchForKey(hash);
    if (!held) {
        if (!add) return nullptr;
        BUXCString* string = BUXCString::stringWithChars(chars);
        if (!string || iTable->store_forKey(string, hash) != kBUXStatusOK) return nullptr;
        return string;
    }
    // The cache holds only the strings and lists it made itself.
    if (held->class_() != BUXCObjectList::staticClass()) {
        BUXCString* cached = static_cast<BUXCString*>(held);
        if (hasChars(cached, const_cast<char*>(chars))) return cached;
        if (!add) return nullptr;
        // A second text with the same hash: both go into a list under the hash.
        BUXCObjectList* list = BUXCObjectList::listWithCapacity(2);
        BUXCString* string = BUXCString::stringWithChars(chars);
        if (!list || !string || list->append(cached) != kBUXStatusOK || list->append(string) != kBUXStatusOK ||
            iTable->store_forKey(list, hash) != kBUXStatusOK) {
            return nullptr;
        }
        return string;
    }
    BUXCObjectList* list = static_cast<BUXCObjectList*>(held);
    BUXBObject* found = list->iterateUntilMatchWithFunction_andContext(hasChars, const_cast<char*>(chars));
    if (found || !add) return static_cast<BUXCString*>(found);
    BUXCString* string = BUXCString::stringWithChars(chars);
    if (!string || list->append(string) != kBUXStatusOK) return nullptr;
    return string;
}

BUXCStringCache* BUXCStringCache::init() {
    if (!super::init()) return nullptr;
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    iTable = BUXTRef<BUXCObjectTable>::adopt(table ? table->initWithCapacity(128) : nullptr);
    if (!iTable) {
        release();
        return nullptr;
    }
    return this;
}

BUXCStringCache* BUXCStringCache::cache() {
    BUXCStringCache* cache = alloc();
    return cache ? BUXFAutorelease(cache->init()) : nullptr;
}
