/*
 * Decides whether a term meets a variable's constraint, which is a list of items that must all
 * hold. DUVFUnifyConstraintWithTerm walks the list: a range item is checked against a number,
 * while a functor or symbol item is looked up by name and handed to itemAccepts. A functor's first
 * argument is substituted from the binding table before its test runs, and the same table goes
 * into the unifying tests, so bindings made earlier can affect later items. The walk stops at the
 * first item that fails, and an item of an unknown form or name is refused on the console and
 * counts as a failure.
 */
#include "reasoning/unify/constraints.h"

#include <cmath>
#include <cstring>

#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/string.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/toolbox_depth.h"
#include "reasoning/unify/unify.h"

namespace {

// The tests an item may name, in the order they are looked up.
enum Test {
    kGt, kGte, kLt, kLte, kNeq, kAeq, kStrHead, kStrFind, kLstMember, kLstExcept, kLstIncl, kLstExcl,
    kIsUnbound, kIsAtom, kIsBinary, kIsSymbol, kIsString, kIsNumber, kIsGuid, kIsList, kIsRange,
    kIsFrame, kIsFunc, kIsEven, kIsOdd, kTestCount
};

// Position pairs a name with its Test value, so a new test goes at the same place in both lists.
// The array is sized by kTestCount: one name too few would leave a null entry for findTest to pass
// to strcmp.
const char* const kTestNames[kTestCount] = {
    "gt", "gte", "lt", "lte", "neq", "aeq", "str.head", "str.find", "lst.member", "lst.except", "lst.incl",
    "lst.excl", "is.unbound", "is.atom", "is.binary", "is.symbol", "is.string", "is.number", "is.guid",
    "is.list", "is.range", "is.frame", "is.func", "is.even", "is.odd",
};

int findTest(const char* name) {
    for (int i = 0; i < kTestCount; i++) {
        if (std::strcmp(name, kTestNames[i]) == 0) return i;
    }
    return -1;
}

// These three helpers turn a missing term into null, so one null check in the caller covers both
// an absent argument and a term of the wrong kind.
DUVCNumber* numberOf(DUVBTerm* term) { return term ? term->asNumber() : nullptr; }
DUVCString* stringOf(DUVBTerm* term) { return term ? term->asString() : nullptr; }
DUVCList* listOf(DUVBTerm* term) { return term ? term->asList() : nullptr; }

// A comparison test: both numbers, and the comparison of t with a meets the test.
bool compares(Test test, DUVBTerm* t, DUVBTerm* a) {
    DUVCNumber* x = numberOf(t);
    DUVCNumber* y = numberOf(a);
    // Terms that are not numbers fail the test quietly, without the console refusal that aeq
    // gives.
    if (!x || !y) return false;
    int32_t c = x->compareTo(y);
    switch (test) {
        case kGt: return c > 0;
        case kGte: return c >= 0;
        case kLt: return c < 0;
        // Reached for kLte, the last of the four tests that itemAccepts sends here.
        default: return c <= 0;
    }
}

bool parity(DUVBTerm* t, bool even) {
    DUVCNumber* number = numberOf(t);
    // A term that is not a number is neither even nor odd, so is.even and is.odd both fail on it,
    // as they do on a real.
    if (!number) return false;
    const DUVCNumber* value = number;
    bool odd;
    switch (value->type()) {
        // The remainder keeps the sign of the value (-3 % 2 is -1), so oddness is tested against 0
        // and not against 1.
        case kBUXValueTypeSint: odd = value->sint() % 2 != 0; break;
        case kBUXValueTypeBool:
        case kBUXValueTypeUint: odd = (value->uint() & 1u) != 0; break;
        default: return false;
    }
    return even ? !odd : odd;
}

// Whether some element of `list` unifies with t (t first).
bool someElementUnifies(DUVTTermSources* sources, DUVCList* list, DUVBTerm* t, DUVCVariables* table) {
    for (uint64_t i = 0, n = list->count(); i < n; i++) {
        if (DUVFUnifyTerms(sources, t, list->fetchAtIndex(i), table)) return true;
    }
    return false;
}

// Whether the element unifies with some element of `allowed` (the allowed element first).
bool isAmong(DUVTTermSources* sources, DUVBTerm* element, DUVCList* allowed, DUVCVariables* table) {
    for (uint64_t i = 0, n = allowed->count(); i < n; i++) {
        if (DUVFUnifyTerms(sources, allowed->fetchAtIndex(i), element, table)) return true;
    }
    return false;
}

// One named test of term t with argument a (nothing when the item has none); `item` is the
// functor item, for the margin of aeq.
bool itemAccepts(DUVTTermSources* sources, Test test, const char* name, DUVCFunc* item, DUVBTerm* a, DUVBTerm* t,
                 DUVCVariables* table) {
    switch (test) {
        case kGt:
        case kGte:
        case kLt:
        case kLte: return compares(test, t, a);
        // Different here means that the two do not unify, which is more than a comparison of
        // values: variables in either term take part through the table.
        case kNeq: return !DUVFUnifyTerms(sources, t, a, table);
        case kAeq: {
            // The margin is read from the item as written, without the substitution that the
            // argument a has had. The symbol form has no item, hence no margin, and is refused
            // below.
            DUVCNumber* margin = item ? numberOf(item->terms()->tail()) : nullptr;
            DUVCNumber* x = numberOf(t);
            DUVCNumber* y = numberOf(a);
            if (!x || !y || !margin) {
                BUXFConsoleRefuse("terms in variable constraint %s must be numbers!", name);
                return false;
            }
            // The margin itself is included: with a = 10 and a margin of 0.5, 10.5 passes and
            // 10.75 does not.
            return std::fabs(x->real() - y->real()) <= margin->real();
        }
        case kStrHead:
        case kStrFind: {
            DUVCString* needle = stringOf(a);
            // An argument of the wrong kind is reported as a mistake in the constraint, whereas a
            // tested term that is not a string simply fails.
            if (!needle) {
                BUXFConsoleRefuse("term in variable constraint %s must be a string!", name);
                return false;
            }
            DUVCString* text = stringOf(t);
            if (!text) return false;
            BUXCString* haystack = text->text();
            BUXCString* sought = needle->text();
            if (!haystack || !sought) return false;
            if (test == kStrHead) return haystack->startWith(sought);
            uint64_t offset = 0;
            return haystack->findFirstOccurrenceOfString_caseSensitive_offset(sought, true, &offset);
        }
        case kLstMember:
        case kLstExcept: {
            DUVCList* list = listOf(a);
            if (!list) {
                BUXFConsoleRefuse("term in variable constraint %s must be a list!", name);
                return false;
            }
            bool member = someElementUnifies(sources, list, t, table);
            // With an empty list nothing unifies, so lst.member fails and lst.except holds.
            return test == kLstMember ? member : !member;
        }
        case kLstIncl:
        case kLstExcl: {
            DUVCList* allowed = listOf(a);
            if (!allowed) {
                BUXFConsoleRefuse("term in variable constraint %s must be a list!", name);
                return false;
            }
            DUVCList* tested = listOf(t);
            if (!tested) {
                BUXFConsoleRefuse("term in constraint %s must be a list!", name);
                return false;
            }
            // An empty tested list fails both tests; without this check the loop would be skipped
            // and both would succeed.
            if (tested->count() == 0) return false;
            for (uint64_t i = 0, n = tested->count(); i < n; i++) {
                bool among = isAmong(sources, tested->fetchAtIndex(i), allowed, table);
                // lst.incl needs every element to be among the allowed ones, lst.excl needs none
                // to be. With [1, 2, 3] allowed and [1, 4] tested, lst.incl fails at 4 and
                // lst.excl already at 1.
                if (among != (test == kLstIncl)) return false;
            }
            return true;
        }
        case kIsUnbound: return t && t->isVariable();
        case kIsAtom: return t && t->isAtom();
        case kIsBinary: return t && t->isBinary();
        case kIsSymbol: return t && t->isSymbol();
        case kIsString: return t && t->isString();
        case kIsNumber: return t && t->isNumber();
        case kIsGuid: return t && t->isGuid();
        case kIsList: return t && t->isList();
        case kIsRange: return t && t->isRange();
        case kIsFrame: return t && t->isFrame();
        case kIsFunc: return t && t->isFunc();
        case kIsEven: return parity(t, true);
        case kIsOdd: return parity(t, false);
        default: return false;
    }
}

}  // namespace

