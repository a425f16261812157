// Status codes returned by operations that can fail.
#pragma once

#include <cstdint>

enum : uint32_t {
    kBUXStatusOK = 0,              // success
    kBUXStatusNoMemory = 2,        // out of memory
    kBUXStatusNotFound = 5,        // not found, empty or absent
    kBUXStatusTimedOut = 6,        // timed out (waitable action) or accept failed (TCP socket)
    kBUXStatusFailure = 7,         // failure (read, construction, seek, connect)
    kBUXStatusNotSupported = 8,    // not supported by the receiving class
    kBUXStatusPoolEmpty = 9,       // node pool empty
    kBUXStatusFull = 10,           // full or outside the current scope; the end of a reader's input
    kBUXStatusRefused = 11,        // refused by a callback, or no socket
    kBUXStatusMalformed = 12,      // a phrase of the wrong shape for its rule, a malformed predicate
    kBUXStatusTooDeep = 13,        // nesting deeper than a reader allows
    kBUXStatusOutOfRange = 15,     // index out of range
    kBUXStatusAlreadyPresent = 17, // already present
    kBUXStatusWrongType = 20,      // stored value of another type; no grammar rule matched
    kBUXStatusMissingArgument = 24,
    kBUXStatusNoStorage = 25,      // stream without storage
    kBUXStatusTooMany = 26,        // more results than one call may give
};
