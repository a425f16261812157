#include "reasoning/unify/unify.h"

#include <cstring>

#include "bux/log.h"
#include "bux/string.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/constraints.h"
#include "reasoning/unify/toolbox_depth.h"


bool DUVFBindingKeysEqual(BUXCString* a, BUXCString* b) {
    if (a == b) return true;
    if (!a || !b || a->length() != b->length()) return false;
    return a->hashCode() == b->hashCode() && std::memcmp(a->chars(), b->chars(), a->length()) == 0;
}

BUXCString* DUVFVariableBindingKey(DUVCVariable* variable, DUVCVariables* table) {
    uint64_t pinning = variable->pinning();
    if (pinning && (!table || pinning != table->pinning())) return variable->identifier();
    return variable->label();
}

DUVBTerm* DUVFFetchVariableValue(DUVCVariable* variable, DUVCVariables* table) {
    if (!variable || !table || table->count() == 0) return nullptr;
    uint64_t pinning = variable->pinning();
    if (!pinning || pinning == table->pinning()) return table->fetchForLabel(variable->label());
    if (BUXCString* identifier = variable->identifierIfMade()) return table->fetchForLabel(identifier);
    // Mostly the table binds its own variables only, under their labels: no key reads as the
    // identifier, which then need not be written.
    BUXCString* label = variable->label();
    if (!table->mayHoldKey(variable->identifierLength(), label->chars(), label->length())) return nullptr;
    char text[128];
    uint64_t length = variable->identifierText(text, sizeof text);
    return length ? table->fetchForText(text, length) : table->fetchForLabel(variable->identifier());
}

