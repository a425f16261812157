/*
 * Answers predicates about lists: building, measuring, searching, indexing, reversing, permuting,
 * replacing and merging. An entry point has its argument count checked, computes a value and then,
 * if the term in the answer's place is a variable, appends a solution with the value there;
 * otherwise it appends a check that says whether the given term unifies with it. The enumerating
 * forms append one answer for each possibility and may append none for an empty list. Results are
 * put into new lists or reuse an input list as it is, and the elements of an input list are not
 * overwritten.
 */
#include "reasoning/primitives/lists.h"

#include <vector>

#include "bux/list.h"
#include "bux/log.h"
#include "reasoning/primitives/structures_support.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/arithmetic.h"
#include "reasoning/unify/substitute.h"

namespace {

// No upper limit on the number of terms, for the forms that take any number of parts.
constexpr uint64_t kUnbounded = UINT64_MAX;

// May give null, so callers test the result before putting it into an answer.
DUVCNumber* countTerm(uint64_t count) { return DUVCNumber::numberWithUint(count); }

// The make and cat forms: the list of every term but the last, then solve or check the last.
uint32_t makeOrCat(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, bool flatten) {
    // At least two terms are needed, so there is one part or more besides the result. For the
    // terms a, [b, c], R the built list is [a, [b, c]] without flattening and [a, b, c] with it.
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, kUnbounded);
    if (!args) return kBUXStatusMalformed;
    uint64_t last = args->count() - 1;
    DUVCList* built = DUVFCombineTermsInList(args, last, flatten);
    if (!built) return kBUXStatusNoMemory;
    DUVBTerm* r = args->fetchAtIndex(last);
    if (r->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, last, built);
    if (r->isList()) return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, built, r));
    // A result term that is neither a variable nor a list can never equal the built list, which is
    // a false answer and not a malformed call.
    return DUVFPrimitiveAppendCheck(results, predicate, false);
}

// The head, tail, rest and init forms over the value taken from the list (nothing when the list
// has none, which answers false).
template <class Take>
uint32_t takePart(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, Take take) {
    // The first term must be a list, and a variable there is malformed: these forms take a list
    // apart but do not build one from its part.
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCList* list = args->fetchAtIndex(0)->asList();
    if (!list) return kBUXStatusMalformed;
    DUVBTerm* y = args->fetchAtIndex(1);
    DUVBTerm* value = take(list);
    if (!value) return DUVFPrimitiveAppendCheck(results, predicate, false);
    if (y->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, 1, value);
    return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, value, y));
}

// Whether `r` unifies with `u` as lists: the same count, then the elements in order in one
// binding table that is dropped afterwards (so nothing of `r` is bound). 2 in *status when the
// table cannot be made.
bool listsUnifyInOneTable(DUVCSubstrate* substrate, DUVCList* r, DUVCList* u, uint32_t* status) {
    *status = kBUXStatusOK;
    // Comparing the counts first settles unequal lengths without making a table. Sharing one table
    // makes repeated variables agree: [X, X] does not unify with [a, b], because X is already
    // bound to a when b is reached.
    if (r->count() != u->count()) return false;
    DUVTPrimitiveTable table;
    if (!table.ok()) {
        *status = kBUXStatusNoMemory;
        return false;
    }
    return DUVFUnifyLists(DUVFPrimitiveSources(substrate), r, u, table.get());
}

// Answers with the list made for the term `r` at that position: the solution when `r` is a
// variable, else whether `r` unifies with it as lists (false when `r` is no list).
uint32_t solveOrCheckList(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results,
                          uint64_t position, DUVBTerm* r, DUVCList* made) {
    if (r->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, position, made);
    DUVCList* given = r->asList();
    if (!given) return DUVFPrimitiveAppendCheck(results, predicate, false);
    // Left unset here because listsUnifyInOneTable writes it before anything else. It has to be
    // tested before the result, since a table that could not be made also returns false.
    uint32_t status;
    bool holds = listsUnifyInOneTable(substrate, given, made, &status);
    if (status != kBUXStatusOK) return status;
    return DUVFPrimitiveAppendCheck(results, predicate, holds);
}

// Appends the check answer with the deque's own append status (lst.incl, lst.excl).
uint32_t appendCheckPassingStatus(BUXCObjectDeque* results, DUVCPredicate* predicate, bool holds) {
    DUVCStatement* answer =
        DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), predicate->terms(), holds ? 1.0f : 0.0f);
    if (!answer) return kBUXStatusNoMemory;
    return results->append(answer);
}

