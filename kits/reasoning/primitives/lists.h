// The list primitives: building, taking apart, searching and comparing list terms ("lst.make"
// ... "lst.join"), and the two helpers they share.
//
// Most work in two modes: an unbound result term is computed and answered; a given one is
// checked and the predicate's own terms are answered with 1.0 or 0.0. "lst.member", "lst.item"
// (with unbound arguments) and "lst.span" enumerate several answers. Counts and indexes are
// answered as unsigned numbers; an index given by the caller is read as an unsigned value, so a
// negative one is out of range.
#pragma once

#include <cstdint>

#include "bux/array.h"
#include "reasoning/primitives/primitive.h"

class DUVBTerm;
class DUVCList;

uint32_t DUVFPrimitiveListMake(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListLength(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListMember(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListExcept(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListRemove(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListHead(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListTail(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListRest(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListInit(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListEmpty(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListItem(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListCat(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListFlip(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListDiff(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListSpan(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListSwap(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListIncl(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListExcl(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveListJoin(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);

// A new list (pooled) of the first `count` elements of `list` (all of them when count is larger).
// Without flatten the elements as they stand; with flatten a list contributes its elements, a
// split list its elements and then its tail term, any other term itself. Nothing when it cannot
// be made.
DUVCList* DUVFCombineTermsInList(DUVCList* list, uint64_t count, bool flatten);

// Appends to `results` one new list term per arrangement of terms[depth .. count - 1], the
// positions before depth fixed: at each depth every later term is exchanged into place in turn,
// so [a, b, c] from depth 0 gives abc, acb, bac, bca, cba, cab. The order of `terms` is restored
// on return. 0 when done; 2 when a list cannot be made or appended; kBUXStatusTooMany when the
// arrangements would take `results` past `limit` (nothing is then made).
uint32_t DUVFPermute(DUVBTerm** terms, uint64_t count, uint64_t depth, BUXCObjectArray* results,
                     uint64_t limit);