namespace {

// Whether the variable is bound under the key in the table, told without making its identifier.
bool variableHasKey(DUVCVariable* variable, DUVCVariables* table, BUXCString* key) {
    uint64_t pinning = variable->pinning();
    if (!pinning || (table && pinning == table->pinning())) return DUVFBindingKeysEqual(variable->label(), key);
    if (BUXCString* identifier = variable->identifierIfMade()) return DUVFBindingKeysEqual(identifier, key);
    char text[128];
    uint64_t length = variable->identifierText(text, sizeof text);
    if (length == 0) return DUVFBindingKeysEqual(variable->identifier(), key);
    return key && key->length() == length && std::memcmp(key->chars(), text, length) == 0;
}

// Whether the term holds the variable of the key, following the table's bindings of the
// variables met. A walk too deep to finish counts as holding it, so that no binding is made.
bool termHoldsKey(DUVBTerm* term, BUXCString* key, DUVCVariables* table) {
    if (!term || term->isFinal()) return false;
    DUVTToolboxDepth depth;
    if (!depth.ok()) return true;
    switch (term->ttid()) {
        case kDUVTtidVariable: {
            auto* variable = static_cast<DUVCVariable*>(term);
            if (variableHasKey(variable, table, key)) return true;
            return termHoldsKey(DUVFFetchVariableValue(variable, table), key, table);
        }
        case kDUVTtidList: {
            auto* list = static_cast<DUVCList*>(term);
            for (uint64_t i = 0, n = list->count(); i < n; i++) {
                if (termHoldsKey(list->fetchAtIndex(i), key, table)) return true;
            }
            return false;
        }
        case kDUVTtidSplitList: {
            auto* split = static_cast<DUVCSplitList*>(term);
            return termHoldsKey(split->head(), key, table) || termHoldsKey(split->tail(), key, table);
        }
        case kDUVTtidFunc: return termHoldsKey(static_cast<DUVCFunc*>(term)->terms(), key, table);
        case kDUVTtidFrame: {
            auto* frame = static_cast<DUVCFrame*>(term);
            for (uint64_t i = 0, n = frame->count(); i < n; i++) {
                if (termHoldsKey(frame->fetchAtIndex(i), key, table)) return true;
            }
            return false;
        }
        case kDUVTtidRange: {
            auto* range = static_cast<DUVCRange*>(term);
            return termHoldsKey(range->min(), key, table) || termHoldsKey(range->max(), key, table);
        }
        case kDUVTtidEscaper: return termHoldsKey(static_cast<DUVCEscaper*>(term)->term(), key, table);
        default: return false;
    }
}

// Binds the term under the variable's key. Without a table, or for nothing, nothing is recorded
// and the variable stays unbound. A term holding the variable itself is refused: no cyclic
// binding.
bool bindVariable(DUVCVariable* variable, DUVBTerm* term, DUVCVariables* table) {
    if (!table || !term) return true;
    BUXCString* key = DUVFVariableBindingKey(variable, table);
    if (!key || termHoldsKey(term, key, table)) return false;
    return table->store_forLabel(term, key) == kBUXStatusOK;
}

bool constraintAccepts(DUVTTermSources* sources, DUVCVariable* variable, DUVBTerm* term, DUVCVariables* table) {
    DUVBTerm* constraint = variable->constraint();
    return !constraint || DUVFUnifyConstraintWithTerm(sources, constraint, term, table);
}

bool atomsEqual(DUVBAtom* a, DUVBTerm* b) {
    uint32_t kind = a->ttid();
    if (kind != b->ttid()) return false;
    switch (kind) {
        case kDUVTtidNumber:
        case kDUVTtidBinary:
        case kDUVTtidGuid: return a->compareTo(b) == 0;
        case kDUVTtidString:
            return static_cast<DUVCString*>(a)->hasSameText(static_cast<DUVCString*>(b));
        case kDUVTtidSymbol:
            return DUVFBindingKeysEqual(static_cast<DUVCSymbol*>(a)->value(), static_cast<DUVCSymbol*>(b)->value());
        default: return false;
    }
}

// The shared frame of the rules of one kind (lists, split lists, atoms, functors, frames, ranges)
// against a second term b: a variable b takes the first term; a kind the pair function accepts
// goes to it; a volatile b unifies; a constant b stands for its value and an escaper for its
// term; anything else fails. `pair` answers -1 when b's kind has no pair rule with the first
// term, else 0 or 1.
template <class First, class Pair>
bool unifyKindWithTerm(DUVTTermSources* sources, First* first, DUVBTerm* b, DUVCVariables* table, Pair pair) {
    BUXTRef<DUVBTerm> held;
    for (;;) {
        if (!b) return false;
        uint32_t kind = b->ttid();
        if (kind == kDUVTtidVariable) {
            return DUVFUnifyVariableWithTerm(sources, static_cast<DUVCVariable*>(b), first, table);
        }
        int paired = pair(b);
        if (paired >= 0) return paired == 1;
        if (kind == kDUVTtidVolatile) return true;
        if (kind == kDUVTtidConstant) {
            held = sources ? sources->constantValueForLabel(static_cast<DUVCConstant*>(b)->label()) : nullptr;
            b = held.get();
        } else if (kind == kDUVTtidEscaper) {
            b = static_cast<DUVCEscaper*>(b)->term();
        } else {
            return false;
        }
    }
}

int answer(bool yes) { return yes ? 1 : 0; }

// A symbol or a string met by the very same object unifies without a look at its text: a key
// bound from one fact meeting another fact that holds the same term read once (a join asking a
// holder by the key its first premise found). Other kinds take their rules (a range whose ends
// touch does not unify even with itself).
bool sameTextTerm(DUVBTerm* a, DUVBTerm* b) {
    if (a != b || !a) return false;
    uint32_t kind = a->ttid();
    return kind == kDUVTtidSymbol || kind == kDUVTtidString;
}

// The shared empty list a split list's tail meets when the list has no elements left.
DUVCList* emptyList() {
    static DUVCList* const empty = DUVCList::alloc()->init();
    return empty;
}

// Numeric bounds of a final range, or false when a bound is not a number.
bool numericBounds(DUVCRange* range, DUVCNumber** min, DUVCNumber** max) {
    *min = range->min() ? range->min()->asNumber() : nullptr;
    *max = range->max() ? range->max()->asNumber() : nullptr;
    return *min && *max;
}

}  // namespace