// Whether some element of the list unifies with the term, each try in a fresh table.
bool someElementUnifies(DUVCSubstrate* substrate, DUVTPrimitiveTable& table, DUVCList* list, DUVBTerm* term) {
    // A fresh table for each try keeps bindings made by a failed element from spoiling the next
    // one. The search stops at the first match.
    for (uint64_t i = 0, n = list->count(); i < n; i++) {
        if (table.unifyAfresh(substrate, list->fetchAtIndex(i), term)) return true;
    }
    return false;
}

// lst.incl (`included`: every element of the final subset unifies with an element of the list)
// and lst.excl (none does). An empty subset, and for lst.incl an empty list, answer false.
uint32_t subsetCheck(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, bool included) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCList* list = args->fetchAtIndex(0)->asList();
    DUVCList* subset = args->fetchAtIndex(1)->asList();
    // The subset must be final, while the list that is searched may hold variables.
    if (!list || !subset || !subset->isFinal()) return kBUXStatusMalformed;
    uint64_t n = list->count(), m = subset->count();
    // Excluding from an empty list is not caught here: it runs the loop, finds no match for any
    // element and answers true.
    if (m == 0 || (included && n == 0)) return appendCheckPassingStatus(results, predicate, false);
    DUVTPrimitiveTable table;
    if (!table.ok()) return kBUXStatusNoMemory;
    bool holds = true;
    for (uint64_t k = 0; k < m && holds; k++) {
        // One comparison serves both forms, as a match is wanted when including and unwanted when
        // excluding. For the list [a, b] and the subset [a, c], including fails at c, and
        // excluding fails at a without looking at c.
        holds = someElementUnifies(substrate, table, list, subset->fetchAtIndex(k)) == included;
    }
    return appendCheckPassingStatus(results, predicate, holds);
}

// The number of arrangements of n terms when it is at most `limit`, else limit + 1.
uint64_t arrangementsUpTo(uint64_t n, uint64_t limit) {
    // The limit is divided instead of the total multiplied, so the product cannot overflow. With n
    // 5 and limit 100 the total grows to 24, then 24 exceeds 100 / 5 = 20 and the result is 101.
    // The limit has to stay below UINT64_MAX, or limit + 1 would wrap to 0 and look like a small
    // count.
    uint64_t total = 1;
    for (uint64_t k = 2; k <= n; k++) {
        if (total > limit / k) return limit + 1;
        total *= k;
    }
    return total;
}

}  // namespace

// Builds a new list from the first count terms, with a count beyond the list's end cut down to it.
// A null result means a null list, no memory or nesting that is too deep, and makeOrCat reports
// them all as no memory.
DUVCList* DUVFCombineTermsInList(DUVCList* list, uint64_t count, bool flatten) {
    if (!list) return nullptr;
    if (count > list->count()) count = list->count();
    if (!flatten) {
        DUVCList* made = DUVCList::listWithCapacity(count);
        if (!made) return nullptr;
        for (uint64_t i = 0; i < count; i++) made->terms()->store_atIndex(list->fetchAtIndex(i), i);
        // Wrapping the terms adds a level of nesting, so the finished list has to pass the depth
        // limit before it is handed out.
        return DUVFPrimitiveWithinDepth(made);
    }
    // A first pass sizes the result and a second fills it by index, so both must sort the terms
    // into the same three cases. The second pass writes a split list as its head's elements plus
    // one slot for the tail, and split->count() has to agree with that.
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* term = list->fetchAtIndex(i);
        if (DUVCList* inner = term->asList()) total += inner->count();
        else if (DUVCSplitList* split = term->asSplitList()) total += split->count();
        else total += 1;
    }
    DUVCList* made = DUVCList::listWithCapacity(total);
    if (!made) return nullptr;
    BUXCObjectTuple* slots = made->terms();
    uint64_t at = 0;
    // Only one level is opened: a, [b, [c]] becomes [a, b, [c]]. A split list with the head [p, q]
    // and the tail T adds p, q and T, with the tail kept as a single term.
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* term = list->fetchAtIndex(i);
        if (DUVCList* inner = term->asList()) {
            for (uint64_t k = 0, n = inner->count(); k < n; k++) slots->store_atIndex(inner->fetchAtIndex(k), at++);
        } else if (DUVCSplitList* split = term->asSplitList()) {
            DUVCList* head = split->head();
            for (uint64_t k = 0, n = head->count(); k < n; k++) slots->store_atIndex(head->fetchAtIndex(k), at++);
            slots->store_atIndex(split->tail(), at++);
        } else {
            slots->store_atIndex(term, at++);
        }
    }
    return DUVFPrimitiveWithinDepth(made);
}