bool DUVFUnifyConstraintWithTerm(DUVTTermSources* substrate, DUVBTerm* constraint, DUVBTerm* term,
                                 DUVCVariables* table) {
    DUVTToolboxDepth depth;
    if (!depth.ok()) return false;
    // No constraint, or one that is still a variable, restricts nothing. An empty list accepts
    // too, since the loop finds no item to fail.
    if (!constraint || constraint->isVariable()) return true;
    DUVCList* items = constraint->asList();
    if (!items) return false;
    for (uint64_t i = 0, n = items->count(); i < n; i++) {
        DUVBTerm* item = items->fetchAtIndex(i);
        const char* name = nullptr;
        DUVCFunc* func = nullptr;
        DUVBTerm* argument = nullptr;
        if (item && item->isFunc()) {
            func = static_cast<DUVCFunc*>(item);
            name = func->label()->chars();
            // Substitution lets an argument be a variable bound earlier: gt(:x) with :x bound to 5
            // compares the term with 5. A functor without terms leaves the argument null, which
            // the is.* tests do not need.
            if (func->terms()->count() > 0 &&
                !DUVFSubstituteTerm(substrate, func->terms()->head(), table, &argument)) {
                return false;
            }
        } else if (item && item->isSymbol()) {
            name = static_cast<DUVCSymbol*>(item)->chars();
        } else if (item && item->isRange()) {
            DUVCNumber* number = numberOf(term);
            if (!number || !DUVFUnifyRangeWithNumber(substrate, static_cast<DUVCRange*>(item), number, table)) {
                return false;
            }
            // A range has no name, and findTest must not be given a null one, so the lookup is
            // skipped.
            continue;
        } else {
            BUXFConsoleRefuse("Variable constraint can only contains functor!");
            return false;
        }
        int test = findTest(name);
        if (test < 0) {
            BUXFConsoleRefuse("Unknown functor in variable constraint (%s)!", name);
            return false;
        }
        // The cast is valid because findTest returns an index below kTestCount or the -1 handled
        // above.
        if (!itemAccepts(substrate, static_cast<Test>(test), name, func, argument, term, table)) return false;
    }
    return true;
}

// A constraint is itself an ordinary term, so general term substitution rewrites it, items and
// arguments together; no test is run here.
bool DUVFSubstituteConstraint(DUVTTermSources* substrate, DUVBTerm* constraint, DUVCVariables* table,
                              DUVBTerm** out) {
    return DUVFSubstituteTerm(substrate, constraint, table, out);
}
