// The shared null object: one instance for the whole program, standing for "no value" where an
// object is required (in containers, as a dictionary value).
#pragma once

#include "bux/object.h"

class BUXCNull : public BUXBObject {
    BUX_CLASS(BUXCNull, BUXBObject)

public:
    // The one shared instance, made on first use under the class's own lock. Callers neither
    // retain nor release it.
    static BUXCNull* null();

    // Exit hook: releases the shared instance if it was made.
    static void exitHook();
};
