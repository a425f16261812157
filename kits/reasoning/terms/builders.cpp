/*
 * Turns finished terms and lists into statements, predicates and functors, and gathers the
 * variables found in a term into a map. The predicate builders read a flag list first: its symbols
 * become bits, a range the limit and a frame the ancillary, and these go with a label and
 * arguments to the predicate's factory. The collectors share one recursive walk that adds to the
 * caller's map, keyed by variable identifier. A builder answers null when a part it needs is
 * missing; a collector answers false, and what it stored before failing stays in the map.
 */
#include "reasoning/terms/builders.h"

#include "reasoning/terms/atoms.h"
#include "reasoning/terms/variables.h"

// --- statements from terms ---

namespace {

// The terms are checked before the list is allocated, so one missing term yields null rather than
// a statement with a gap or with fewer arguments. The label is passed on unchecked.
DUVCStatement* makeStatement(BUXCString* label, std::initializer_list<DUVBTerm*> terms, float value) {
    for (DUVBTerm* term : terms) {
        if (!term) return nullptr;
    }
    DUVCList* list = DUVCList::listWithCapacity(terms.size());
    if (!list) return nullptr;
    uint64_t index = 0;
    for (DUVBTerm* term : terms) list->terms()->store_atIndex(term, index++);
    return DUVCStatement::statementWithLabel_terms_andValue(label, list, value);
}

}  // namespace

DUVCStatement* DUVFMakeStatementWithTerm(BUXCString* label, DUVBTerm* t1, float value) {
    return makeStatement(label, {t1}, value);
}

// Takes the caller's list as it stands: unlike the fixed-arity makers, it doesn't look for missing
// elements.
DUVCStatement* DUVFMakeStatementWithTerms(BUXCString* label, DUVCList* terms, float value) {
    return DUVCStatement::statementWithLabel_terms_andValue(label, terms, value);
}

DUVCStatement* DUVFMakeStatementWith2Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, float value) {
    return makeStatement(label, {t1, t2}, value);
}

DUVCStatement* DUVFMakeStatementWith3Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, DUVBTerm* t3, float value) {
    return makeStatement(label, {t1, t2, t3}, value);
}

DUVCStatement* DUVFMakeStatementWith4Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, DUVBTerm* t3, DUVBTerm* t4,
                                           float value) {
    return makeStatement(label, {t1, t2, t3, t4}, value);
}

DUVCStatement* DUVFMakeStatementWith5Terms(BUXCString* label, DUVBTerm* t1, DUVBTerm* t2, DUVBTerm* t3, DUVBTerm* t4,
                                           DUVBTerm* t5, float value) {
    return makeStatement(label, {t1, t2, t3, t4, t5}, value);
}

// --- flag lists ---

namespace {

// The name of a symbol element, or nothing.
BUXCString* symbolName(DUVBTerm* term) {
    DUVBAtom* atom = term ? term->asAtom() : nullptr;
    DUVCSymbol* symbol = atom ? atom->asSymbol() : nullptr;
    return symbol ? symbol->value() : nullptr;
}

// The false turns case sensitivity off, so "Cut" names the same flag as "cut". The name must not
// be null; callers test it first.
bool namedAs(BUXCString* name, const char* text) { return name->compareToChars_caseSensitive(text, false) == 0; }

}  // namespace

// Only "cut" counts here; other elements are passed over, and a missing list answers false.
bool DUVFPrototypeProcessFlags(DUVCList* list) {
    uint64_t count = list ? list->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        BUXCString* name = symbolName(list->fetchAtIndex(i));
        if (name && namedAs(name, "cut")) return true;
    }
    return false;
}

// Bits are or-ed together, so a repeated flag changes nothing, while a later range or frame
// replaces an earlier one. For [negate, cut, R] with R a range, the result is kDUVPredicateNegate
// | kDUVPredicateCut and *limit is R. The outputs are written only when such an element is found,
// so callers set them to null beforehand.
uint8_t DUVFPredicateProcessFlags(DUVCList* list, DUVBTerm** limit, DUVCFrame** ancillary) {
    static const struct {
        const char* name;
        uint8_t flag;
    } kNames[] = {{"negate", kDUVPredicateNegate},   {"primitive", kDUVPredicatePrimitive},
                  {"cut", kDUVPredicateCut},         {"offload", kDUVPredicateOffload},
                  {"trigger", kDUVPredicateTrigger}};
    uint8_t flags = 0;
    uint64_t count = list ? list->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* element = list->fetchAtIndex(i);
        if (!element) continue;
        // A symbol with an unknown name is ignored without an error.
        if (BUXCString* name = symbolName(element)) {
            for (const auto& entry : kNames) {
                if (namedAs(name, entry.name)) {
                    flags |= entry.flag;
                    break;
                }
            }
        } else if (DUVCRange* range = element->asRange()) {
            if (limit) *limit = range;
        } else if (DUVCFrame* frame = element->asFrame()) {
            if (ancillary) *ancillary = frame;
        }
    }
    return flags;
}

// --- predicates and functors from lists ---

DUVCPredicate* DUVFPredicateBuildFromListAndFunctor(DUVCList* flags, DUVCFunc* functor) {
    // A functor without a label symbol still goes through, with a null label; only a missing
    // functor stops the build.
    if (!functor) return nullptr;
    DUVBTerm* limit = nullptr;
    DUVCFrame* ancillary = nullptr;
    uint8_t bits = DUVFPredicateProcessFlags(flags, &limit, &ancillary);
    BUXCString* label = functor->label() ? functor->label()->value() : nullptr;
    return DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(
        label, functor->terms(), limit ? limit : DUVFPredicateDefaultLimit(), bits, ancillary);
}

