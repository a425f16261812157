// Codes: the tagged 12-byte values that name messages and work (BUXTCode), and their boxed form.
#pragma once

#include <cstring>

#include "bux/object.h"

// A pointer held at a 4-byte boundary inside a code.
typedef void* BUXTCodePointer __attribute__((aligned(4)));

// A code: a 32-bit uid followed by either a tag and a context word or a pointer. Exactly 12
// bytes on every processor; hashed, compared and coded as those 12 bytes. All zero is the null
// code. Set pointers with setPtr (or make the code with withPointer) so that the context word
// is zero where a pointer fills only the tag word.
struct __attribute__((packed, aligned(4))) BUXTCode {
    union {
        struct {
            uint32_t mUid;
            union {
                struct {
                    uint32_t mTag;
                    uint32_t mCtx;
                };
                BUXTCodePointer mPtr;
            };
        };
        uint32_t mQuads[3];
        uint8_t mBytes[12];
    };

    static BUXTCode make(uint32_t uid, uint32_t tag, uint32_t ctx) {
        BUXTCode code;
        code.mUid = uid;
        code.mTag = tag;
        code.mCtx = ctx;
        return code;
    }
    static BUXTCode withPointer(uint32_t uid, void* ptr) {
        BUXTCode code = make(uid, 0, 0);
        code.mPtr = ptr;
        return code;
    }
    // Stores a pointer in place of tag and context, zeroing what it does not fill.
    void setPtr(void* ptr) {
        mTag = 0;
        mCtx = 0;
        mPtr = ptr;
    }
    bool isNull() const { return mQuads[0] == 0 && mQuads[1] == 0 && mQuads[2] == 0; }
    bool operator==(const BUXTCode& other) const { return memcmp(mBytes, other.mBytes, 12) == 0; }
};
static_assert(sizeof(BUXTCode) == 12, "a code is exactly 12 bytes");
static_assert(sizeof(void*) <= 8, "a code's pointer must fit tag and context");

class BUXCCode : public BUXBObject {
    BUX_CLASS(BUXCCode, BUXBObject)

public:
    // "0x%x.0x%x.0x%x" of uid, tag and context.
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCStringBuilder* toStringBuilder() override;
    BUXCString* toString() override;
    // Byte comparison of the 12 bytes; 1 for another class.
    int32_t compareTo(BUXBObject* other) override;
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    BUXTCode code() const { return iData; }
    const BUXTCode* data() const { return &iData; }
    const uint32_t* quads() const { return iData.mQuads; }
    const uint8_t* bytes() const { return iData.mBytes; }
    // encodeBuffer_length(the 12 bytes, 12).
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCCode* initWithCoder(BUXBDecoder* coder) override;
    // Copy a code record (12 bytes) from the given address.
    BUXCCode* initWithQuads(const uint32_t* quads);
    BUXCCode* initWithBytes(const uint8_t* bytes);
    BUXCCode* initWithData(BUXTCode code);

    static BUXCCode* codeWithQuads(const uint32_t* quads);
    static BUXCCode* codeWithBytes(const uint8_t* bytes);
    static BUXCCode* codeWithData(BUXTCode code);

private:
    BUXTCode iData = {};
};
