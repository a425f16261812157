/*
 * Stores typed values under an object's hash code and recycles the nodes that hold them. A new
 * entry takes a node from the pool or the heap, receives its retained content and joins the index;
 * removal runs the same path backwards and returns the node to the pool. Lookup, storing and
 * removal go through the hash, while copying, listing and encoding follow the index's insertion
 * order. Decoding fills the pool first, then feeds each entry read through the ordinary store.
 */
#include "bux/typed_table.h"

#include <cstdlib>

#include "bux/coder.h"
#include "bux/container.h"
#include "bux/deque.h"
#include "bux/keyed_coding.h"
#include "bux/string.h"

// The first node is fetched before the index is cleared, because afterwards the index no longer
// leads to it. The walk then relies on clear leaving the links between nodes intact.
BUXTTypedTable::~BUXTTypedTable() {
    BUXTTypedNode* node = iIndex.first();
    iIndex.clear();
    while (node) {
        BUXTTypedNode* following = next(node);
        releaseContent(node);
        std::free(node);
        node = following;
    }
    while (iPoolHead) {
        BUXTTypedNode* following = iPoolHead->mPoolNext;
        std::free(iPoolHead);
        iPoolHead = following;
    }
    iPoolTail = nullptr;
    iPoolSize = 0;
    iCount = 0;
}

// Both pointers leave the node before either release, so code run by a release cannot reach them
// through it. The type decides whether the union holds an object; for other types its bits must
// not be treated as a pointer.
void BUXTTypedTable::releaseContent(BUXTTypedNode* node) {
    BUXBObject* key = node->mKey;
    BUXBObject* object = node->mType == kBUXTypedObject ? node->mValue.mObject : nullptr;
    node->mKey = nullptr;
    node->mValue.mObject = nullptr;
    if (object) object->release();
    if (key) key->release();
}

BUXTTypedNode* BUXTTypedTable::takeNode() {
    BUXTTypedNode* node = iPoolHead;
    if (node) {
        iPoolHead = node->mPoolNext;
        // Taking the last pooled node must also reset the tail, or the next giveBack would link
        // its node behind one that is in use.
        if (!iPoolHead) iPoolTail = nullptr;
        --iPoolSize;
        node->mPoolNext = nullptr;
        return node;
    }
    return static_cast<BUXTTypedNode*>(std::calloc(1, sizeof(BUXTTypedNode)));
}

// The node must be out of the index and its content released already: the reset wipes the pointers
// and the index links without releasing anything.
void BUXTTypedTable::giveBack(BUXTTypedNode* node) {
    *node = BUXTTypedNode{};
    if (iPoolTail) {
        iPoolTail->mPoolNext = node;
    } else {
        iPoolHead = node;
    }
    iPoolTail = node;
    ++iPoolSize;
}

BUXTTypedNode* BUXTTypedTable::find(BUXBObject* key) const {
    if (!key || iIndex.isEmpty()) return nullptr;
    // The hash code is widened to 64 bits because the index compares all eight bytes of mKeyHash;
    // a lookup with a 4-byte hash would not match.
    uint64_t hash = key->hashCode();
    return iIndex.find(&hash, sizeof hash);
}

uint32_t BUXTTypedTable::store(BUXBObject* key, uint32_t type, const BUXTTypedValue& value) {
    if (!key) return kBUXStatusMissingArgument;
    uint64_t hash = key->hashCode();
    BUXTTypedNode* node = iIndex.isEmpty() ? nullptr : iIndex.find(&hash, sizeof hash);
    // Replacing keeps the entry's key object, its place in the order and the count; only value and
    // type change.
    if (node) {
        BUXBObject* old = node->mType == kBUXTypedObject ? node->mValue.mObject : nullptr;
        // The new object is retained before the old one is released, since both may be the same
        // object and the table's reference may be its last.
        if (type == kBUXTypedObject && value.mObject) value.mObject->retain();
        node->mValue = value;
        node->mType = type;
        if (old) old->release();
        return kBUXStatusOK;
    }
    node = takeNode();
    // Nothing has been retained yet, so a failed allocation leaves the table unchanged.
    if (!node) return kBUXStatusNoMemory;
    if (type == kBUXTypedObject && value.mObject) value.mObject->retain();
    node->mValue = value;
    node->mType = type;
    node->mKeyHash = hash;
    node->mKey = key->retain();
    // The index refers to the key bytes inside the node, not to the local hash, so mKeyHash must
    // be set before this call and stay unchanged while the node is indexed.
    iIndex.add(node, &node->mKeyHash, sizeof node->mKeyHash);
    ++iCount;
    return kBUXStatusOK;
}

