// The reasoning kit's process-wide settings. The application writes sspr, epsilon and scale from
// its configuration before it starts the engine's threads (DUVFGlobalsSetEpsilon keeps scale in
// step); the substrate sets the default fact-holder class when it is made. Everything else only
// reads them.
#pragma once

#include <cstdint>

class BUXTClass;

struct DUVTGlobals {
    uint32_t mSspr = 16;                       // statements per reply of processors
    double mEpsilon = 1e-7;                    // the largest difference at which two reals are equal
    double mScale = 1e7;                       // 10^|log10(epsilon)|: fraction digits of a number's hash
    BUXTClass* mFactHolderClass = nullptr;     // the default fact holder, set by the substrate
};

extern DUVTGlobals DUVKGlobals;

// Sets epsilon and, with it, scale = 10 raised to |log10(epsilon)|. A value that is not a
// positive finite number is ignored (false).
bool DUVFGlobalsSetEpsilon(double epsilon);
