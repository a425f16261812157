// What the elementals that ask a pattern on someone's behalf share (the collector, the evaluator
// and the exporter): counted consumer registrations of pattern labels, the remaining lifetime of
// an asker's query, the idle time-out option and calling a built-in pattern in place.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/object_map.h"
#include "bux/pointer_map.h"
#include "bux/string.h"

class BUXCGuid;
class DUVBElemental;
class DUVCFrame;
class DUVCPredicate;
class DUVCQuery;
class DUVCSubstrate;
class BUXBObject;

// The idle time-out when none is given, in seconds.
constexpr float kDUVPatternTimeout = 0.5f;

// Label counts: an object map label -> BUXCNumber (unsigned), so labels whose hashes collide keep
// counts of their own. The first count of a label discloses the elemental for it with the flags;
// a later one only counts. True when counted; when the count cannot be stored after a disclosure
// the label is withheld again and the answer is false.
bool DUVFPatternDiscloseLabel(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* label, uint8_t flags);
// Counts one less; the last one withholds the label with the flags and forgets it. False when
// the label is not counted.
bool DUVFPatternWithholdLabel(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* label, uint8_t flags);
// Withholds every counted label with the flags and forgets the counts.
void DUVFPatternWithholdAll(BUXCObjectMap* counts, DUVBElemental* elemental, uint8_t flags);
// The count of a label (0 when not counted).
uint64_t DUVFPatternLabelCount(BUXCObjectMap* counts, BUXCString* label);

// Ends a sub-query asked under the asker's context: a scrap of the pattern label for that context
// goes to the label's providers, and the label's count is given back (consumer).
void DUVFPatternLetGo(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* patternLabel,
                      BUXBObject* context);

// The substrate's configured ttl minus the seconds since the query's stamp.
float DUVFPatternRemainingTTL(DUVCSubstrate* substrate, DUVCQuery* query);
// Whether a collection stamped `stamp`, idle for its time-out, or whose asker's query is older
// than the substrate's ttl plus grace, is over.
bool DUVFPatternExpired(DUVCSubstrate* substrate, DUVCQuery* query, double stamp, float timeout, double now);
// The "tmo" option of a frame: its number's value, 0.5 for any other value; `fallback` when the
// frame or the option is absent.
float DUVFPatternTimeout(DUVCFrame* options, float fallback);

// Calls the built-in named by the pattern's label in place on the owner's worker, its answers
// appended to `results`. True on status 0. Otherwise one console line, each beginning with the
// owner's label: "%s : sorry, %s isn't a known primitive", "%s : malformed predicate %s" (12),
// "%s : out of memory" (2), "%s : erroneous predicate %s" (any other status).
bool DUVFPatternCallPrimitive(DUVBElemental* owner, BUXCPointerMap* builtins, DUVCPredicate* pattern,
                              BUXCObjectDeque* results);
// The substrate's "builtins" table (from its globals), or nothing.
BUXCPointerMap* DUVFPatternBuiltins(DUVCSubstrate* substrate);
