// A boxed raw pointer. The pointer is not owned.
#pragma once

#include "bux/object.h"

class BUXCPointer : public BUXBObject {
    BUX_CLASS(BUXCPointer, BUXBObject)

public:
    BUXCPointer* deepCopy() override;
    BUXCPointer* copy() override;
    // The addresses as unsigned numbers: -1, 0 or 1; 1 for another class.
    int32_t compareTo(BUXBObject* other) override;
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    void* value() const { return iValue; }
    BUXCPointer* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCPointer* initWithValue(void* value);

    static BUXCPointer* pointerWithValue(void* value);

private:
    void* iValue = nullptr;
};
