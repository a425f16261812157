/*
 * Keeps a set of keys in an ordered table whose entries carry a null value, reachable by key or by
 * position. Most methods of the keyring pass straight to that table and return its status. The
 * initializers prepare or decode the table before the ring is used, and dealloc destroys it. The
 * bucket is a separate small object that owns a deque.
 */
#include "bux/keyring.h"

#include "bux/coder.h"
#include "bux/deque.h"
#include "bux/tuple.h"

BUX_IMPLEMENT_CLASS(BUXCKeyringBucket);
BUX_IMPLEMENT_CLASS(BUXCKeyring, &BUXPEncodable);

// The deque is made up front, so a bucket that was initialized has a list; if it cannot be made,
// the bucket releases itself and returns null.
BUXCKeyringBucket* BUXCKeyringBucket::init() {
    if (!super::init()) return nullptr;
    BUXCObjectDeque* list = BUXCObjectDeque::alloc();
    mList = BUXTRef<BUXCObjectDeque>::adopt(list ? list->initWithCapacity(1) : nullptr);
    if (!mList) {
        release();
        return nullptr;
    }
    return this;
}

BUXCKeyringBucket* BUXCKeyringBucket::bucket() {
    BUXCKeyringBucket* bucket = alloc();
    return bucket ? BUXFAutorelease(bucket->init()) : nullptr;
}

// ---------------------------------------------------------------------------------------------

namespace {
typedef BUXTOrderedTable Table;
}

// The key is returned without a retain, so a caller that keeps it past its removal must retain it.
BUXBObject* BUXCKeyring::fetchAtIndex(uint64_t position) {
    const Table::Entry* entry = iKeys.entryAt(position);
    return entry ? entry->mKey : nullptr;
}

uint32_t BUXCKeyring::store(BUXBObject* key) { return iKeys.store(key, nullptr); }

uint32_t BUXCKeyring::remove(BUXBObject* key) { return iKeys.removeKey(key); }

uint32_t BUXCKeyring::removeAtIndex(uint64_t position) { return iKeys.removeAtIndex(position); }

bool BUXCKeyring::contains(BUXBObject* key) { return iKeys.find(key) != Table::kNone; }

uint32_t BUXCKeyring::resize(uint64_t capacity) { return iKeys.resize(capacity); }

uint64_t BUXCKeyring::count() { return iKeys.count(); }

uint64_t BUXCKeyring::capacity() { return iKeys.capacity(); }

void BUXCKeyring::clear() { iKeys.clear(); }

bool BUXCKeyring::encodeWithCoder(BUXBEncoder* coder) { return coder && iKeys.encode(coder, false); }

void BUXCKeyring::dealloc() {
    // The table goes first, while the object is still whole; super::dealloc ends its life.
    iKeys.destroy();
    super::dealloc();
}

BUXCKeyring* BUXCKeyring::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCKeyring* from = static_cast<BUXCKeyring*>(source);
    // A failed initWithCapacity has already released this ring, so a release here would be one too
    // many.
    if (!initWithCapacity(from->capacity())) return nullptr;
    // Going by position stores the keys in the source's order.
    for (uint64_t i = 0, n = from->count(); i < n; ++i) {
        BUXBObject* key = BUXFContainerCopiedElement(from->fetchAtIndex(i), deep, true);
        // A key that could not be copied counts as out of memory, so both failures share the exit
        // below.
        uint32_t status = key ? iKeys.store(key, nullptr) : kBUXStatusNoMemory;
        // Drops the reference that came with the copied key, whether or not the store succeeded.
        if (key) key->release();
        if (status != kBUXStatusOK) {
            release();
            return nullptr;
        }
    }
    return this;
}

BUXCKeyring* BUXCKeyring::initWithCoder(BUXBDecoder* coder) {
    if (!super::init()) return nullptr;
    // Passes the same false as encodeWithCoder; change the two together.
    if (!iKeys.decode(coder, false)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCKeyring* BUXCKeyring::init() { return initWithCapacity(0); }

BUXCKeyring* BUXCKeyring::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    if (!iKeys.prepare(capacity)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCKeyring* BUXCKeyring::ringWithCapacity(uint64_t capacity) {
    BUXCKeyring* ring = alloc();
    return ring ? BUXFAutorelease(ring->initWithCapacity(capacity)) : nullptr;
}

BUXCKeyring* BUXCKeyring::ring() { return ringWithCapacity(16); }