// Appends every arrangement of the terms from depth on, swapping them in place, so a call at depth
// 0 gives them all. For a, b, c the order is abc, acb, bac, bca, cba, cab. Positions are permuted
// and not values, so two equal terms give two equal arrangements.
uint32_t DUVFPermute(DUVBTerm** terms, uint64_t count, uint64_t depth, BUXCObjectArray* results, uint64_t limit) {
    if (!results || (count && !terms)) return kBUXStatusMissingArgument;
    if (depth > count) depth = count;
    uint64_t held = results->count();
    // Testing held against limit first keeps limit - held from wrapping. The whole number of
    // arrangements is checked before any is appended: with limit 10 and 3 free terms, 4 held
    // results leave room for exactly 6, while 5 held results are refused with nothing added.
    if (held > limit || arrangementsUpTo(count - depth, limit - held) > limit - held) return kBUXStatusTooMany;
    // No term is left to choose. With a count of 0 this is reached at once and gives one empty
    // arrangement.
    if (depth == count) {
        DUVCList* arrangement = DUVCList::listWithTerms_length(terms, count);
        if (!arrangement) return kBUXStatusNoMemory;
        return results->append(arrangement) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNoMemory;
    }
    for (uint64_t p = depth; p < count; p++) {
        std::swap(terms[depth], terms[p]);
        uint32_t status = DUVFPermute(terms, count, depth + 1, results, limit);
        // The swap is undone before the status is looked at, so the caller gets its array back in
        // the original order even after a failure.
        std::swap(terms[depth], terms[p]);
        if (status != kBUXStatusOK) return status;
    }
    return kBUXStatusOK;
}

uint32_t DUVFPrimitiveListMake(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return makeOrCat(substrate, predicate, results, false);
}

uint32_t DUVFPrimitiveListCat(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    return makeOrCat(substrate, predicate, results, true);
}

// Works in two directions. A list as the first term has its length solved or checked, and a third
// term is then ignored; a variable as the first term is solved with a new list, for which the
// second term must be a number.
uint32_t DUVFPrimitiveListLength(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 3);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* l = args->fetchAtIndex(0);
    DUVBTerm* n = args->fetchAtIndex(1);
    if (DUVCList* list = l->asList()) {
        if (n->isVariable()) {
            DUVCNumber* count = countTerm(list->count());
            return count ? DUVFPrimitiveAppendSolution(results, predicate, 1, count) : kBUXStatusNoMemory;
        }
        DUVCNumber* given = n->asNumber();
        if (!given) return kBUXStatusMalformed;
        return DUVFPrimitiveAppendCheck(results, predicate, given->uint() == list->count());
    }
    if (!l->isVariable()) return kBUXStatusMalformed;
    DUVCNumber* given = n->asNumber();
    if (!given) return kBUXStatusMalformed;
    // A list of the given length: every slot the fill term, or each its own wildcard.
    uint64_t length = given->uint();
    // Refused before anything is allocated, since the length comes straight from a term. The limit
    // is the one that also bounds the number of answers.
    if (length > kDUVPrimitiveMaxAnswers) return kBUXStatusNoMemory;
    DUVBTerm* fill = args->count() == 3 ? args->fetchAtIndex(2) : nullptr;
    DUVCList* made = DUVCList::listWithCapacity(length);
    if (!made) return kBUXStatusNoMemory;
    for (uint64_t i = 0; i < length; i++) {
        // One fill term is shared by all the slots: length 3 with the fill 0 gives [0, 0, 0], and
        // a variable used as fill is the same variable in every slot. Separate wildcards let each
        // slot take a different value.
        DUVBTerm* slot = fill ? fill : DUVCVariable::variableAsWildcard();
        if (!slot) return kBUXStatusNoMemory;
        made->terms()->store_atIndex(slot, i);
    }
    // The fill term may itself be deeply nested, so even a short list can exceed the depth limit.
    if (!DUVFPrimitiveWithinDepth(made)) return kBUXStatusNoMemory;
    return DUVFPrimitiveAppendSolution(results, predicate, 0, made);
}

