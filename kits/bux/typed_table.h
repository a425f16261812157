// The node table shared by the typed dictionary, the lexicon and the pointer map.
//
// Keys are identified by their 32-bit hash code alone: two keys with equal hash codes are one
// key, and the first key object stored stays the entry's key. Each entry holds one typed value
// (boolean, signed, unsigned, real, raw pointer, retained object or code). Entries live in
// nodes indexed by uthash over the 8-byte key-hash field; the index also keeps them in
// insertion order. Free nodes wait in a pool (taken from its head, given back at its tail) so
// that a store allocates nothing while the pool has nodes. capacity = count + pooled nodes.
#pragma once

#include <cstdint>

#include "bux/hash_index.h"
#include "bux/object.h"
#include "bux/code.h"

class BUXCObjectDeque;

// Value type tags of the typed tables (1 and 5 are not used).
enum : uint32_t {
    kBUXTypedBool = 0,
    kBUXTypedSint = 2,
    kBUXTypedUint = 3,
    kBUXTypedReal = 4,
    kBUXTypedVoid = 6,
    kBUXTypedObject = 7,
    kBUXTypedCode = 8,
};

union BUXTTypedValue {
    bool mBool;
    int64_t mSint;
    uint64_t mUint;
    double mReal;
    void* mVoid;
    BUXBObject* mObject;
    BUXTCode mCode;
};

struct BUXTTypedNode {
    uint64_t mKeyHash;  // the key's hash code, widened: the index's key bytes
    uint32_t mType;
    BUXTTypedValue mValue;
    BUXBObject* mKey;  // retained
    BUXTTypedNode* mPoolNext;
    UT_hash_handle hh;
};

class BUXTTypedTable {
public:
    BUXTTypedTable() = default;
    // Releases every key and object value and frees every node.
    ~BUXTTypedTable();
    BUXTTypedTable(const BUXTTypedTable&) = delete;
    BUXTTypedTable& operator=(const BUXTTypedTable&) = delete;

    // The entry of the key's hash code, or nothing (also for a null key).
    BUXTTypedNode* find(BUXBObject* key) const;
    // Stores or replaces; 0, 2 when no node can be had, 24 for a null key.
    uint32_t store(BUXBObject* key, uint32_t type, const BUXTTypedValue& value);
    // 0 and the value; 5 when the key is absent; 20 when the entry holds another type.
    uint32_t fetch(BUXBObject* key, uint32_t type, BUXTTypedValue* out) const;
    // 0, or 5 when absent. The key and an object value are released.
    uint32_t remove(BUXBObject* key);
    // Removes every entry; the nodes go back to the pool.
    void clear();

    uint64_t count() const { return iCount; }
    uint64_t capacity() const { return iCount + iPoolSize; }
    // Grows or shrinks the pool so that the capacity is n (never below count); 0, or 2 when
    // nodes could not be allocated (those that were stay).
    uint32_t resize(uint64_t n);
    // Allocates up to n more pool nodes; returns how many were allocated.
    uint64_t addToPool(uint64_t n);

    // Entries in insertion order.
    BUXTTypedNode* first() const { return iIndex.first(); }
    static BUXTTypedNode* next(const BUXTTypedNode* node) { return BUXTHashIndex<BUXTTypedNode>::next(node); }
    BUXTTypedNode* nodeAtIndex(uint64_t index) const;
    // A deque of the keys in insertion order, handed to the current release pool.
    BUXCObjectDeque* allKeys() const;

    // Stores every entry of the source under the same key object. With deep, an object value
    // is replaced by its copy and must be copyable. False at the first failure.
    bool copyFrom(const BUXTTypedTable& source, bool deep);
    // The coder form: per entry that has one, the key (as a string, or as an object), the type
    // tag as a byte and the value; then the keyed "count" and "capacity".
    bool encodeWithCoder(BUXBEncoder* coder, bool keysAsStrings) const;
    // Reads the coder form into an empty table. False on any failure.
    bool decodeWithCoder(BUXBDecoder* coder, bool keysAsStrings);

private:
    BUXTTypedNode* takeNode();
    void giveBack(BUXTTypedNode* node);
    static void releaseContent(BUXTTypedNode* node);

    BUXTHashIndex<BUXTTypedNode> iIndex;
    uint64_t iCount = 0;
    BUXTTypedNode* iPoolHead = nullptr;
    BUXTTypedNode* iPoolTail = nullptr;
    uint64_t iPoolSize = 0;
};

// The typed access family of the dictionary and the lexicon, over a table they own. K is the
// key class the owner accepts.
template <class K>
class BUXTTypedFamily {
public:
#define BUX_TYPED_FORMS(X_, x_, V_, field_, tag_, zero_)                                        \
    V_ x_##ForKey_withDefault(K* key, V_ fallback) {                                           \
        BUXTTypedValue v;                                                                      \
        return iEntries.fetch(key, tag_, &v) == kBUXStatusOK ? v.field_ : fallback;            \
    }                                                                                          \
    V_ x_##ForKey(K* key) { return x_##ForKey_withDefault(key, zero_); }                       \
    uint32_t fetch##X_##_forKey(V_* out, K* key) {                                             \
        BUXTTypedValue v;                                                                      \
        uint32_t status = iEntries.fetch(key, tag_, &v);                                       \
        if (status == kBUXStatusOK && out) *out = v.field_;                                    \
        return status;                                                                         \
    }                                                                                          \
    uint32_t store##X_##_forKey(V_ value, K* key) {                                            \
        BUXTTypedValue v{};                                                                    \
        v.field_ = value;                                                                      \
        return iEntries.store(key, tag_, v);                                                   \
    }

    BUX_TYPED_FORMS(Object, object, BUXBObject*, mObject, kBUXTypedObject, nullptr)
    BUX_TYPED_FORMS(Void, void, void*, mVoid, kBUXTypedVoid, nullptr)
    BUX_TYPED_FORMS(Code, code, BUXTCode, mCode, kBUXTypedCode, BUXTCode{})
    BUX_TYPED_FORMS(Real, real, double, mReal, kBUXTypedReal, 0.0)
    BUX_TYPED_FORMS(Sint, sint, int64_t, mSint, kBUXTypedSint, 0)
    BUX_TYPED_FORMS(Uint, uint, uint64_t, mUint, kBUXTypedUint, 0)
    BUX_TYPED_FORMS(Bool, bool, bool, mBool, kBUXTypedBool, false)
#undef BUX_TYPED_FORMS

    // The key of the entry at an insertion-order position, or nothing past the end.
    K* keyAtIndex(uint64_t index) {
        BUXTTypedNode* node = iEntries.nodeAtIndex(index);
        return node ? static_cast<K*>(node->mKey) : nullptr;
    }
    // The keys in insertion order, in a deque handed to the current release pool.
    BUXCObjectDeque* allKeys() { return iEntries.allKeys(); }
    uint32_t remove(K* key) { return iEntries.remove(key); }
    // True and the entry's type tag (when asked) when the key is present.
    bool contains_type(K* key, uint32_t* type) {
        BUXTTypedNode* node = iEntries.find(key);
        if (node && type) *type = node->mType;
        return node != nullptr;
    }
    bool contains(K* key) { return iEntries.find(key) != nullptr; }
    void clear() { iEntries.clear(); }
    uint64_t count() { return iEntries.count(); }
    uint32_t resize(uint64_t capacity) { return iEntries.resize(capacity); }
    uint64_t capacity() { return iEntries.capacity(); }

protected:
    BUXTTypedFamily() = default;
    BUXTTypedTable iEntries;
};
