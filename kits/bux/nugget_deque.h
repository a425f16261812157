// The byte-record twin of the object deque: a contiguous, growable run of records (nuggets) of one
// fixed size, copied in and out by value and compared byte for byte. Statuses and the grow rule
// are the deque's; there are no callbacks, iteration functions or match removals. Record
// arguments point to record-size bytes owned by the caller; a null record is refused (24).
#pragma once

#include "bux/container.h"

class BUXCNuggetDeque : public BUXBObject {
    BUX_CLASS(BUXCNuggetDeque, BUXBObject)

public:
    uint32_t removeTail();
    uint32_t removeHead();
    uint32_t removeAtIndex(uint64_t index);
    // Removes the first record with the same bytes; 5 when none.
    uint32_t remove(const void* record);
    uint32_t insert_atIndex_andResizeIfNeeded(const void* record, uint64_t index, bool mayGrow);
    uint32_t insert_atIndex(const void* record, uint64_t index);
    uint32_t append_andResizeIfNeeded(const void* record, bool mayGrow);
    uint32_t append(const void* record);
    uint32_t prepend_andResizeIfNeeded(const void* record, bool mayGrow);
    uint32_t prepend(const void* record);
    // The record's address inside the buffer, valid until the next operation that moves or
    // reallocates the buffer; null when the index is not below the count.
    void* fetchAtIndex(uint64_t index) const { return index < iCount ? iBuffer + index * iSize : nullptr; }
    // Copies the record out; false (nothing written) when the index is not below the count.
    bool fetch_atIndex(void* record, uint64_t index) const;
    bool contains_atIndex(const void* record, uint64_t* index) const;
    bool contains(const void* record) const { return contains_atIndex(record, nullptr); }
    void* tail() const { return iCount ? iBuffer + (iCount - 1) * iSize : nullptr; }
    void* head() const { return iCount ? iBuffer : nullptr; }
    void rotateBy(uint64_t k);
    void scramble();
    void compact() { resize(iCount); }
    uint32_t reserve(uint64_t n);
    uint32_t resize(uint64_t n);
    uint64_t count() const { return iCount; }
    uint64_t capacity() const { return iCapacity; }
    // Count 0; the bytes and the capacity stay.
    void clear() { iCount = 0; }
    void setGrowFactor(float factor) { iGrowFactor = BUXFContainerGrowFactor(factor); }
    float growFactor() const { return iGrowFactor; }
    uint64_t nuggetSize() const { return iSize; }

    BUXCNuggetDeque* deepCopy() override;
    BUXCNuggetDeque* copy() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    BUXCNuggetDeque* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCNuggetDeque* initWithCoder(BUXBDecoder* coder) override;
    // No buffer, record size 0, capacity 0.
    BUXCNuggetDeque* init() override;
    // Record size and places (each 0 counts as 1), zero-filled.
    BUXCNuggetDeque* initWithLength_andCapacity(uint64_t size, uint64_t n);

    static BUXCNuggetDeque* dequeWithLength_andCapacity(uint64_t size, uint64_t n);
    static BUXCNuggetDeque* dequeWithLength(uint64_t size);

private:
    uint32_t growIfFull();
    void closeAt(uint64_t index);

    uint8_t* iBuffer = nullptr;
    uint64_t iSize = 0;
    uint64_t iCount = 0;
    uint64_t iCapacity = 0;
    float iGrowFactor = kBUXContainerDefaultGrowFactor;
};
