/*
 * Answers predicates about frames, which are ordered sets of labelled slots: building, measuring,
 * looking up, storing, listing, merging and selecting. Each primitive fetches its arguments,
 * refuses shapes it cannot handle with kBUXStatusMalformed, then either computes the unbound
 * argument or checks the given one by matching. Building runs from `DUVFPrimitiveFrameMake`
 * through a build step to a recursive store step. Listing labels, values or slots shares
 * `frameAsList`, while the merge primitive chooses between `merge`, `isMerge` and `solvePart`
 * depending on which frame is unknown. Changes go into new or copied frames, so the argument
 * frames are not stored into.
 */
#include "reasoning/primitives/frames.h"

#include "bux/tuple.h"
#include "reasoning/primitives/structures_support.h"

namespace {

// Whether some element of the list is a symbol named like the label.
bool listNamesLabel(DUVCList* list, DUVCSymbol* label) {
    for (uint64_t i = 0, n = list->count(); i < n; i++) {
        DUVCSymbol* symbol = list->fetchAtIndex(i)->asSymbol();
        if (symbol && symbol->compareTo(label) == 0) return true;
    }
    return false;
}

// The shared check of frm.labels, frm.values and frm.pairs: every slot of the frame finds an
// element of the list that `fits`.
template <class Fits>
bool everySlotFinds(DUVCFrame* frame, DUVCList* list, Fits fits) {
    // The test runs from the frame to the list only: list order is irrelevant, one element may
    // serve several slots, and elements that no slot needs are not examined. A frame without slots
    // passes with any list.
    for (uint64_t i = 0, n = frame->count(); i < n; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
        bool found = false;
        // `found` is part of the loop condition, so the search for a slot ends at its first
        // fitting element.
        for (uint64_t k = 0, m = list->count(); k < m && !found; k++) found = fits(label, value, list->fetchAtIndex(k));
        if (!found) return false;
    }
    return true;
}

// The shared shape of frm.labels, frm.values and frm.pairs: an unbound L is answered with
// `whole(frame)`; a list is checked with `fits`.
template <class Whole, class Fits>
uint32_t frameAsList(DUVCPredicate* predicate, BUXCObjectDeque* results, Whole whole, Fits fits) {
    // The frame itself must be given; it is not rebuilt from the list. Arguments that are missing
    // or of the wrong count come back as null.
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCFrame* frame = args->fetchAtIndex(0)->asFrame();
    DUVBTerm* l = args->fetchAtIndex(1);
    if (!frame) return kBUXStatusMalformed;
    if (l->isVariable()) {
        DUVCList* list = whole(frame);
        return list ? DUVFPrimitiveAppendTerms(results, predicate, {frame, list}) : kBUXStatusNoMemory;
    }
    // A bound second argument that is not a list is a malformed question, while a list that fails
    // the check is answered false.
    DUVCList* list = l->asList();
    if (!list) return kBUXStatusMalformed;
    return DUVFPrimitiveAppendCheck(results, predicate, everySlotFinds(frame, list, fits));
}

// A new list [first, second] (pooled); nothing when it cannot be made.
DUVCList* pairOf(DUVBTerm* first, DUVBTerm* second) { return DUVCList::listWithTerms(first, second, nullptr); }

// The merge of two frames: a's slots in order, then b's; a label both hold keeps a's position
// and takes [a's value, b's value]. Nothing when it cannot be made.
DUVCFrame* merge(DUVCFrame* a, DUVCFrame* b) {
    // The sum of both counts is the upper bound, reached when no label is shared. Merging {x: 1,
    // y: 2} with {y: 3, z: 4} gives {x: 1, y: [2, 3], z: 4}, three slots out of a possible four.
    DUVCFrame* merged = DUVCFrame::frameWithCapacity(a->count() + b->count());
    if (!merged) return nullptr;
    for (uint64_t i = 0, n = a->count(); i < n; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = a->fetchAtIndex_label(i, &label);
        if (merged->store_forLabel(value, label) != kBUXStatusOK) return nullptr;
    }
    for (uint64_t i = 0, n = b->count(); i < n; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = b->fetchAtIndex_label(i, &label);
        // The lookup goes to `a` and not to `merged`, so the first half of a pair is a's own
        // value.
        DUVBTerm* first = a->fetchForLabel(label);
        DUVBTerm* stored = first ? pairOf(first, value) : value;
        if (!stored || merged->store_forLabel(stored, label) != kBUXStatusOK) return nullptr;
    }
    return merged;
}

// Whether c is the merge of a and b, compared slot by slot.
bool isMerge(DUVCSubstrate* substrate, DUVCFrame* a, DUVCFrame* b, DUVCFrame* c) {
    // This pass finds labels that c lacks. The loop after it visits only c's slots and would not
    // notice a label missing from c.
    for (DUVCFrame* part : {a, b}) {
        for (uint64_t i = 0, n = part->count(); i < n; i++) {
            DUVCSymbol* label = nullptr;
            part->fetchAtIndex_label(i, &label);
            if (!c->containsLabel(label)) return false;
        }
    }
    for (uint64_t i = 0, n = c->count(); i < n; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = c->fetchAtIndex_label(i, &label);
        DUVBTerm* inA = a->fetchForLabel(label);
        DUVBTerm* inB = b->fetchForLabel(label);
        if (inA && inB) {
            // A label held by both must carry a two-element list with a's value first, the form
            // `merge` writes; any other value fails.
            DUVCList* pair = value->asList();
            if (!pair || pair->count() != 2 || !DUVFPrimitiveMatches(substrate, pair->fetchAtIndex(0), inA) ||
                !DUVFPrimitiveMatches(substrate, pair->fetchAtIndex(1), inB)) {
                return false;
            }
        } else if (inA || inB) {
            if (!DUVFPrimitiveMatches(substrate, value, inA ? inA : inB)) return false;
        } else {
            // A label that neither frame holds cannot come from the merge.
            return false;
        }
    }
    return true;
}

// What c holds beyond the known frame: labels the known frame lacks keep c's value; a shared
// label's value must be [x, y] with the known side matching (the other side is taken), or a
// single value matching the known one (nothing taken). `knownFirst` says whether the known frame
// is the first of the merge. 0 with the frame in *part; 5 when c is no such merge; 2 out of memory.
uint32_t solvePart(DUVCSubstrate* substrate, DUVCFrame* known, DUVCFrame* c, bool knownFirst, DUVCFrame** part) {
    // The counts are unsigned, so callers must first make sure that c has at least as many slots
    // as the known frame; otherwise the difference would wrap to a huge capacity.
    DUVCFrame* made = DUVCFrame::frameWithCapacity(c->count() - known->count());
    if (!made) return kBUXStatusNoMemory;
    // With {x: 1, y: 2} known as the first frame and c = {x: 1, y: [2, 3], z: 4}, x matches and
    // gives nothing, y matches on 2 and gives 3, and z is taken whole: the part is {y: 3, z: 4}.
    for (uint64_t i = 0, n = c->count(); i < n; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = c->fetchAtIndex_label(i, &label);
        DUVBTerm* mine = known->fetchForLabel(label);
        DUVBTerm* taken = nullptr;
        if (!mine) {
            taken = value;
        } else if (DUVCList* pair = value->asList()) {
            if (pair->count() != 2) return kBUXStatusNotFound;
            // The known value sits at index 0 when the known frame is the first of the merge and
            // at index 1 when it is the second; the other index is what the unknown frame
            // contributed.
            if (!DUVFPrimitiveMatches(substrate, pair->fetchAtIndex(knownFirst ? 0 : 1), mine)) return kBUXStatusNotFound;
            taken = pair->fetchAtIndex(knownFirst ? 1 : 0);
        } else if (!DUVFPrimitiveMatches(substrate, value, mine)) {
            return kBUXStatusNotFound;
        }
        // `taken` is still null when a single value matched the known one; such a slot belongs to
        // the known frame alone and is left out of the part.
        if (taken && made->store_forLabel(taken, label) != kBUXStatusOK) return kBUXStatusNoMemory;
    }
    *part = made;
    return kBUXStatusOK;
}

}  // namespace