bool DUVFUnifyTerms(DUVTTermSources* substrate, DUVBTerm* a, DUVBTerm* b, DUVCVariables* table) {
    DUVTToolboxDepth depth;
    if (!a || !depth.ok()) return false;
    switch (a->ttid()) {
        case kDUVTtidList: return DUVFUnifyListWithTerm(substrate, static_cast<DUVCList*>(a), b, table);
        case kDUVTtidSplitList:
            return DUVFUnifySplitListWithTerm(substrate, static_cast<DUVCSplitList*>(a), b, table);
        case kDUVTtidVariable:
            return DUVFUnifyVariableWithTerm(substrate, static_cast<DUVCVariable*>(a), b, table);
        case kDUVTtidNumber:
        case kDUVTtidSymbol:
        case kDUVTtidString:
        case kDUVTtidBinary:
        case kDUVTtidGuid: return DUVFUnifyAtomWithTerm(substrate, static_cast<DUVBAtom*>(a), b, table);
        case kDUVTtidFunc: return DUVFUnifyFuncWithTerm(substrate, static_cast<DUVCFunc*>(a), b, table);
        case kDUVTtidFrame: return DUVFUnifyFrameWithTerm(substrate, static_cast<DUVCFrame*>(a), b, table);
        case kDUVTtidRange: return DUVFUnifyRangeWithTerm(substrate, static_cast<DUVCRange*>(a), b, table);
        case kDUVTtidVolatile:
            // A variable takes the volatile term itself; anything else matches it.
            if (b && b->isVariable()) return DUVFUnifyVariableWithTerm(substrate, static_cast<DUVCVariable*>(b), a, table);
            return true;
        case kDUVTtidConstant: {
            BUXTRef<DUVBTerm> value =
                substrate ? substrate->constantValueForLabel(static_cast<DUVCConstant*>(a)->label()) : nullptr;
            return DUVFUnifyTerms(substrate, b, value.get(), table);
        }
        case kDUVTtidEscaper: return DUVFUnifyTerms(substrate, static_cast<DUVCEscaper*>(a)->term(), b, table);
        default: return false;
    }
}

bool DUVFUnifyLists(DUVTTermSources* substrate, DUVCList* a, DUVCList* b, DUVCVariables* table) {
    if (!a || !b) return false;
    for (uint64_t i = 0, n = a->count(); i < n; i++) {
        DUVBTerm* x = a->fetchAtIndex(i);
        DUVBTerm* y = b->fetchAtIndex(i);
        if (sameTextTerm(x, y)) continue;
        if (!DUVFUnifyTerms(substrate, x, y, table)) return false;
    }
    return true;
}

bool DUVFDistinctFreeVariables(DUVCList* terms) {
    uint64_t count = terms->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        DUVCVariable* variable = term ? term->asVariable() : nullptr;
        if (!variable || variable->constraint()) return false;
        if (variable->isWildcard()) continue;
        for (uint64_t k = 0; k < i; ++k) {
            DUVCVariable* other = terms->fetchAtIndex(k)->asVariable();
            if (!other->isWildcard() && other->sharesName(variable)) return false;
        }
    }
    return true;
}

namespace {

constexpr uint64_t kFreeEntryMost = kDUVFreeEntryMost;

// What DUVFBindFreeEntry binds in a table of this pinning: the entry's variables, and the atom
// each is bound to (nothing for one asked a variable of another table). False where it binds
// nothing (see there).
bool freeEntryPlan(DUVCList* asked, DUVCList* entry, uint64_t pinning, DUVCVariable** variables, DUVBTerm** atoms,
                   uint64_t* count) {
    if (!asked || !entry) return false;
    uint64_t n = asked->count();
    if (n != entry->count() || n > kFreeEntryMost) return false;
    // The general walk nests three deep for a pair of variables: where it would stop for depth,
    // it is left to stop there.
    DUVTToolboxDepth first, second, third;
    if (!third.ok()) return false;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = entry->fetchAtIndex(i);
        DUVCVariable* variable = term ? term->asVariable() : nullptr;
        if (!variable || variable->constraint() || variable->isWildcard() || variable->pinning() != 0) return false;
        variables[i] = variable;
        DUVBTerm* given = asked->fetchAtIndex(i);
        if (!given) return false;
        uint32_t kind = given->ttid();
        if (kind == kDUVTtidSymbol || kind == kDUVTtidNumber || kind == kDUVTtidString) {
            atoms[i] = given;
            continue;
        }
        if (kind != kDUVTtidVariable) return false;
        // A variable of another table is bound here only under its identifier, which no key bound
        // before holds unless an entry variable's label reads as it: told by the lengths alone.
        auto* other = static_cast<DUVCVariable*>(given);
        if (other->pinning() == 0 || other->pinning() == pinning) return false;
        uint64_t length = other->identifierLength();
        for (uint64_t k = 0; k < i; ++k)
            if (atoms[k] && variables[k]->label()->length() == length) return false;
        atoms[i] = nullptr;
    }
    *count = n;
    return true;
}

}  // namespace

