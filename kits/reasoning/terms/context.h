// DUVCContext names one line of questioning: a GUID and a code. The console gives each question
// one; the solver gives each goal it sends out one made of the question's GUID and a code of its
// own, so that replies find the goal that asked. Immutable; only the hash is filled in on first
// use. Two contexts are equal exactly when their GUIDs and the code's uid, tag and ctx are.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/code.h"
#include "bux/guid.h"

class DUVCContext : public BUXBObject {
    BUX_CLASS(DUVCContext, BUXBObject)

public:
    BUXCGuid* guid() override { return iGuid.get(); }
    BUXTCode code() const { return iCode; }
    uint32_t uid() const { return iCode.mUid; }
    uint32_t tag() const { return iCode.mTag; }
    uint32_t ctx() const { return iCode.mCtx; }

    // The GUID's text, then ".0x<uid>.0x<tag>.0x<ctx>" (decimal numbers after "0x").
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCString* toString() override;
    // 1 for another class; else the GUIDs compared, then the codes' 12 bytes.
    int32_t compareTo(BUXBObject* other) override;
    // The GUID's 16 bytes, then the code's uid, tag and ctx as 12 little-endian bytes.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // Cached.
    uint32_t hashCode() override;
    // u32 uid, u32 tag, u32 ctx, object GUID.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCContext* initWithCoder(BUXBDecoder* coder) override;

    // A fresh GUID and the null code.
    DUVCContext* init() override;
    // A fresh GUID and a copy of the code.
    DUVCContext* initWithCode(BUXTCode code);
    // The given GUID (shared, not copied) and a copy of the code; nothing without a GUID.
    DUVCContext* initWithGuid_andCode(BUXCGuid* guid, BUXTCode code);
    static DUVCContext* context();
    static DUVCContext* contextWithCode(BUXTCode code);
    static DUVCContext* contextWithGuid_andCode(BUXCGuid* guid, BUXTCode code);

private:
    BUXTRef<BUXCGuid> iGuid;
    BUXTCode iCode{};
    std::atomic<uint32_t> iHash{0};
};