// Stores one spec, which is either [label, value] or a list of specs, told apart by whether the
// first element is a list. On failure the frame keeps what was stored before, so a caller should
// drop it.
uint32_t DUVFPrimitiveFrameMakeStore(DUVCFrame* frame, DUVBTerm* spec) {
    DUVCList* list = spec ? spec->asList() : nullptr;
    if (!list || list->count() == 0) return kBUXStatusMalformed;
    if (list->head()->isList()) {
        // Once the first element is a list, every element is treated as a spec of its own: [[a,
        // 1], [b, 2]] stores a and b, and [[a, 1], b] fails at b.
        for (uint64_t i = 0, n = list->count(); i < n; i++) {
            uint32_t status = DUVFPrimitiveFrameMakeStore(frame, list->fetchAtIndex(i));
            if (status != kBUXStatusOK) return status;
        }
        return kBUXStatusOK;
    }
    DUVCSymbol* label = list->head()->asSymbol();
    // Elements after the second are ignored, so [a, 1, 9] stores 1 under a. The value may itself
    // be a list: [b, [c, 2]] stores the list [c, 2] under b, since only the first element decides
    // the form.
    if (!label || list->count() < 2) return kBUXStatusMalformed;
    return frame->store_forLabel(list->fetchAtIndex(1), label);
}

