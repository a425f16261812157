// BUXCKeyring: an insertion-ordered set of key objects, identified as object-map keys are (hash
// code, then `compareTo` giving 0). The object map without values and without callbacks; copied
// only through `initWithCopy_deep`. No lock.
#pragma once

#include <uthash.h>

#include "bux/deque.h"
#include "bux/ordered_table.h"

// The bucket class of the keyring's model; like the map, the keyring keeps its buckets in its
// own index (ordered_table.h) and makes none.
class BUXCKeyringBucket : public BUXBObject {
    BUX_CLASS(BUXCKeyringBucket, BUXBObject)

public:
    uint32_t mHash = 0;  // 0 while pooled
    BUXTRef<BUXCObjectDeque> mList;
    UT_hash_handle mHandle{};

    BUXCKeyringBucket* init() override;
    static BUXCKeyringBucket* bucket();
};

class BUXCKeyring : public BUXBObject {
    BUX_CLASS(BUXCKeyring, BUXBObject)

public:
    // The key at a position, or nothing past the end.
    BUXBObject* fetchAtIndex(uint64_t position);
    // Adds the key unless an equal one is present (0 both ways); 2 when out of memory.
    uint32_t store(BUXBObject* key);
    // 0, 5 when no equal key is present.
    uint32_t remove(BUXBObject* key);
    // 0, 15 when the position is not below count.
    uint32_t removeAtIndex(uint64_t position);
    bool contains(BUXBObject* key);
    uint32_t resize(uint64_t capacity);
    uint64_t count();
    uint64_t capacity();
    void clear();

    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    BUXCKeyring* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCKeyring* initWithCoder(BUXBDecoder* coder) override;
    BUXCKeyring* init() override;
    BUXCKeyring* initWithCapacity(uint64_t capacity);

    static BUXCKeyring* ringWithCapacity(uint64_t capacity);
    static BUXCKeyring* ring();

private:
    BUXTOrderedTable iKeys;
};