uint32_t BUXTTypedTable::fetch(BUXBObject* key, uint32_t type, BUXTTypedValue* out) const {
    BUXTTypedNode* node = find(key);
    if (!node) return kBUXStatusNotFound;
    // Types must match exactly, with no conversion: a value stored as signed is not found as
    // unsigned.
    if (node->mType != type) return kBUXStatusWrongType;
    // An object is handed out without a retain; the table's own reference keeps it alive only
    // while the entry holds it.
    if (out) *out = node->mValue;
    return kBUXStatusOK;
}

uint32_t BUXTTypedTable::remove(BUXBObject* key) {
    BUXTTypedNode* node = find(key);
    if (!node) return kBUXStatusNotFound;
    // The entry leaves the index and the count before its content is released, so code run by that
    // release finds the table without it.
    iIndex.remove(node);
    --iCount;
    releaseContent(node);
    giveBack(node);
    return kBUXStatusOK;
}

void BUXTTypedTable::clear() {
    BUXTTypedNode* node = iIndex.first();
    iIndex.clear();
    iCount = 0;
    while (node) {
        // The successor is read first because giveBack wipes the node's links.
        BUXTTypedNode* following = next(node);
        releaseContent(node);
        giveBack(node);
        node = following;
    }
}

uint64_t BUXTTypedTable::addToPool(uint64_t n) {
    uint64_t added = 0;
    for (; added < n; ++added) {
        BUXTTypedNode* node = static_cast<BUXTTypedNode*>(std::calloc(1, sizeof(BUXTTypedNode)));
        if (!node) break;
        giveBack(node);
    }
    return added;
}

uint32_t BUXTTypedTable::resize(uint64_t n) {
    uint64_t current = capacity();
    // Entries in use are never dropped. With 3 entries and 5 pooled nodes, resize(2) becomes 3 and
    // frees all 5 pooled nodes; resize(10) adds 2 to the capacity of 8.
    if (iCount > 0 && n < iCount) n = iCount;
    if (n > current) {
        addToPool(n - current);
        return capacity() == n ? kBUXStatusOK : kBUXStatusNoMemory;
    }
    for (uint64_t surplus = current - n; surplus > 0 && iPoolHead; --surplus) {
        BUXTTypedNode* node = iPoolHead;
        iPoolHead = node->mPoolNext;
        if (!iPoolHead) iPoolTail = nullptr;
        --iPoolSize;
        std::free(node);
    }
    return kBUXStatusOK;
}

// Walks from the first entry, so the cost grows with the index; visiting all entries is cheaper
// with first and next.
BUXTTypedNode* BUXTTypedTable::nodeAtIndex(uint64_t index) const {
    if (index >= iCount) return nullptr;
    BUXTTypedNode* node = iIndex.first();
    for (; node && index > 0; --index) node = next(node);
    return node;
}

BUXCObjectDeque* BUXTTypedTable::allKeys() const {
    BUXCObjectDeque* keys = BUXCObjectDeque::dequeWithCapacity(iCount);
    if (!keys) return nullptr;
    for (BUXTTypedNode* node = iIndex.first(); node; node = next(node)) {
        if (keys->append(node->mKey) != kBUXStatusOK) return nullptr;
    }
    return keys;
}

// Entries stored before a failure stay in this table. Existing entries with equal hash codes are
// replaced, and a null object value is carried over even when deep.
bool BUXTTypedTable::copyFrom(const BUXTTypedTable& source, bool deep) {
    for (BUXTTypedNode* node = source.first(); node; node = next(node)) {
        BUXTTypedValue value = node->mValue;
        if (deep && node->mType == kBUXTypedObject && value.mObject) {
            if (!value.mObject->conformsToProtocol(&BUXPCopyable)) return false;
            value.mObject = value.mObject->copy();
            if (!value.mObject) return false;
        }
        if (store(node->mKey, node->mType, value) != kBUXStatusOK) return false;
    }
    return true;
}

