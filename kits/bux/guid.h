// A boxed GUID: sixteen bytes, printed as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
#pragma once

#include "bux/object.h"
#include "bux/toolbox.h"

class BUXCGuid : public BUXBObject {
    BUX_CLASS(BUXCGuid, BUXBObject)

public:
    // The GUID text (BUXFFormatGuid).
    BUXCString* toString() override;
    // Byte comparison of the 16 bytes; 1 for another class.
    int32_t compareTo(BUXBObject* other) override;
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    const BUXTGuid* data() const { return &iData; }
    const uint32_t* quads() const { return iData.mQuads; }
    const uint8_t* bytes() const { return iData.mBytes; }
    // encodeBuffer_length(the 16 bytes, 16).
    bool encodeWithCoder(BUXBEncoder* coder) override;
    // A GUID never changes: both return the receiver itself, neither retained nor pooled.
    BUXCGuid* deepCopy() override { return this; }
    BUXCGuid* copy() override { return this; }
    BUXCGuid* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCGuid* initWithCoder(BUXBDecoder* coder) override;
    // A freshly generated UUID.
    BUXCGuid* init() override;
    BUXCGuid* initWithQuads(const uint32_t* quads);
    BUXCGuid* initWithBytes(const uint8_t* bytes);
    BUXCGuid* initFromData(const BUXTGuid* data);
    // Nothing for a missing text or one that does not parse.
    BUXCGuid* initFromString(BUXCString* text);
    BUXCGuid* initFromChars(const char* text);

    static BUXCGuid* guidWithQuads(const uint32_t* quads);
    static BUXCGuid* guidWithBytes(const uint8_t* bytes);
    static BUXCGuid* guidFromChars(const char* text);
    static BUXCGuid* guidFromString(BUXCString* text);
    static BUXCGuid* guidFromData(const BUXTGuid* data);
    // A fresh GUID (the class form of `guid`: the root has an instance `guid` with the same
    // arguments).
    static BUXCGuid* staticGuid();

private:
    BUXTGuid iData = {};
};
