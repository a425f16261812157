// Conversions between terms and foundation values: a constant's value, an atom as a boolean or a
// string, a list of symbols as a set of flags, a string made into a valid symbol, time left to
// live, and the two-way mapping between terms and JSON values.
#pragma once

#include <cstdint>

#include "bux/object_map.h"
#include "bux/string.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"

class YOXBValue;
class YOXCFrame;

// One named flag of a flag table.
struct DUVTFlagName {
    const char* mName;
    uint32_t mFlag;
};

// Flags of JSON decoding: strings that are not symbol syntax become symbols (symbolize), or
// strings always stay strings (stringify).
enum : uint8_t { kDUVJSONDecodeSymbolize = 1, kDUVJSONDecodeStringify = 2 };

// {"symbolize" 1, "stringify" 2}.
extern const DUVTFlagName kJSONDecodeFlags[2];
// {"loop" 4, "spawn" 8, "assert" 1, "whisper" 2, "bundle" 16, "singular" 32}.
extern const DUVTFlagName kImportFlags[6];

// The value of a constant in a map from names to terms (the substrate's constants), looked up
// with the map's own lock held; nothing when the name has no value.
DUVBTerm* DUVFFetchConstantValueFromMap(BUXCObjectMap* constants, DUVCConstant* constant);

// A symbol "yes"/"true" gives true and "no"/"false" false (any case); a number its boolean value;
// status 0. Any other symbol or atom (nothing too) gives 20 and leaves *value untouched.
uint32_t DUVFAtomToBoolean(DUVBTerm* atom, bool* value);
// The name of a symbol, the value of a string, else the printed form (nothing when it fails).
BUXCString* DUVFAtomToString(DUVBTerm* term);
// The OR of the flags whose names equal (any case) the names of the list's symbols; other
// elements and unknown names are ignored; the first matching entry counts.
uint32_t DUVFDecodeListAsFlags(DUVCList* list, const DUVTFlagName* table, uint32_t count);
// True when the first character is a letter and every other a letter, digit, "-", "." or "_".
bool DUVFIsStringASymbol(BUXCString* string);
// The string itself as a symbol when it is symbol syntax; otherwise a copy with "a" in front when
// it does not start with a letter, white space made "_", "," made ".", and every other character
// that is not a letter, digit, "*", "+", "-", "." or "_" made "a". Pooled; nothing on failure.
DUVCSymbol* DUVFMakeSymbolFromString(BUXCString* string);
// The time to live left of something stamped at `stamp` (seconds since the epoch): ttl minus the
// seconds since, never below 0.
float DUVFComputeNextTTL(float ttl, double stamp);

// Terms to JSON: strings and symbols become JSON strings, numbers JSON numbers, lists arrays
// and frames objects (elements and slots that have no JSON form are left out); every other term
// gives nothing. Pooled.
YOXBValue* DUVFJSONEncodeValue(DUVBTerm* term);
YOXCFrame* DUVFJSONEncodeFrame(DUVCFrame* frame);
// JSON to terms: numbers by kind, strings as symbols when they are symbol syntax (see the flags),
// null as the symbol null, arrays as lists and objects as frames (labels made into symbols). A
// nested value that gives nothing makes the whole array or object nothing. Pooled.
DUVBTerm* DUVFJSONDecodeValue(YOXBValue* value, uint8_t flags);
DUVCFrame* DUVFJSONDecodeFrame(YOXCFrame* frame, uint8_t flags);
