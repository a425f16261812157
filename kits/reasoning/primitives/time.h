// The clock and calendar primitives: now (the current time, or a test against it), then (date and
// time parts to seconds since the epoch and back) and tme.str (seconds to the HTTP date text and
// back). Seconds are reals since 1970-01-01 00:00 UTC. Parts are read as local time and written
// as UTC; the HTTP date is UTC both ways. None of them uses its owner, so all may run offloaded.
#pragma once

#include "reasoning/primitives/primitive.h"

// now(t): t unbound gives the current time; a number holds when it lies within a millisecond
// of it (strictly).
uint32_t DUVFPrimitiveNow(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// then(year, month, day, [hour, [minute, [second, [millisecond]]]], seconds): 4 to 8 terms.
uint32_t DUVFPrimitiveThen(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                           BUXCObjectDeque* results, uint8_t* flags);
// tme.str(seconds, text): "Sun, 06 Nov 1994 08:49:37 GMT".
uint32_t DUVFPrimitiveTimeStr(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
