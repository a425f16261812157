// The calling convention of the built-in predicates ("primitives").
//
// A primitive is a plain function found by name in the substrate's primitives map. It reads the
// substituted body predicate (its label is the primitive's name, its terms the primitive's terms)
// and appends its answers, statements with the predicate's label, to the caller's results deque:
// either the predicate's own term list (a test) or a new list of the same length whose solved
// positions hold the computed terms, with the answer's truth as the statement's value. A failed
// test still appends one answer, valued 0.0. The return value is a status (below); a primitive
// never throws.
//
// In place (the predicate's offload flag clear) the primitive runs on the calling elemental's
// worker with that elemental as `owner` and may set the flag bits below. Offloaded it runs on an
// offloader worker with no owner, and its flags are discarded.
#pragma once

#include <cstdint>

#include "bux/status.h"

class BUXCObjectDeque;
class DUVBElemental;
class DUVCPredicate;
class DUVCSubstrate;

typedef uint32_t (*DUVTPrimitiveFunction)(DUVCSubstrate* substrate, DUVBElemental* owner,
                                         DUVCPredicate* predicate, BUXCObjectDeque* results,
                                         uint8_t* flags);

// Bits a primitive may set in its flags byte (in place only).
constexpr uint8_t kDUVPrimitiveBreak = 0x01;  // once the predicate passes, conclude the rule at once
constexpr uint8_t kDUVPrimitiveHush = 0x02;   // a later failure of the goal ends it silently

// A primitive returns a status of bux/status.h: kBUXStatusOK (the answers are in the deque),
// kBUXStatusNoMemory, kBUXStatusFailure (an operation it relies on failed), kBUXStatusNotSupported
// (both operands of a binding primitive unbound), kBUXStatusRefused (run in place although it only
// works offloaded), kBUXStatusMalformed (wrong number or kinds of terms, no results deque), 22 (the
// two lists of a permutation differ in length), kBUXStatusTooMany (an enumeration that would give
// more than kDUVPrimitiveAnswersLimit answers) or kBUXStatusMissingArgument (the answer to append
// is absent). The caller reports 12, 2 and kBUXStatusTooMany in their own words and every other
// failure as erroneous.
constexpr uint32_t kDUVPrimitiveLengthsDiffer = 22;

// The most answers one call of an enumerating primitive gives (rng.uint, rng.span, div.int, the
// random counts): a call that would give more is refused with kBUXStatusTooMany. A million
// answers already hold a few hundred megabytes.
constexpr uint64_t kDUVPrimitiveAnswersLimit = 1000000;