// Builds a frame from all terms but the last and sets `*frame` only on success, so a half-filled
// frame does not reach the caller.
uint32_t DUVFPrimitiveFrameMakeBuild(BUXCObjectTuple* terms, DUVCFrame** frame) {
    // The last place belongs to the frame argument. The test for null and zero capacity keeps the
    // subtraction from wrapping; both cases give no specs and thus an empty frame.
    uint64_t specs = terms && terms->capacity() ? terms->capacity() - 1 : 0;
    DUVCFrame* made = DUVCFrame::frameWithCapacity(specs);
    if (!made) return kBUXStatusNoMemory;
    for (uint64_t i = 0; i < specs; i++) {
        DUVBTerm* spec = static_cast<DUVBTerm*>(terms->fetchAtIndex(i));
        if (!spec || !spec->isList()) return kBUXStatusMalformed;
        uint32_t status = DUVFPrimitiveFrameMakeStore(made, spec);
        if (status != kBUXStatusOK) return status;
    }
    *frame = made;
    return kBUXStatusOK;
}

uint32_t DUVFPrimitiveFrameMake(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, UINT64_MAX);
    if (!args) return kBUXStatusMalformed;
    uint64_t last = args->count() - 1;
    DUVBTerm* f = args->fetchAtIndex(last);
    // A bound last argument that is no frame is answered false before the specs are read, so
    // errors in the specs are not reported in that case.
    if (!f->isVariable() && !f->isFrame()) return DUVFPrimitiveAppendCheck(results, predicate, false);
    DUVCFrame* made = nullptr;
    uint32_t status = DUVFPrimitiveFrameMakeBuild(args->terms(), &made);
    if (status != kBUXStatusOK) return status;
    // The new frame is the answer for position `last`, the one argument that was unbound.
    if (f->isVariable()) return DUVFPrimitiveAppendSolution(results, predicate, last, made);
    return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, f, made));
}

uint32_t DUVFPrimitiveFrameLength(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                  uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCFrame* frame = args->fetchAtIndex(0)->asFrame();
    DUVBTerm* n = args->fetchAtIndex(1);
    if (!frame) return kBUXStatusMalformed;
    // An unbound length is answered with the slot count; the frame must be known in either case.
    if (n->isVariable()) {
        DUVCNumber* count = DUVCNumber::numberWithUint(frame->count());
        return count ? DUVFPrimitiveAppendTerms(results, predicate, {frame, count}) : kBUXStatusNoMemory;
    }
    DUVCNumber* given = n->asNumber();
    if (!given) return kBUXStatusMalformed;
    return DUVFPrimitiveAppendCheck(results, predicate, given->uint() == frame->count());
}