bool DUVFBindFreeEntry(DUVCList* asked, DUVCList* entry, DUVCVariables* table) {
    if (!table || table->count() != 0) return false;
    DUVCVariable* variables[kFreeEntryMost];
    DUVBTerm* atoms[kFreeEntryMost];
    uint64_t count = 0;
    if (!freeEntryPlan(asked, entry, table->pinning(), variables, atoms, &count)) return false;
    for (uint64_t i = 0; i < count; ++i)
        if (atoms[i] && table->store_forLabel(atoms[i], variables[i]->label()) != kBUXStatusOK) break;
    return true;
}

bool DUVFFreeEntryPlan(DUVCList* asked, DUVCList* entry, uint64_t pinning, DUVCVariable** variables,
                       DUVBTerm** atoms, uint64_t* count) {
    return freeEntryPlan(asked, entry, pinning, variables, atoms, count);
}

int DUVFFreeEntryBindsAs(DUVCList* asked, DUVCList* entry, DUVCVariables* table) {
    if (!table) return -1;
    DUVCVariable* variables[kFreeEntryMost];
    DUVBTerm* atoms[kFreeEntryMost];
    uint64_t count = 0;
    if (!freeEntryPlan(asked, entry, table->pinning(), variables, atoms, &count)) return -1;
    uint64_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!atoms[i]) continue;
        BUXCString* key = nullptr;
        if (at >= table->count() || table->fetchAtIndex_label(at, &key) != atoms[i] || key != variables[i]->label())
            return 0;
        ++at;
    }
    return at == table->count() ? 1 : 0;
}

bool DUVFUnifyRowWithList(DUVTTermSources* substrate, DUVBTerm* const* a, uint64_t n, DUVCList* b,
                          DUVCVariables* table) {
    if (!a || !b) return false;
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* x = a[i];
        DUVBTerm* y = b->fetchAtIndex(i);
        if (sameTextTerm(x, y)) continue;
        if (!DUVFUnifyTerms(substrate, x, y, table)) return false;
    }
    return true;
}

bool DUVFUnifyListWithTerm(DUVTTermSources* substrate, DUVCList* list, DUVBTerm* b, DUVCVariables* table) {
    return unifyKindWithTerm(substrate, list, b, table, [&](DUVBTerm* other) {
        if (other->isList()) return answer(DUVFUnifyListWithList(substrate, list, static_cast<DUVCList*>(other), table));
        if (other->isSplitList()) {
            return answer(DUVFUnifyListWithSplitList(substrate, list, static_cast<DUVCSplitList*>(other), table));
        }
        return -1;
    });
}

bool DUVFUnifySplitListWithTerm(DUVTTermSources* substrate, DUVCSplitList* list, DUVBTerm* b, DUVCVariables* table) {
    return unifyKindWithTerm(substrate, list, b, table, [&](DUVBTerm* other) {
        if (other->isList()) return answer(DUVFUnifyListWithSplitList(substrate, static_cast<DUVCList*>(other), list, table));
        if (other->isSplitList()) {
            return answer(DUVFUnifySplitListWithSplitList(substrate, static_cast<DUVCSplitList*>(other), list, table));
        }
        return -1;
    });
}

