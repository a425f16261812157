/*
 * Maps key objects to raw pointers by forwarding to a typed table, which holds the entries and
 * their spare nodes. A pointer goes in tagged as a void value and is read back from the same void
 * member of the node. An initializer that cannot finish its own work releases the object and
 * returns nothing, so callers must go on with the returned pointer, as the copying and creating
 * methods do.
 */
#include "bux/pointer_map.h"

#include "bux/log.h"

BUX_IMPLEMENT_CLASS(BUXCPointerMap, &BUXPCopyable);

void* BUXCPointerMap::fetchAtIndex_key(uint64_t index, BUXBObject** key) {
    BUXTTypedNode* node = iEntries.nodeAtIndex(index);
    if (!node) return nullptr;
    if (key) *key = node->mKey;
    return node->mValue.mVoid;
}

void* BUXCPointerMap::fetchForKey(BUXBObject* key) {
    BUXTTypedNode* node = iEntries.find(key);
    return node ? node->mValue.mVoid : nullptr;
}

uint32_t BUXCPointerMap::fetch_forKey(void** value, BUXBObject* key) {
    BUXTTypedNode* node = iEntries.find(key);
    // The status separates an absent key from one stored with a null pointer, which `fetchForKey`
    // cannot do. On this path the caller's `value` is left untouched.
    if (!node) return kBUXStatusNotFound;
    if (value) *value = node->mValue.mVoid;
    return kBUXStatusOK;
}

uint32_t BUXCPointerMap::store_forKey(void* value, BUXBObject* key) {
    // The value starts zeroed, and the tag passed with it has to match the member set here, since
    // the fetching methods read `mVoid` without looking at a tag.
    BUXTTypedValue v{};
    v.mVoid = value;
    return iEntries.store(key, kBUXTypedVoid, v);
}

BUXBObject* BUXCPointerMap::keyAtIndex(uint64_t index) {
    BUXTTypedNode* node = iEntries.nodeAtIndex(index);
    return node ? node->mKey : nullptr;
}

BUXCObjectDeque* BUXCPointerMap::allKeys() { return iEntries.allKeys(); }

uint32_t BUXCPointerMap::removeForKey(BUXBObject* key) { return iEntries.remove(key); }

uint32_t BUXCPointerMap::remove(BUXBObject* key) {
    BUXFLog("BUXCPointerMap-remove: is deprecated");
    return removeForKey(key);
}

bool BUXCPointerMap::contains(BUXBObject* key) { return iEntries.find(key) != nullptr; }

void BUXCPointerMap::clear() { iEntries.clear(); }

uint64_t BUXCPointerMap::count() { return iEntries.count(); }

uint64_t BUXCPointerMap::capacity() { return iEntries.capacity(); }

uint32_t BUXCPointerMap::resize(uint64_t capacity) { return iEntries.resize(capacity); }

BUXCPointerMap* BUXCPointerMap::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    // A partly filled pool counts as failure. With a capacity of 0 the comparison can never be
    // true, so a plain `init` does not fail here.
    if (iEntries.addToPool(capacity) < capacity) {
        release();
        return nullptr;
    }
    return this;
}

BUXCPointerMap* BUXCPointerMap::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCPointerMap* from = static_cast<BUXCPointerMap*>(source);
    // `initWithCapacity` has already released this object if the pool fell short, so a second
    // release here would be one too many.
    if (!initWithCapacity(from->capacity())) return nullptr;
    // Pointers are never copied, so a deep copy is a shallow one.
    if (!iEntries.copyFrom(from->iEntries, false)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCPointerMap* BUXCPointerMap::deepCopy() {
    BUXCPointerMap* copied = alloc();
    return copied ? BUXFAutorelease(copied->initWithCopy_deep(this, true)) : nullptr;
}

BUXCPointerMap* BUXCPointerMap::copy() {
    BUXCPointerMap* copied = alloc();
    return copied ? BUXFAutorelease(copied->initWithCopy_deep(this, false)) : nullptr;
}

BUXCPointerMap* BUXCPointerMap::mapWithCapacity(uint64_t capacity) {
    BUXCPointerMap* map = alloc();
    return map ? BUXFAutorelease(map->initWithCapacity(capacity)) : nullptr;
}