// A variable as the first term is answered once for each element, in order, and an empty list then
// gives no answer at all with an OK status. Any other term is answered once for each position it
// unifies with, and gets a single false answer only when there is none.
uint32_t DUVFPrimitiveListMember(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* x = args->fetchAtIndex(0);
    DUVCList* list = args->fetchAtIndex(1)->asList();
    if (!list) return kBUXStatusMalformed;
    uint64_t n = list->count();
    if (x->isVariable()) {
        // Room for all the answers is made first, so a lack of memory shows before the first one
        // is appended.
        if (results->reserve(n) != kBUXStatusOK) return kBUXStatusNoMemory;
        for (uint64_t i = 0; i < n; i++) {
            uint32_t status = DUVFPrimitiveAppendTerms(results, predicate, {list->fetchAtIndex(i), list});
            if (status != kBUXStatusOK) return status;
        }
        return kBUXStatusOK;
    }
    DUVTPrimitiveTable table;
    if (!table.ok()) return kBUXStatusNoMemory;
    bool found = false;
    for (uint64_t i = 0; i < n; i++) {
        if (!table.unifyAfresh(substrate, list->fetchAtIndex(i), x)) continue;
        DUVBTerm* bound = nullptr;
        // Uses the bindings just made for element i, so it must run before the next unifyAfresh
        // clears them. They are written into the term and the result stands in for the element:
        // for a in [Z, b] the answer holds a and [a, b].
        if (!DUVFSubstituteTerm(DUVFPrimitiveSources(substrate), x, table.get(), &bound) || !bound) {
            return kBUXStatusNoMemory;
        }
        DUVCList* copy = DUVFPrimitiveListReplacing(list, i, bound);
        if (!copy) return kBUXStatusNoMemory;
        uint32_t status = DUVFPrimitiveAppendTerms(results, predicate, {bound, copy});
        if (status != kBUXStatusOK) return status;
        found = true;
    }
    return found ? kBUXStatusOK : DUVFPrimitiveAppendCheck(results, predicate, false);
}

// The opposite of finding a member, so an empty list answers true. Being a plain check, it reports
// no bindings.
uint32_t DUVFPrimitiveListExcept(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* x = args->fetchAtIndex(0);
    DUVCList* list = args->fetchAtIndex(1)->asList();
    if (!list) return kBUXStatusMalformed;
    DUVTPrimitiveTable table;
    if (!table.ok()) return kBUXStatusNoMemory;
    return DUVFPrimitiveAppendCheck(results, predicate, !someElementUnifies(substrate, table, list, x));
}

uint32_t DUVFPrimitiveListRemove(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* x = args->fetchAtIndex(0);
    DUVCList* list = args->fetchAtIndex(1)->asList();
    DUVBTerm* r = args->fetchAtIndex(2);
    if (!list) return kBUXStatusMalformed;
    DUVTPrimitiveTable table;
    if (!table.ok()) return kBUXStatusNoMemory;
    uint64_t n = list->count();
    // The matches are recorded first because the kept list needs its exact size before it can be
    // filled, and so each element is unified only once.
    std::vector<bool> removed;
    uint64_t gone = 0;
    removed.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; i++) {
        bool match = table.unifyAfresh(substrate, list->fetchAtIndex(i), x);
        removed.push_back(match);
        if (match) gone++;
    }
    // Nothing matched, so the original list itself serves as the result and no copy is made. The
    // third term given by the caller is not compared here.
    if (gone == 0) return DUVFPrimitiveAppendTerms(results, predicate, {x, list, list});
    DUVCList* kept = DUVCList::listWithCapacity(n - gone);
    if (!kept) return kBUXStatusNoMemory;
    // The second index moves only when an element is kept, which closes the gaps. Removing a from
    // [a, b, a] marks the first and last elements, makes gone 2 and fills the single slot with b.
    for (uint64_t i = 0, at = 0; i < n; i++) {
        if (!removed[static_cast<size_t>(i)]) kept->terms()->store_atIndex(list->fetchAtIndex(i), at++);
    }
    bool holds = table.unifyAfresh(substrate, r, kept);
    // The answer carries the list that was computed and not the caller's third term, even when the
    // two do not unify. Removing a from [a, b, a] with [c] as the given result answers 0.0 with
    // [b] in third place. The null ends the argument list.
    DUVCList* answer = DUVCList::listWithTerms(x, list, kept, nullptr);
    if (!answer) return kBUXStatusNoMemory;
    return DUVFPrimitiveAppendAnswer(results, predicate, answer, holds ? 1.0f : 0.0f);
}

