// A boxed byte buffer, owning its bytes or borrowing them.
#pragma once

#include "bux/object.h"

class BUXCData : public BUXBObject {
    BUX_CLASS(BUXCData, BUXBObject)

public:
    // The Base64 text of the bytes.
    BUXCString* toString() override;
    // Same class: the byte comparison over the receiver's length when the other is at least as
    // long (so a longer other that begins with the receiver's bytes compares equal); 1 when the
    // other is shorter or of another class.
    int32_t compareTo(BUXBObject* other) override;
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint64_t length() const { return iLength; }
    uint8_t* bytes() const { return iBytes; }
    // encodeUint64(length), encodeBuffer_length(bytes, length).
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCData* deepCopy() override;
    BUXCData* copy() override;
    void dealloc() override;
    // No bytes, length 0.
    BUXCData* init() override;
    // Owns a copy when the source owns its bytes or when deep; otherwise shares them.
    BUXCData* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // Nothing for an empty record or one of 4 GiB or more.
    BUXCData* initWithCoder(BUXBDecoder* coder) override;
    // Adopts the caller's bytes (which must come from malloc when freeWhenDone is true).
    BUXCData* initWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length, bool freeWhenDone);
    BUXCData* initWithBytesNoCopy_length(void* bytes, uint64_t length);
    BUXCData* initWithBytes_length(const void* bytes, uint64_t length);
    // A new zero-filled buffer.
    BUXCData* initWithLength(uint64_t length);

    static BUXCData* dataWithLength(uint64_t length);
    static BUXCData* dataWithBytes_length(const void* bytes, uint64_t length);
    static BUXCData* dataWithBytesNoCopy_length(void* bytes, uint64_t length);
    static BUXCData* dataWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length, bool freeWhenDone);

private:
    uint8_t* iBytes = nullptr;
    uint64_t iLength = 0;
    bool iFreeWhenDone = false;
};