namespace {

// Whether an entry has a coder form: raw pointers and objects without one are left out.
bool hasCoderForm(const BUXTTypedNode* node) {
    switch (node->mType) {
        case kBUXTypedBool:
        case kBUXTypedSint:
        case kBUXTypedUint:
        case kBUXTypedReal:
        case kBUXTypedCode:
            return true;
        case kBUXTypedObject:
            // An entry holding a null object is left out, so it does not survive encoding and
            // decoding.
            return node->mValue.mObject && node->mValue.mObject->conformsToProtocol(&BUXPEncodable);
        default:
            return false;
    }
}

}  // namespace

bool BUXTTypedTable::encodeWithCoder(BUXBEncoder* coder, bool keysAsStrings) const {
    if (!coder) return false;
    uint32_t written = 0;
    for (BUXTTypedNode* node = first(); node; node = next(node)) {
        if (!hasCoderForm(node)) continue;
        // The cast is unchecked: keysAsStrings may be set only when every key in the table is a
        // BUXCString.
        bool ok = keysAsStrings ? coder->encodeString(static_cast<BUXCString*>(node->mKey))
                                : coder->encodeObject(node->mKey);
        ok = ok && coder->encodeByte(static_cast<uint8_t>(node->mType));
        if (ok) {
            const BUXTTypedValue& v = node->mValue;
            switch (node->mType) {
                case kBUXTypedBool: ok = coder->encodeBool(v.mBool); break;
                case kBUXTypedSint: ok = coder->encodeSint64(v.mSint); break;
                case kBUXTypedUint: ok = coder->encodeUint64(v.mUint); break;
                case kBUXTypedReal: ok = coder->encodeReal64(v.mReal); break;
                case kBUXTypedObject: ok = coder->encodeObject(v.mObject); break;
                case kBUXTypedCode:
                    ok = coder->encodeUint32(v.mCode.mUid) && coder->encodeUint32(v.mCode.mTag) &&
                         coder->encodeUint32(v.mCode.mCtx);
                    break;
            }
        }
        if (!ok) return false;
        ++written;
    }
    // The count covers the entries written, not those held: with 5 entries of which one is a raw
    // pointer, it is 4. The capacity still includes the skipped entry.
    return BUXFKeyedEncodeCountAndCapacity(coder, written, capacity());
}

bool BUXTTypedTable::decodeWithCoder(BUXBDecoder* coder, bool keysAsStrings) {
    BUXTKeyedDecodedSize size;
    if (!BUXFKeyedDecodeCountAndCapacity(coder, &size)) return false;
    // Allocating nodes ahead lets the stores below draw on the pool; getting fewer than asked for
    // ends the decoding.
    if (addToPool(size.mAhead) < size.mAhead) return false;
    for (uint32_t i = 0; i < size.mCount; ++i) {
        BUXBObject* key = nullptr;
        if (keysAsStrings) {
            BUXCString* string = nullptr;
            if (!coder->decodeString(&string)) return false;
            key = string;
        } else if (!coder->decodeObject(&key)) {
            return false;
        }
        uint8_t tag = 0;
        if (!key || !coder->decodeByte(&tag)) return false;
        BUXTTypedValue value{};
        bool ok = true;
        // The cases must read exactly what encodeWithCoder wrote for each tag. Raw pointers have
        // no case, as they are never written, so tag 6 counts as unknown.
        switch (tag) {
            case kBUXTypedBool: ok = coder->decodeBool(&value.mBool); break;
            case kBUXTypedSint: ok = coder->decodeSint64(&value.mSint); break;
            case kBUXTypedUint: ok = coder->decodeUint64(&value.mUint); break;
            case kBUXTypedReal: ok = coder->decodeReal64(&value.mReal); break;
            case kBUXTypedObject: ok = coder->decodeObject(&value.mObject); break;
            case kBUXTypedCode: {
                uint32_t uid = 0, tag32 = 0, context = 0;
                ok = coder->decodeUint32(&uid) && coder->decodeUint32(&tag32) && coder->decodeUint32(&context);
                value.mCode = BUXTCode::make(uid, tag32, context);
                break;
            }
            default:
                // An unknown tag carries no value; it still counts as one entry.
                continue;
        }
        // A repeated key replaces the earlier value, so iCount can end below size.mCount. A
        // failure leaves the entries read so far in the table.
        if (!ok || store(key, tag, value) != kBUXStatusOK) return false;
    }
    // Entries under one key, and entries of an unknown type, hold no place: the spare limit
    // counts from the entries held, so that what the table writes back reads back the same.
    return resize(BUXFContainerDecodedCapacity(iCount, size.mCapacity)) == kBUXStatusOK;
}