namespace {

// The label symbol and the argument list of a pair [label, [arguments]], or false.
bool splitPair(DUVCList* pair, DUVCSymbol** label, DUVCList** arguments) {
    // With a wrong count neither output is written, so callers may read them only after true. For
    // [likes, [a, b]] the label is the symbol likes and the arguments are the inner list [a, b].
    if (!pair || pair->count() != 2) return false;
    DUVBTerm* first = pair->fetchAtIndex(0);
    DUVBTerm* second = pair->fetchAtIndex(1);
    DUVBAtom* atom = first ? first->asAtom() : nullptr;
    *label = atom ? atom->asSymbol() : nullptr;
    *arguments = second ? second->asList() : nullptr;
    return *label && *arguments;
}

}  // namespace

DUVCPredicate* DUVFPredicateBuildFromLists(DUVCList* flags, DUVCList* pair) {
    DUVCSymbol* label;
    DUVCList* arguments;
    if (!splitPair(pair, &label, &arguments)) return nullptr;
    DUVBTerm* limit = nullptr;
    DUVCFrame* ancillary = nullptr;
    uint8_t bits = DUVFPredicateProcessFlags(flags, &limit, &ancillary);
    return DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(
        label->value(), arguments, limit ? limit : DUVFPredicateDefaultLimit(), bits, ancillary);
}

DUVCFunc* DUVFFunctorBuildFromList(DUVCList* pair) {
    DUVCSymbol* label;
    DUVCList* arguments;
    if (!splitPair(pair, &label, &arguments)) return nullptr;
    // The functor takes the label symbol itself, where a predicate takes the symbol's string.
    return DUVCFunc::funcWithLabel_terms(label, arguments);
}

// --- variable collection ---
//
// The walk carries its depth so that terms nested beyond the bound end it with a failure
// instead of exhausting the stack.

namespace {

// Declared ahead because the walk is mutually recursive: the helpers below call it for each
// element, and it calls them for each container.
bool collectTerm(BUXCObjectMap* map, DUVBTerm* term, uint32_t depth);

// The depth is handed on unchanged, since siblings share a level; only collectTerm adds to it.
bool collectList(BUXCObjectMap* map, DUVCList* list, uint32_t depth) {
    uint64_t count = list ? list->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!collectTerm(map, list->fetchAtIndex(i), depth)) return false;
    }
    return true;
}

bool collectFrame(BUXCObjectMap* map, DUVCFrame* frame, uint32_t depth) {
    uint64_t count = frame ? frame->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!collectTerm(map, frame->fetchAtIndex(i), depth)) return false;
    }
    return true;
}

// The first variable met under an identifier is the one kept. A wildcard is not stored, but its
// constraint is still walked, as is that of a variable already in the map; so a constraint that
// leads back to its own variable is ended by the depth bound alone.
bool collectVariable(BUXCObjectMap* map, DUVCVariable* variable, uint32_t depth) {
    if (!variable->isWildcard()) {
        BUXCString* identifier = variable->identifier();
        if (!map->containsKey(identifier) && map->store_forKey(variable, identifier) != kBUXStatusOK) return false;
    }
    DUVBTerm* constraint = variable->constraint();
    return !constraint || collectTerm(map, constraint, depth);
}

bool collectTerm(BUXCObjectMap* map, DUVBTerm* term, uint32_t depth) {
    if (!term) return true;
    // Counted on entry: for f([X]) started at 0, f is level 1, the list 2 and X 3. A term at level
    // kDUVTermMaxDepth still passes and one below it fails the whole walk.
    if (++depth > kDUVTermMaxDepth) return false;
    if (DUVCFunc* func = term->asFunc()) return collectList(map, func->terms(), depth);
    if (DUVCFrame* frame = term->asFrame()) return collectFrame(map, frame, depth);
    if (DUVCList* list = term->asList()) return collectList(map, list, depth);
    if (DUVCVariable* variable = term->asVariable()) return collectVariable(map, variable, depth);
    // The tail is a term of its own, so in a chain of split lists each link costs one level.
    if (DUVCSplitList* split = term->asSplitList()) {
        return collectList(map, split->head(), depth) && collectTerm(map, split->tail(), depth);
    }
    // Terms of other kinds, such as atoms, add nothing and count as success.
    return true;
}

}  // namespace

bool DUVFCollectVariablesInTerm(BUXCObjectMap* map, DUVBTerm* term) { return map && collectTerm(map, term, 0); }

// Starts at 1 because the functor itself is the first level, which collectTerm would have counted;
// both ways in thus reach the same bound. A missing functor is a success that adds nothing, a
// missing map a failure.
bool DUVFCollectVariablesInFunc(BUXCObjectMap* map, DUVCFunc* func) {
    return map && (!func || collectList(map, func->terms(), 1));
}

bool DUVFCollectVariablesInFrame(BUXCObjectMap* map, DUVCFrame* frame) { return map && collectFrame(map, frame, 1); }

bool DUVFCollectVariablesInList(BUXCObjectMap* map, DUVCList* list) { return map && collectList(map, list, 1); }

// The null test is needed here because head and tail are read from the list directly, whereas
// collectList and collectFrame accept null themselves.
bool DUVFCollectVariablesInSplitList(BUXCObjectMap* map, DUVCSplitList* list) {
    return map && (!list || (collectList(map, list->head(), 1) && collectTerm(map, list->tail(), 1)));
}

bool DUVFCollectVariablesInVariable(BUXCObjectMap* map, DUVCVariable* variable) {
    return map && (!variable || collectVariable(map, variable, 1));
}