uint32_t DUVFPrimitiveListHead(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return takePart(substrate, predicate, results, [](DUVCList* list) { return list->head(); });
}

uint32_t DUVFPrimitiveListTail(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return takePart(substrate, predicate, results, [](DUVCList* list) { return list->tail(); });
}

uint32_t DUVFPrimitiveListRest(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    // The count is tested first so that an empty list answers false, whatever rest() would give
    // for it.
    return takePart(substrate, predicate, results,
                    [](DUVCList* list) -> DUVBTerm* { return list->count() ? list->rest() : nullptr; });
}

uint32_t DUVFPrimitiveListInit(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return takePart(substrate, predicate, results, [](DUVCList* list) -> DUVBTerm* { return list->heads(); });
}

uint32_t DUVFPrimitiveListEmpty(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 1, 1);
    if (!args) return kBUXStatusMalformed;
    DUVCList* list = args->fetchAtIndex(0)->asList();
    // A term that is not a list, a variable included, answers false here where the other list
    // forms call it malformed.
    return DUVFPrimitiveAppendCheck(results, predicate, list && list->count() == 0);
}

// The index and the item may each be given or open. A given index looks up one position, an open
// index with an open item lists every pair, and an open index with a given item searches for it.
uint32_t DUVFPrimitiveListItem(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    DUVCList* list = args->fetchAtIndex(0)->asList();
    DUVBTerm* i = args->fetchAtIndex(1);
    DUVBTerm* x = args->fetchAtIndex(2);
    if (!list || !(i->isAtom() || i->isVariable())) return kBUXStatusMalformed;
    uint64_t n = list->count();
    if (DUVCNumber* index = i->asNumber()) {
        uint64_t at = index->uint();
        // Positions count from 0: in [a, b, c] index 1 is b, and index 3 is past the end, which
        // answers false and is not an error.
        if (at >= n) return DUVFPrimitiveAppendCheck(results, predicate, false);
        if (x->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, 2, list->fetchAtIndex(at));
        return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, list->fetchAtIndex(at), x));
    }
    // Numbers were dealt with above, so this atom is some other kind, such as a symbol, and can
    // name no position.
    if (i->isAtom()) return DUVFPrimitiveAppendCheck(results, predicate, false);
    // One answer for each position, so an empty list gives none, with an OK status.
    if (x->isVariable()) {
        for (uint64_t k = 0; k < n; k++) {
            DUVCNumber* position = countTerm(k);
            if (!position) return kBUXStatusNoMemory;
            uint32_t status = DUVFPrimitiveAppendTerms(results, predicate, {list, position, list->fetchAtIndex(k)});
            if (status != kBUXStatusOK) return status;
        }
        return kBUXStatusOK;
    }
    // Stops at the first position that matches, so an item that occurs twice is reported once,
    // with its lowest index. The answer repeats the item as the caller gave it.
    for (uint64_t k = 0; k < n; k++) {
        if (!DUVFPrimitiveMatches(substrate, list->fetchAtIndex(k), x)) continue;
        DUVCNumber* position = countTerm(k);
        if (!position) return kBUXStatusNoMemory;
        return DUVFPrimitiveAppendTerms(results, predicate, {list, position, x});
    }
    return DUVFPrimitiveAppendCheck(results, predicate, false);
}