// Relates a frame, a label, a value and an optional default. A known label gives one lookup, an
// unbound label walks all slots, and an unbound frame is built from the label and value.
uint32_t DUVFPrimitiveFrameFetch(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, UINT64_MAX);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* f = args->fetchAtIndex(0);
    DUVBTerm* l = args->fetchAtIndex(1);
    DUVBTerm* v = args->fetchAtIndex(2);
    DUVBTerm* d = args->count() > 3 ? args->fetchAtIndex(3) : nullptr;
    DUVCSymbol* label = l->asSymbol();
    if (f->isVariable()) {
        // A one-slot frame built from the label and the value.
        if (!label || v->isVariable()) return kBUXStatusMalformed;
        DUVCFrame* made = DUVCFrame::frameWithCapacity(1);
        if (!made || made->store_forLabel(v, label) != kBUXStatusOK) return kBUXStatusNoMemory;
        return DUVFPrimitiveAppendTerms(results, predicate, {made, label, v});
    }
    DUVCFrame* frame = f->asFrame();
    if (!frame) return kBUXStatusMalformed;
    if (label) {
        DUVBTerm* x = frame->fetchForLabel(label);
        // An unbound default cannot stand in for a missing value, so it counts as no default.
        bool hasDefault = d && !d->isVariable();
        if (v->isVariable()) {
            if (x) {
                // The answer repeats as many terms as were asked, so a question with a default
                // gets it back as the fourth term.
                return d ? DUVFPrimitiveAppendTerms(results, predicate, {frame, label, x, d})
                         : DUVFPrimitiveAppendTerms(results, predicate, {frame, label, x});
            }
            // With the label missing, the default fills both the value and its own place: asking
            // {x: 1} for y with default 0 answers 0 for the value.
            if (hasDefault) return DUVFPrimitiveAppendTerms(results, predicate, {frame, label, d, d});
            return DUVFPrimitiveAppendCheck(results, predicate, false);
        }
        // When the label is present its value alone decides, and the default is not consulted.
        if (x) return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, x, v));
        if (!hasDefault) return DUVFPrimitiveAppendCheck(results, predicate, false);
        // The value place holds the default, not the value asked about. Asking for y = 5 with
        // default 0 yields an answer carrying 0 and 0, marked 0.0 because 5 does not match.
        DUVCList* answer = DUVCList::listWithTerms(frame, label, d, d, nullptr);
        if (!answer) return kBUXStatusNoMemory;
        return DUVFPrimitiveAppendAnswer(results, predicate, answer,
                                         DUVFPrimitiveMatches(substrate, d, v) ? 1.0f : 0.0f);
    }
    if (!l->isVariable()) return kBUXStatusMalformed;
    // Every slot in order: all of them for an unbound value, else those whose value matches.
    for (uint64_t i = 0, n = frame->count(); i < n; i++) {
        DUVCSymbol* slotLabel = nullptr;
        DUVBTerm* value = frame->fetchAtIndex_label(i, &slotLabel);
        if (!v->isVariable() && !DUVFPrimitiveMatches(substrate, value, v)) continue;
        uint32_t status =
            DUVFPrimitiveAppendTerms(results, predicate, {frame, slotLabel, v->isVariable() ? value : v});
        // A failed append ends the walk, and answers appended before it stay in `results`.
        if (status != kBUXStatusOK) return status;
    }
    return kBUXStatusOK;
}

uint32_t DUVFPrimitiveFrameStore(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 4, 4);
    if (!args) return kBUXStatusMalformed;
    DUVCFrame* frame = args->fetchAtIndex(0)->asFrame();
    DUVCSymbol* label = args->fetchAtIndex(1)->asSymbol();
    DUVBTerm* v = args->fetchAtIndex(2);
    DUVBTerm* g = args->fetchAtIndex(3);
    // Label and value must both be known; only the resulting frame may be unbound, and if bound it
    // has to be a frame.
    if (!frame || !label || v->isVariable() || !(g->isVariable() || g->isFrame())) return kBUXStatusMalformed;
    // The store goes into a copy because the answer holds both frames, the one before the change
    // and the one after it.
    DUVCFrame* changed = frame->copy();
    if (!changed || changed->store_forLabel(v, label) != kBUXStatusOK) return kBUXStatusNoMemory;
    if (g->isVariable()) return DUVFPrimitiveAppendTerms(results, predicate, {frame, label, v, changed});
    return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, g, changed));
}

