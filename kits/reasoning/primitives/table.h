// The registries of built-in names that a substrate fills when it is made: the primitives (name
// -> DUVTPrimitiveFunction), the volatiles (name -> DUVTVolatileFunction) and the constants
// (name -> term).
//
// The primitive table (table.cpp) lists every built-in name in registration order, one row per
// line. A family of primitives replaces its rows' placeholder with its own functions.
#pragma once

#include "bux/dictionary.h"
#include "bux/object_map.h"
#include "bux/pointer_map.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/unify/sources.h"

// One row of the primitive table.
struct DUVTPrimitiveRow {
    const char* mName;
    DUVTPrimitiveFunction mFunction;
};

// The rows in registration order, and how many there are.
const DUVTPrimitiveRow* DUVFPrimitiveTable(uint32_t* count);

// Makes the primitives map (capacity 60), stores every row of the table (their single stores
// are not checked), hands the map out (retained for the caller) and stores it in the globals
// under "builtins". True when the map was made and the globals took it.
bool makePrimitives(BUXCDictionary* globals, BUXCPointerMap** map);
// The same for the five volatiles ("rnd", "now", "sym", "gui", "today"), under "volatiles".
bool makeVolatiles(BUXCDictionary* globals, BUXCPointerMap** map);
// Stores "true" and "false" as the boolean numbers; false at the first store that fails.
bool makeConstants(BUXCObjectMap* constants);

// The placeholder of a primitive whose family is not in place: appends nothing and answers
// kBUXStatusNotSupported.
uint32_t DUVFPrimitiveUnsupported(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t* flags);

// The volatiles; each hands a new term to the current release pool (nothing on failure).
// A real in [0, 1]: rand() / 2147483647.0.
DUVBTerm* DUVFVolatileRnd(BUXBObject* owner);
// A real: the seconds since the epoch, microseconds as the fraction.
DUVBTerm* DUVFVolatileNow(BUXBObject* owner);
// A symbol with a fresh unique name.
DUVBTerm* DUVFVolatileSym(BUXBObject* owner);
// A string: the text form of a new GUID.
DUVBTerm* DUVFVolatileGui(BUXBObject* owner);
// A string: the local date and time, "%02d-%02d-%04d %02d:%02d:%02d" (month, day, year, hour,
// minute, second).
DUVBTerm* DUVFVolatileToday(BUXBObject* owner);
