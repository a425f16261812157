// A holder that refers to an object without retaining it. The object must outlive every use of
// the holder.
#pragma once

#include "bux/object.h"

class BUXCWeak : public BUXBObject {
    BUX_CLASS(BUXCWeak, BUXBObject)

public:
    BUXBObject* object() const { return iObject; }
    // A new holder of the same object.
    BUXCWeak* deepCopy() override;
    BUXCWeak* copy() override;
    BUXCWeak* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCWeak* initWithObject(BUXBObject* object);

    static BUXCWeak* weakWithObject(BUXBObject* object);

private:
    BUXBObject* iObject = nullptr;  // not retained
};