// Either side can be solved from the other, and two lists are checked against each other. Two
// variables, or a term that is neither a list nor a variable, are malformed.
uint32_t DUVFPrimitiveListFlip(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* l = args->fetchAtIndex(0);
    DUVBTerm* r = args->fetchAtIndex(1);
    DUVCList* left = l->asList();
    DUVCList* right = r->asList();
    if (left && right) {
        uint64_t n = left->count();
        // Equal counts must be settled before the loop, because n - 1 - i indexes the right list
        // by the left one's length. For three elements, position 0 is compared with 2, 1 with 1
        // and 2 with 0.
        bool holds = n == right->count();
        for (uint64_t i = 0; i < n && holds; i++) {
            holds = DUVFPrimitiveMatches(substrate, left->fetchAtIndex(i), right->fetchAtIndex(n - 1 - i));
        }
        return DUVFPrimitiveAppendCheck(results, predicate, holds);
    }
    if (left && r->isVariable()) {
        DUVCList* flipped = left->flip();
        return flipped ? DUVFPrimitiveAppendSolution(results, predicate, 1, flipped) : kBUXStatusNoMemory;
    }
    if (right && l->isVariable()) {
        DUVCList* flipped = right->flip();
        return flipped ? DUVFPrimitiveAppendSolution(results, predicate, 0, flipped) : kBUXStatusNoMemory;
    }
    return kBUXStatusMalformed;
}

// True when no two elements match. Each pair is tried once, so 4 elements need at most 6
// comparisons, and the first match ends both loops. A list with no element or only one is
// distinct.
uint32_t DUVFPrimitiveListDiff(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 1, 1);
    if (!args) return kBUXStatusMalformed;
    DUVCList* list = args->fetchAtIndex(0)->asList();
    if (!list) return kBUXStatusMalformed;
    uint64_t n = list->count();
    bool distinct = true;
    for (uint64_t i = 0; i < n && distinct; i++) {
        for (uint64_t k = i + 1; k < n && distinct; k++) {
            if (DUVFPrimitiveMatches(substrate, list->fetchAtIndex(i), list->fetchAtIndex(k))) distinct = false;
        }
    }
    return DUVFPrimitiveAppendCheck(results, predicate, distinct);
}

// Gives every arrangement of n values, where n is the count of the second term; its elements are
// not looked at here. The values are the elements of a list of the same length or are spread over
// a range, and each answer pairs the first term as given with one arrangement.
uint32_t DUVFPrimitiveListSpan(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                               uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* s = args->fetchAtIndex(0);
    DUVCList* list = args->fetchAtIndex(1)->asList();
    if (!list) return kBUXStatusMalformed;
    uint64_t n = list->count();
    std::vector<DUVBTerm*> values;
    if (DUVCList* given = s->asList()) {
        if (given->count() != n) {
            BUXFLog("list.span - 1st and 2nd terms must have the same number of elements");
            return kDUVPrimitiveLengthsDiffer;
        }
        // Checked before the values are collected. As the number of arrangements grows
        // factorially, this also keeps n small.
        if (arrangementsUpTo(n, kDUVPrimitiveMaxAnswers) > kDUVPrimitiveMaxAnswers) return kBUXStatusTooMany;
        for (uint64_t i = 0; i < n; i++) values.push_back(given->fetchAtIndex(i));
    } else if (DUVCRange* range = s->asRange()) {
        DUVCNumber* min = range->min()->asNumber();
        DUVCNumber* max = range->max()->asNumber();
        if (!min || !max) return kBUXStatusMalformed;
        // Has to come before the loop below, which would otherwise run as long as the second
        // term's count allows.
        if (arrangementsUpTo(n, kDUVPrimitiveMaxAnswers) > kDUVPrimitiveMaxAnswers) return kBUXStatusTooMany;
        // n values spread over the range: the minimum, steps of (max - min + 1) / n, the maximum.
        if (n > 0) {
            // For the range 1 to 10 and n 5 the step is (10 - 1 + 1) / 5 = 2, so the values are 1,
            // 3, 5, 7 and then the maximum 10. For 1 to 3 and n 3 the step is 1, which gives 1, 2,
            // 3.
            DUVCNumber* step =
                DUVCNumber::numberWithReal((max->real() - min->real() + 1.0) / static_cast<double>(n));
            if (!step) return kBUXStatusNoMemory;
            DUVCNumber* value = min;
            values.push_back(min);
            for (uint64_t i = 1; i + 1 < n; i++) {
                value = DUVFArithmeticAdd(value, step);
                if (!value) return kBUXStatusNoMemory;
                values.push_back(value);
            }
            // The maximum is appended as given and not reached by adding steps, so rounding cannot
            // miss it. With n 1 only the minimum is used.
            if (n >= 2) values.push_back(max);
        }
    } else {
        return kBUXStatusMalformed;
    }
    BUXCObjectArray* permutations = BUXCObjectArray::arrayWithCapacity(32);
    if (!permutations) return kBUXStatusNoMemory;
    // With no values data() may be null, which DUVFPermute accepts for a count of 0. It then
    // yields one empty arrangement, so an empty second term still gets one answer.
    uint32_t status = DUVFPermute(values.data(), values.size(), 0, permutations, kDUVPrimitiveMaxAnswers);
    if (status != kBUXStatusOK) return status;
    for (uint64_t i = 0, count = permutations->count(); i < count; i++) {
        status = DUVFPrimitiveAppendTerms(results, predicate, {s, static_cast<DUVBTerm*>(permutations->fetchAtIndex(i))});
        if (status != kBUXStatusOK) return status;
    }
    return kBUXStatusOK;
}