bool DUVFUnifyAtomWithTerm(DUVTTermSources* substrate, DUVBAtom* atom, DUVBTerm* b, DUVCVariables* table) {
    return unifyKindWithTerm(substrate, atom, b, table, [&](DUVBTerm* other) {
        if (other->isAtom()) return answer(atomsEqual(atom, other));
        if (other->isRange()) return answer(DUVFUnifyRangeWithTerm(substrate, static_cast<DUVCRange*>(other), atom, table));
        return -1;
    });
}

bool DUVFUnifyFuncWithTerm(DUVTTermSources* substrate, DUVCFunc* func, DUVBTerm* b, DUVCVariables* table) {
    return unifyKindWithTerm(substrate, func, b, table, [&](DUVBTerm* other) {
        if (other->isFunc()) return answer(DUVFUnifyFuncWithFunc(substrate, func, static_cast<DUVCFunc*>(other), table));
        return -1;
    });
}

bool DUVFUnifyFrameWithTerm(DUVTTermSources* substrate, DUVCFrame* frame, DUVBTerm* b, DUVCVariables* table) {
    return unifyKindWithTerm(substrate, frame, b, table, [&](DUVBTerm* other) {
        if (other->isFrame()) return answer(DUVFUnifyFrameWithFrame(substrate, frame, static_cast<DUVCFrame*>(other), table));
        return -1;
    });
}

bool DUVFUnifyRangeWithTerm(DUVTTermSources* substrate, DUVCRange* range, DUVBTerm* b, DUVCVariables* table) {
    return unifyKindWithTerm(substrate, range, b, table, [&](DUVBTerm* other) {
        if (other->isRange()) return answer(DUVFUnifyRangeWithRange(substrate, range, static_cast<DUVCRange*>(other), table));
        if (other->isNumber()) {
            return answer(DUVFUnifyRangeWithNumber(substrate, range, static_cast<DUVCNumber*>(other), table));
        }
        return -1;
    });
}

bool DUVFUnifyGuidWithTerm(DUVTTermSources* substrate, DUVCGuid* guid, DUVBTerm* b, DUVCVariables* table) {
    if (!guid || !b) return false;
    if (b->isVariable()) return DUVFUnifyVariableWithTerm(substrate, static_cast<DUVCVariable*>(b), guid, table);
    return b->isGuid() && guid->compareTo(b) == 0;
}

bool DUVFUnifyVariableWithTerm(DUVTTermSources* substrate, DUVCVariable* variable, DUVBTerm* b, DUVCVariables* table) {
    DUVTToolboxDepth depth;
    if (!variable || !depth.ok()) return false;
    if (b && b->isVariable()) return DUVFUnifyVariableWithVariable(substrate, variable, static_cast<DUVCVariable*>(b), table);
    if (DUVBTerm* bound = DUVFFetchVariableValue(variable, table))
        return sameTextTerm(bound, b) || DUVFUnifyTerms(substrate, bound, b, table);
    if (!constraintAccepts(substrate, variable, b, table)) return false;
    return bindVariable(variable, b, table);
}

bool DUVFUnifyVariableWithVariable(DUVTTermSources* substrate, DUVCVariable* a, DUVCVariable* b, DUVCVariables* table) {
    DUVTToolboxDepth depth;
    if (!a || !b || !depth.ok()) return false;
    // The keys are made only for a binding filed under them.
    DUVBTerm* boundA = DUVFFetchVariableValue(a, table);
    DUVBTerm* boundB = DUVFFetchVariableValue(b, table);
    if (boundA && boundB) return DUVFUnifyTerms(substrate, boundA, boundB, table);
    if (boundA) return constraintAccepts(substrate, b, boundA, table) && bindVariable(b, boundA, table);
    if (boundB) return constraintAccepts(substrate, a, boundB, table) && bindVariable(a, boundB, table);
    return true;
}

bool DUVFUnifyListWithList(DUVTTermSources* substrate, DUVCList* a, DUVCList* b, DUVCVariables* table) {
    if (a == b) return true;
    if (!a || !b || a->count() != b->count()) return false;
    return DUVFUnifyLists(substrate, a, b, table);
}