uint32_t DUVFPrimitiveFrameEmpty(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                 uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 1, 1);
    if (!args) return kBUXStatusMalformed;
    DUVCFrame* frame = args->fetchAtIndex(0)->asFrame();
    // An argument that is no frame is malformed and not answered as "not empty".
    if (!frame) return kBUXStatusMalformed;
    return DUVFPrimitiveAppendCheck(results, predicate, frame->count() == 0);
}

uint32_t DUVFPrimitiveFrameLabel(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                 uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCFrame* frame = args->fetchAtIndex(0)->asFrame();
    DUVBTerm* l = args->fetchAtIndex(1);
    if (!frame) return kBUXStatusMalformed;
    if (l->isVariable()) {
        uint64_t n = frame->count();
        // Without this test an empty frame would leave the loop below with no answer at all; here
        // it gets an explicit false.
        if (n == 0) return DUVFPrimitiveAppendCheck(results, predicate, false);
        // Gives one answer per slot, in the frame's slot order.
        for (uint64_t i = 0; i < n; i++) {
            DUVCSymbol* label = nullptr;
            frame->fetchAtIndex_label(i, &label);
            uint32_t status = DUVFPrimitiveAppendTerms(results, predicate, {frame, label});
            if (status != kBUXStatusOK) return status;
        }
        return kBUXStatusOK;
    }
    DUVCSymbol* label = l->asSymbol();
    if (!label) return kBUXStatusMalformed;
    return DUVFPrimitiveAppendCheck(results, predicate, frame->containsLabel(label));
}

uint32_t DUVFPrimitiveFrameLabels(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                  uint8_t*) {
    return frameAsList(
        predicate, results, [](DUVCFrame* frame) { return frame->allLabels(); },
        [](DUVCSymbol* label, DUVBTerm*, DUVBTerm* element) {
            // Elements that are not symbols fit no label and are passed over, so they do not make
            // the list malformed.
            DUVCSymbol* symbol = element->asSymbol();
            return symbol && symbol->compareTo(label) == 0;
        });
}

uint32_t DUVFPrimitiveFrameValues(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t*) {
    return frameAsList(
        predicate, results, [](DUVCFrame* frame) { return frame->allValues(); },
        [substrate](DUVCSymbol*, DUVBTerm* value, DUVBTerm* element) {
            // Values are compared by matching, independent of position: {x: 1, y: 2} is satisfied
            // by [2, 1].
            return DUVFPrimitiveMatches(substrate, value, element);
        });
}

uint32_t DUVFPrimitiveFrameSlots(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    return frameAsList(
        predicate, results, [](DUVCFrame* frame) { return frame->allSlots(); },
        [substrate](DUVCSymbol* label, DUVBTerm* value, DUVBTerm* element) {
            // An element fits only as a two-element list of label and value, so label and value
            // must be found together in one element, not spread over the list.
            DUVCList* pair = element->asList();
            return pair && pair->count() == 2 && DUVFPrimitiveMatches(substrate, label, pair->fetchAtIndex(0)) &&
                   DUVFPrimitiveMatches(substrate, value, pair->fetchAtIndex(1));
        });
}

