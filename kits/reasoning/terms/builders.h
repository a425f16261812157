// Building statements, predicates and functors from pieces, reading flag lists written as terms,
// and collecting the variables of terms.
//
// The statement builders give a pooled statement without frame, or nothing when a term is
// missing or memory runs out. The variable collectors fill a map from variable identifiers to
// variables in the order a depth-first, left-to-right walk meets them; they answer false when a
// store into the map fails or when the terms nest deeper than the term depth bound.
#pragma once

#include <cstdint>

#include "bux/object_map.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

DUVCStatement* DUVFMakeStatementWithTerm(BUXCString* label, DUVBTerm* t1, float value);
// The list itself becomes the statement's terms (not copied).
DUVCStatement* DUVFMakeStatementWithTerms(BUXCString* label, DUVCList* terms, float value);
DUVCStatement* DUVFMakeStatementWith2Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, float value);
DUVCStatement* DUVFMakeStatementWith3Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, DUVBTerm* t3, float value);
DUVCStatement* DUVFMakeStatementWith4Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, DUVBTerm* t3, DUVBTerm* t4,
                                           float value);
DUVCStatement* DUVFMakeStatementWith5Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, DUVBTerm* t3, DUVBTerm* t4,
                                           DUVBTerm* t5, float value);

// True when an element of the list is the symbol "cut" (any case).
bool DUVFPrototypeProcessFlags(DUVCList* list);
// The flag bits of the list's symbols (any case: negate 2, primitive 1, cut 16, offload 8,
// trigger 4; other names nothing), starting from 0. The last range element goes to `limit` and
// the last frame element to `ancillary` (when given; not retained for the caller); other
// elements are ignored.
uint8_t DUVFPredicateProcessFlags(DUVCList* list, DUVBTerm** limit, DUVCFrame** ancillary);

// A predicate labelled like the functor, over its arguments, with the flags, limit and frame of
// the flag list (the default limit when the list has no range).
DUVCPredicate* DUVFPredicateBuildFromListAndFunctor(DUVCList* flags, DUVCFunc* functor);
// The same from a pair [label symbol, [arguments]]; nothing for any other shape.
DUVCPredicate* DUVFPredicateBuildFromLists(DUVCList* flags, DUVCList* pair);
// The functor of a pair [label symbol, [arguments]]; nothing for any other shape.
DUVCFunc* DUVFFunctorBuildFromList(DUVCList* pair);

bool DUVFCollectVariablesInTerm(BUXCObjectMap* map, DUVBTerm* term);
bool DUVFCollectVariablesInFunc(BUXCObjectMap* map, DUVCFunc* func);
bool DUVFCollectVariablesInFrame(BUXCObjectMap* map, DUVCFrame* frame);
bool DUVFCollectVariablesInList(BUXCObjectMap* map, DUVCList* list);
bool DUVFCollectVariablesInSplitList(BUXCObjectMap* map, DUVCSplitList* list);
// A named variable is added under its identifier unless already there (a wildcard is not added);
// then the variables of its constraint are collected.
bool DUVFCollectVariablesInVariable(BUXCObjectMap* map, DUVCVariable* variable);