// Puts a term in place of the element at an index and answers with the changed list. The term must
// not be a variable; an index past the end or a result that is neither a variable nor a list
// answers false before any list is built.
uint32_t DUVFPrimitiveListSwap(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 4, 4);
    if (!args) return kBUXStatusMalformed;
    DUVCList* list = args->fetchAtIndex(0)->asList();
    DUVCNumber* index = args->fetchAtIndex(1)->asNumber();
    DUVBTerm* x = args->fetchAtIndex(2);
    DUVBTerm* r = args->fetchAtIndex(3);
    if (!list || !index || x->isVariable()) return kBUXStatusMalformed;
    // The index is taken as a 32-bit unsigned value.
    uint64_t at = static_cast<uint32_t>(index->uint());
    if (at >= list->count() || !(r->isVariable() || r->isList())) return DUVFPrimitiveAppendCheck(results, predicate, false);
    // A new list is made and the given one stays as it was: replacing index 1 of [a, b, c] by x
    // gives [a, x, c].
    DUVCList* swapped = DUVFPrimitiveListReplacing(list, at, x);
    if (!swapped) return kBUXStatusNoMemory;
    return solveOrCheckList(substrate, predicate, results, 3, r, swapped);
}

uint32_t DUVFPrimitiveListIncl(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return subsetCheck(substrate, predicate, results, true);
}

uint32_t DUVFPrimitiveListExcl(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return subsetCheck(substrate, predicate, results, false);
}

// Merges two lists by taking elements from each in turn and dropping repeats. The result is solved
// for or checked as a whole list, so the order of the merged elements matters when the third term
// is given.
uint32_t DUVFPrimitiveListJoin(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    DUVCList* first = args->fetchAtIndex(0)->asList();
    DUVCList* second = args->fetchAtIndex(1)->asList();
    DUVBTerm* r = args->fetchAtIndex(2);
    if (!first || !second) return kBUXStatusMalformed;
    uint64_t n1 = first->count(), n2 = second->count();
    DUVCList* joined = nullptr;
    // When one list is empty the other is used as it stands, without dropping repeats: [] with [a,
    // a] gives [a, a], whereas [b] with [a, a] gives [b, a].
    if (n1 == 0) {
        joined = second;
    } else if (n2 == 0) {
        joined = first;
    } else {
        // Interleaved, each element kept unless an element kept before it matches it.
        BUXCObjectList* kept = BUXCObjectList::listWithCapacity(n1 + n2);
        if (!kept) return kBUXStatusNoMemory;
        std::vector<DUVBTerm*> seen;
        // Returns true for a dropped repeat as well as for a kept term; false means only that the
        // append failed, which is why the callers turn it into a memory error.
        auto keep = [&](DUVBTerm* term) -> bool {
            for (DUVBTerm* earlier : seen) {
                if (DUVFPrimitiveMatches(substrate, earlier, term)) return true;
            }
            seen.push_back(term);
            return kept->append(term) == kBUXStatusOK;
        };
        // Runs to the longer length, and the shorter list simply stops contributing. For [a, b, c]
        // and [d, a] it keeps a and d, then b while the second a is dropped, then c, which gives
        // [a, d, b, c].
        for (uint64_t i = 0, n = n1 > n2 ? n1 : n2; i < n; i++) {
            if (i < n1 && !keep(first->fetchAtIndex(i))) return kBUXStatusNoMemory;
            if (i < n2 && !keep(second->fetchAtIndex(i))) return kBUXStatusNoMemory;
        }
        joined = DUVCList::listFromList(kept);
        if (!joined) return kBUXStatusNoMemory;
    }
    return solveOrCheckList(substrate, predicate, results, 2, r, joined);
}