// The combination of known and unbound frames selects the direction: both parts known merges or
// checks, one part and the whole known solves for the other part. Anything else, such as two
// unknown frames, reaches the final malformed status.
uint32_t DUVFPrimitiveFrameCat(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    DUVBTerm* a = args->fetchAtIndex(0);
    DUVBTerm* b = args->fetchAtIndex(1);
    DUVBTerm* c = args->fetchAtIndex(2);
    DUVCFrame* fa = a->asFrame();
    DUVCFrame* fb = b->asFrame();
    DUVCFrame* fc = c->asFrame();
    if (fa && fb && c->isVariable()) {
        DUVCFrame* merged = merge(fa, fb);
        return merged ? DUVFPrimitiveAppendSolution(results, predicate, 2, merged) : kBUXStatusNoMemory;
    }
    if (fa && fb && fc) return DUVFPrimitiveAppendCheck(results, predicate, isMerge(substrate, fa, fb, fc));
    if (fa && fc && b->isVariable()) {
        // A merge has at least as many slots as either of its parts, so a smaller whole cannot
        // hold. The test also protects the unsigned subtraction in `solvePart`.
        if (fc->count() < fa->count()) return DUVFPrimitiveAppendCheck(results, predicate, false);
        DUVCFrame* part = nullptr;
        uint32_t status = solvePart(substrate, fa, fc, true, &part);
        // Not found is the verdict of `solvePart` that the whole is no such merge; it becomes a
        // false answer, while other failures are returned as status.
        if (status == kBUXStatusNotFound) return DUVFPrimitiveAppendCheck(results, predicate, false);
        if (status != kBUXStatusOK) return status;
        return DUVFPrimitiveAppendSolution(results, predicate, 1, part);
    }
    if (fb && fc && a->isVariable()) {
        // `solvePart` needs the same count guard in this direction; here it ends in a malformed
        // status instead of a false answer.
        if (fc->count() < fb->count()) return kBUXStatusMalformed;
        DUVCFrame* part = nullptr;
        // The known frame is now the second of the merge, so its values are expected at index 1 of
        // a pair and the ones at index 0 are taken.
        uint32_t status = solvePart(substrate, fb, fc, false, &part);
        if (status == kBUXStatusNotFound) return DUVFPrimitiveAppendCheck(results, predicate, false);
        if (status != kBUXStatusOK) return status;
        return DUVFPrimitiveAppendSolution(results, predicate, 0, part);
    }
    return kBUXStatusMalformed;
}

uint32_t DUVFPrimitiveFrameSub(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    DUVCFrame* frame = args->fetchAtIndex(0)->asFrame();
    DUVCList* labels = args->fetchAtIndex(1)->asList();
    DUVBTerm* s = args->fetchAtIndex(2);
    if (!frame || !labels || !(s->isVariable() || s->isFrame())) return kBUXStatusMalformed;
    // The part follows the order of the label list, not that of the frame: from {x: 1, y: 2, z: 3}
    // the labels [z, x, z, q] select {z: 3, x: 1}.
    if (s->isVariable()) {
        DUVCFrame* part = DUVCFrame::frameWithCapacity(labels->count());
        if (!part) return kBUXStatusNoMemory;
        for (uint64_t i = 0, n = labels->count(); i < n; i++) {
            DUVCSymbol* label = labels->fetchAtIndex(i)->asSymbol();
            // Skips elements that are not symbols and labels already taken, so a repeated label is
            // stored once.
            if (!label || part->containsLabel(label)) continue;
            DUVBTerm* value = frame->fetchForLabel(label);
            // A label the frame does not hold is left out without failing the selection.
            if (value && part->store_forLabel(value, label) != kBUXStatusOK) return kBUXStatusNoMemory;
        }
        return DUVFPrimitiveAppendSolution(results, predicate, 2, part);
    }
    DUVCFrame* given = s->asFrame();
    // A given part is checked from its own slots: each label must be listed and its value must
    // match the frame's. Listed labels that the part lacks are not required, so {x: 1} passes for
    // [x, y], and an empty part passes as well.
    bool holds = true;
    for (uint64_t i = 0, n = given->count(); i < n && holds; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = given->fetchAtIndex_label(i, &label);
        DUVBTerm* mine = frame->fetchForLabel(label);
        // `mine` is tested before the match, so a label absent from the frame gives false and no
        // null reaches the comparison.
        holds = listNamesLabel(labels, label) && mine && DUVFPrimitiveMatches(substrate, mine, value);
    }
    return DUVFPrimitiveAppendCheck(results, predicate, holds);
}