bool DUVFUnifyListWithSplitList(DUVTTermSources* substrate, DUVCList* a, DUVCSplitList* b, DUVCVariables* table) {
    if (!a || !b) return false;
    DUVCList* head = b->head();
    uint64_t n = a->count(), h = head->count();
    if (h > n) return false;
    for (uint64_t i = 0; i < h; i++) {
        if (!DUVFUnifyTerms(substrate, a->fetchAtIndex(i), head->fetchAtIndex(i), table)) return false;
    }
    if (h == n) return DUVFUnifyTerms(substrate, emptyList(), b->tail(), table);
    DUVCList* rest = a->tails(n - h);
    return rest && DUVFUnifyTerms(substrate, rest, b->tail(), table);
}

bool DUVFUnifySplitListWithSplitList(DUVTTermSources* substrate, DUVCSplitList* a, DUVCSplitList* b,
                                     DUVCVariables* table) {
    if (!a || !b) return false;
    return DUVFUnifyListWithList(substrate, a->head(), b->head(), table) &&
           DUVFUnifyTerms(substrate, a->tail(), b->tail(), table);
}

bool DUVFUnifyFuncWithFunc(DUVTTermSources* substrate, DUVCFunc* a, DUVCFunc* b, DUVCVariables* table) {
    if (a == b) return true;
    if (!a || !b || a->terms()->count() != b->terms()->count()) return false;
    if (!DUVFBindingKeysEqual(a->label()->value(), b->label()->value())) return false;
    return DUVFUnifyLists(substrate, a->terms(), b->terms(), table);
}

bool DUVFUnifyFrameWithFrame(DUVTTermSources* substrate, DUVCFrame* a, DUVCFrame* b, DUVCVariables* table) {
    if (a == b) return true;
    if (!a || !b) return false;
    // The frame with fewer slots drives (the second on equal counts); values unify a's first.
    bool aDrives = a->count() < b->count();
    DUVCFrame* driver = aDrives ? a : b;
    DUVCFrame* other = aDrives ? b : a;
    for (uint64_t i = 0, n = driver->count(); i < n; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = driver->fetchAtIndex_label(i, &label);
        DUVBTerm* match = other->fetchForLabel(label);
        if (!match) continue;
        bool unified = aDrives ? DUVFUnifyTerms(substrate, value, match, table)
                               : DUVFUnifyTerms(substrate, match, value, table);
        if (!unified) return false;
    }
    return true;
}

bool DUVFUnifyRangeWithRange(DUVTTermSources* substrate, DUVCRange* a, DUVCRange* b, DUVCVariables* table) {
    if (!a || !b) return false;
    if (!a->isFinal() || !b->isFinal()) {
        return DUVFUnifyTerms(substrate, a->min(), b->min(), table) &&
               DUVFUnifyTerms(substrate, a->max(), b->max(), table);
    }
    DUVCNumber *minA, *maxA, *minB, *maxB;
    if (!numericBounds(a, &minA, &maxA) || !numericBounds(b, &minB, &maxB)) return false;
    // The overlap [larger minimum, smaller maximum] must have room: bounds that only touch (equal
    // within epsilon) do not unify.
    DUVCNumber* low = minA->compareTo(minB) >= 0 ? minA : minB;
    DUVCNumber* high = maxA->compareTo(maxB) <= 0 ? maxA : maxB;
    return low->compareTo(high) < 0;
}

bool DUVFUnifyRangeWithNumber(DUVTTermSources*, DUVCRange* range, DUVCNumber* number, DUVCVariables* table) {
    if (!range || !number) return false;
    DUVBTerm* bounds[2] = {range->min(), range->max()};
    for (DUVBTerm*& bound : bounds) {
        if (bound && bound->isVariable()) {
            bound = DUVFFetchVariableValue(static_cast<DUVCVariable*>(bound), table);
            if (!bound) {
                BUXFLog("DUVFUnifyRangeWithNumber() unbound variable support not implemented");
                return false;
            }
        }
    }
    DUVCNumber* min = bounds[0] ? bounds[0]->asNumber() : nullptr;
    DUVCNumber* max = bounds[1] ? bounds[1]->asNumber() : nullptr;
    if (!min || !max) return false;
    return min->compareTo(number) <= 0 && max->compareTo(number) >= 0;
}
