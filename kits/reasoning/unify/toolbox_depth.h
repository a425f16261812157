// Inside the term toolbox: the nesting count shared by unification, constraint tests and
// substitution, which call each other (a constraint substitutes its argument and unifies; a
// substitution tests a constraint). One count per thread bounds them all together.
#pragma once

#include <cstdint>

#include "reasoning/unify/unify.h"

class DUVTToolboxDepth {
public:
    DUVTToolboxDepth() { ++sDepth; }
    ~DUVTToolboxDepth() { --sDepth; }
    DUVTToolboxDepth(const DUVTToolboxDepth&) = delete;
    DUVTToolboxDepth& operator=(const DUVTToolboxDepth&) = delete;
    bool ok() const { return sDepth <= kDUVUnifyMaxDepth; }
    // Whether one more level would be ok: a step that takes a final term as it is, without
    // the call that would count it, fails where that call would.
    static bool roomForOne() { return sDepth < kDUVUnifyMaxDepth; }

private:
    static inline thread_local uint32_t sDepth = 0;
};

// Two binding keys name the same variable.
bool DUVFBindingKeysEqual(BUXCString* a, BUXCString* b);
