/*
 * Rebuilds terms with their variables, constants and volatiles replaced, sharing whatever did not
 * change. The public functions lead to DUVFSubstituteTermInto, which picks a helper by the kind of
 * term; the helpers call back into it for their parts, so the recursion follows the nesting of the
 * term. Results travel as held references, and only the outermost one reaches the release pool.
 * Helpers detect change by comparing pointers, which is why an untouched part has to come back as
 * the same object. A false from a part makes the whole substitution fail.
 */
#include "reasoning/unify/substitute.h"

#include <cstdlib>

#include "bux/string.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/constraints.h"
#include "reasoning/unify/substitute_parts.h"
#include "reasoning/unify/toolbox_depth.h"
#include "reasoning/unify/unify.h"

namespace {

using TermRef = BUXTRef<DUVBTerm>;

// Terms being gathered for a new list: each slot holds a reference of its own. Short runs stay
// on the stack.
class TermBuffer {
public:
    // Up to 8 terms use the inline array; a ninth moves the whole buffer to the heap. A failed
    // allocation sets the capacity to 0, which makes ok() answer false, so callers must ask it
    // before appending.
    explicit TermBuffer(uint64_t capacity) : iCapacity(capacity) {
        if (capacity > kInline) {
            size_t bytes = static_cast<size_t>(capacity) * sizeof(DUVBTerm*);
            // Dividing back catches a product that wrapped. With a 32-bit size_t and 4-byte
            // pointers, a capacity of 1073741825 gives 4 bytes, and 4 / 4 is 1, not the capacity.
            iItems = bytes / sizeof(DUVBTerm*) == capacity ? static_cast<DUVBTerm**>(std::malloc(bytes)) : nullptr;
            if (!iItems) iCapacity = 0;
        }
    }
    ~TermBuffer() {
        // Only references still counted are released; after handedOver() the count is 0 and just
        // the storage goes.
        for (uint64_t i = 0; i < iCount; i++) iItems[i]->release();
        if (iItems != iInline) std::free(iItems);
    }
    TermBuffer(const TermBuffer&) = delete;
    TermBuffer& operator=(const TermBuffer&) = delete;

    // False when the buffer could not be made as large as asked.
    bool ok(uint64_t wanted) const { return iCapacity >= wanted; }
    // Neither append checks the capacity: the caller sizes the buffer for all its terms
    // beforehand. This one takes over the reference it is given, while appendRetained adds a new
    // one.
    void append(TermRef term) { iItems[iCount++] = term.detach(); }
    void appendRetained(DUVBTerm* term) { term->retain(); iItems[iCount++] = term; }
    DUVBTerm* const* items() const { return iItems; }
    uint64_t count() const { return iCount; }
    // The references went to whoever took the items.
    void handedOver() { iCount = 0; }

private:
    static constexpr uint64_t kInline = 8;
    DUVBTerm* iInline[kInline];
    DUVBTerm** iItems = iInline;
    uint64_t iCapacity;
    uint64_t iCount = 0;
};

// A new list of the gathered terms, which takes the buffer's references (nothing when it cannot
// be made, or would nest too deep).
TermRef newList(TermBuffer& buffer) {
    DUVCList* list = DUVCList::alloc();
    if (list) list = list->initTakingTerms_length(buffer.items(), buffer.count());
    // The count is cleared only once the list exists, so after a failure the buffer still releases
    // its terms.
    if (list) buffer.handedOver();
    return TermRef::adopt(list);
}

template <class T>
TermRef adoptTerm(T* term) { return TermRef::adopt(term); }

bool substituteVariable(DUVTTermSources* sources, DUVCVariable* v, DUVCVariables* table, TermRef& out);

// Appends the substitutions of a list's elements; `changed` tells whether any differs from the
// element it came from.
bool substituteElements(DUVTTermSources* sources, DUVCList* list, DUVCVariables* table, TermBuffer& buffer,
                        bool* changed) {
    for (uint64_t i = 0, n = list->count(); i < n; i++) {
        DUVBTerm* element = list->fetchAtIndex(i);
        // A final element is its own substitution.
        if (element && element->isFinal()) {
            // This shortcut skips the call that would count a nesting level, so it asks for that
            // level here. Final and other elements then meet the depth limit at the same point.
            if (!DUVTToolboxDepth::roomForOne()) return false;
            buffer.appendRetained(element);
            continue;
        }
        TermRef result;
        if (element && element->ttid() == kDUVTtidVariable) {
            // A variable, the usual element of a goal, goes straight to its case, nested as deep as
            // a substitution of its own would be.
            DUVTToolboxDepth depth;
            if (!depth.ok() || !substituteVariable(sources, static_cast<DUVCVariable*>(element), table, result))
                return false;
        } else if (!DUVFSubstituteTermInto(sources, element, table, result)) {
            // A null element ends here too, because DUVFSubstituteTermInto refuses it.
            return false;
        }
        // Identity is what counts: an equal but newly made term still marks the list as changed.
        if (result.get() != element) *changed = true;
        buffer.append(std::move(result));
    }
    return true;
}

// Tries four cases in order: a bound variable gives its substituted value, one without a table
// stays itself, a pinned one keeps its pinning, and an unpinned one is replaced by a variable tied
// to the table.
bool substituteVariable(DUVTTermSources* sources, DUVCVariable* v, DUVCVariables* table, TermRef& out) {
    DUVBTerm* constraint = v->constraint();
    if (DUVBTerm* bound = DUVFFetchVariableValue(v, table)) {
        TermRef value;
        // A final value needs no further work, only room for the level it would have used.
        // Otherwise the full call makes the depth check itself.
        if (bound->isFinal() && DUVTToolboxDepth::roomForOne())
            value = TermRef::retain(bound);
        else if (!DUVFSubstituteTermInto(sources, bound, table, value))
            return false;
        // The constraint is tested against the substituted value, so constants and bound variables
        // inside it are already resolved. A rejection fails the whole substitution, and bindings
        // made by the test may remain in the table.
        if (constraint && !DUVFUnifyConstraintWithTerm(sources, constraint, value.get(), table)) return false;
        out = std::move(value);
        return true;
    }
    if (!table) {
        out = TermRef::retain(v);
        return true;
    }
    // An already pinned variable must not be pinned again to this table, or it would change
    // identity. Only a constraint that is not final calls for a new object: a variable pinned to 5
    // with gt(:Y), where Y is bound to 3, becomes one still pinned to 5 with gt(3).
    if (v->pinning()) {
        if (!constraint || constraint->isFinal()) {
            out = TermRef::retain(v);
            return true;
        }
        TermRef c;
        if (!DUVFSubstituteTermInto(sources, constraint, table, c)) return false;
        DUVCVariable* fresh = DUVCVariable::alloc();
        out = adoptTerm(fresh ? fresh->initWithLabel_andConstraint_andPinning(v->label(), c.get(), v->pinning()) : nullptr);
        return out.get() != nullptr;
    }
    // Only a plain named variable can use the table's own variable for its label. A constraint has
    // to travel with the variable, and a wildcard has no shared label to look up, so both are
    // built below, as is a plain one when the table gives nothing.
    if (!constraint && !v->isWildcard()) {
        if (DUVCVariable* kept = table->freshVariableForLabel(v->label())) {
            out = TermRef::retain(kept);
            return true;
        }
    }
    DUVCVariable* fresh = DUVCVariable::alloc();
    if (!fresh) return false;
    if (constraint) {
        TermRef c;
        if (!DUVFSubstituteTermInto(sources, constraint, table, c)) {
            // No TermRef owns the new variable yet, so this exit has to release it by hand.
            fresh->release();
            return false;
        }
        // A wildcard is made without pinning; a named variable takes the table's, which keeps it
        // apart from a variable of the same label in another table.
        out = adoptTerm(v->isWildcard() ? fresh->initAsWildcardWithConstraint(c.get())
                                        : fresh->initWithLabel_andConstraint_andPinning(v->label(), c.get(),
                                                                                       table->pinning()));
    } else {
        out = adoptTerm(v->isWildcard() ? fresh->initAsWildcard()
                                        : fresh->initWithLabel_andPinning(v->label(), table->pinning()));
    }
    return out.get() != nullptr;
}

bool substituteList(DUVTTermSources* sources, DUVCList* list, DUVCVariables* table, TermRef& out) {
    TermBuffer buffer(list->count());
    if (!buffer.ok(list->count())) return false;
    bool changed = false;
    if (!substituteElements(sources, list, table, buffer, &changed)) return false;
    // An empty list never sets `changed` and so comes back itself. In the unchanged case the
    // buffer's destructor drops the references it gathered.
    out = changed ? newList(buffer) : TermRef::retain(list);
    return out.get() != nullptr;
}

// The head is substituted as a list and the tail as a term of its own; what the tail turns into
// decides whether the result is a list or still a split list.
bool substituteSplitList(DUVTTermSources* sources, DUVCSplitList* split, DUVCVariables* table, TermRef& out) {
    TermRef head, tail;
    if (!substituteList(sources, split->head(), table, head)) return false;
    if (!DUVFSubstituteTermInto(sources, split->tail(), table, tail)) return false;
    // The cast holds because substituteList gives either the list it was passed or a new DUVCList.
    auto* newHead = static_cast<DUVCList*>(head.get());
    DUVBTerm* newTail = tail.get();
    if (newTail->isVariable()) {
        if (newHead == split->head() && newTail == split->tail()) {
            out = TermRef::retain(split);
            return true;
        }
        DUVCSplitList* fresh = DUVCSplitList::alloc();
        out = adoptTerm(fresh ? fresh->initWithHead_andTail(newHead, newTail) : nullptr);
        return out.get() != nullptr;
    }
    // The tail's elements (a list's, or a split list's head) follow the head's; a split list
    // tail keeps its own tail; any other term is the last element.
    DUVCList* tailElements = newTail->isList() ? static_cast<DUVCList*>(newTail)
                             : newTail->isSplitList() ? static_cast<DUVCSplitList*>(newTail)->head()
                                                      : nullptr;
    // With head [1, 2], a tail of [3, 4] makes 4 elements, and a tail of 7 makes 3: [1, 2, 7]. An
    // empty list as tail adds none, and the result is a plain list of the head's elements.
    uint64_t total = newHead->count() + (tailElements ? tailElements->count() : 1);
    TermBuffer buffer(total);
    if (!buffer.ok(total)) return false;
    // The elements are retained, not moved, because the substituted head keeps its own references
    // and may be the original list.
    for (uint64_t i = 0, n = newHead->count(); i < n; i++) buffer.appendRetained(newHead->fetchAtIndex(i));
    if (tailElements) {
        for (uint64_t i = 0, n = tailElements->count(); i < n; i++) buffer.appendRetained(tailElements->fetchAtIndex(i));
    } else {
        buffer.appendRetained(newTail);
    }
    TermRef joined = newList(buffer);
    if (!joined) return false;
    // With head [1, 2] and a tail made of head [3] and a variable, the joined list is [1, 2, 3]
    // and the variable becomes the tail of the new split list.
    if (newTail->isSplitList()) {
        DUVCSplitList* fresh = DUVCSplitList::alloc();
        out = adoptTerm(fresh ? fresh->initWithHead_andTail(static_cast<DUVCList*>(joined.get()),
                                                            static_cast<DUVCSplitList*>(newTail)->tail())
                              : nullptr);
    } else {
        out = std::move(joined);
    }
    return out.get() != nullptr;
}

bool substituteFunc(DUVTTermSources* sources, DUVCFunc* func, DUVCVariables* table, TermRef& out) {
    TermRef terms;
    // Calling substituteList directly means the argument list adds no nesting level of its own;
    // only its elements do.
    if (!substituteList(sources, func->terms(), table, terms)) return false;
    if (terms.get() == func->terms()) {
        out = TermRef::retain(func);
        return true;
    }
    DUVCFunc* fresh = DUVCFunc::alloc();
    out = adoptTerm(fresh ? fresh->initWithLabel_terms(func->label(), static_cast<DUVCList*>(terms.get())) : nullptr);
    return out.get() != nullptr;
}

bool substituteFrame(DUVTTermSources* sources, DUVCFrame* frame, DUVCVariables* table, TermRef& out) {
    uint64_t n = frame->count();
    TermBuffer values(n);
    if (!values.ok(n)) return false;
    bool changed = false;
    // All values are gathered before a frame is made, so an unchanged frame costs no new one and a
    // failing slot leaves nothing half built.
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* value = frame->fetchAtIndex(i);
        TermRef result;
        if (!DUVFSubstituteTermInto(sources, value, table, result)) return false;
        if (result.get() != value) changed = true;
        values.append(std::move(result));
    }
    if (!changed) {
        out = TermRef::retain(frame);
        return true;
    }
    DUVCFrame* fresh = DUVCFrame::alloc();
    BUXTRef<DUVCFrame> made = BUXTRef<DUVCFrame>::adopt(fresh ? fresh->initWithCapacity(n) : nullptr);
    if (!made) return false;
    // Values were gathered in slot order, so index i pairs each one with the label in the same
    // slot of the original frame. If a store fails, `made` releases the partial frame.
    for (uint64_t i = 0; i < n; i++) {
        DUVCSymbol* label = nullptr;
        frame->fetchAtIndex_label(i, &label);
        if (made->store_forLabel(values.items()[i], label) != kBUXStatusOK) return false;
    }
    out = made;
    return true;
}

bool substituteRange(DUVTTermSources* sources, DUVCRange* range, DUVCVariables* table, TermRef& out) {
    TermRef min, max;
    if (!DUVFSubstituteTermInto(sources, range->min(), table, min)) return false;
    if (!DUVFSubstituteTermInto(sources, range->max(), table, max)) return false;
    // Both bounds are checked after substitution, since a variable or constant may stand for one.
    // A range from 1 to N with N bound to 5 becomes 1 to 5; with N bound to a list it fails.
    if (!min->asNumber() || !max->asNumber()) return false;
    if (min.get() == range->min() && max.get() == range->max()) {
        out = TermRef::retain(range);
        return true;
    }
    DUVCRange* fresh = DUVCRange::alloc();
    out = adoptTerm(fresh ? fresh->initWithMin_andMax(min.get(), max.get()) : nullptr);
    return out.get() != nullptr;
}

bool substituteVolatile(DUVTTermSources* sources, DUVCVolatile* term, TermRef& out) {
    // The function runs for each occurrence, so one volatile appearing twice in a term may give
    // two different values. Unlike a constant's value, the result is not substituted further.
    out = TermRef::retain(sources ? sources->volatileValueForLabel(term->label()) : nullptr);
    return out.get() != nullptr;
}

// Hands a result to the caller: the object given comes back as it is, anything new goes to the
// current release pool.
bool handOut(bool ok, TermRef& result, DUVBTerm** out) {
    // On failure `*out` is left unwritten, so callers must look at the answer before reading it.
    if (!ok) return false;
    *out = BUXFAutorelease(result.detach());
    return true;
}

}  // namespace

// Each call takes one nesting level for as long as it runs, and a null term or a spent depth gives
// false. `out` receives a reference of its own, independent of `held`.
bool DUVFSubstituteTermInto(DUVTTermSources* sources, DUVBTerm* term, DUVCVariables* table, BUXTRef<DUVBTerm>& out) {
    DUVTToolboxDepth depth;
    if (!term || !depth.ok()) return false;
    // Keeps a constant's value alive while `term` points at it, since the source may drop its own
    // reference meanwhile.
    TermRef held;
    for (;;) {
        if (term->isFinal()) {
            out = TermRef::retain(term);
            return true;
        }
        switch (term->ttid()) {
            case kDUVTtidVariable: return substituteVariable(sources, static_cast<DUVCVariable*>(term), table, out);
            case kDUVTtidList: return substituteList(sources, static_cast<DUVCList*>(term), table, out);
            case kDUVTtidSplitList: return substituteSplitList(sources, static_cast<DUVCSplitList*>(term), table, out);
            case kDUVTtidFunc: return substituteFunc(sources, static_cast<DUVCFunc*>(term), table, out);
            case kDUVTtidFrame: return substituteFrame(sources, static_cast<DUVCFrame*>(term), table, out);
            case kDUVTtidRange: return substituteRange(sources, static_cast<DUVCRange*>(term), table, out);
            case kDUVTtidVolatile: return substituteVolatile(sources, static_cast<DUVCVolatile*>(term), out);
            case kDUVTtidConstant:
                // The constant stands for its value, which is substituted in turn.
                held = sources ? sources->constantValueForLabel(static_cast<DUVCConstant*>(term)->label()) : nullptr;
                // A constant without a value fails the substitution instead of staying in the
                // result. Chains resolve by looping at the same depth: if a stands for constant b
                // and b for 5, two turns reach 5.
                if (!held) return false;
                term = held.get();
                continue;
            case kDUVTtidEscaper:
                // The inner term is not substituted, so variables within it stay as written, and a
                // doubly escaped term keeps its inner escaper.
                out = TermRef::retain(static_cast<DUVCEscaper*>(term)->term());
                return true;
            default:
                out = TermRef::retain(term);
                return true;
        }
    }
}

bool DUVFSubstituteTerm(DUVTTermSources* substrate, DUVBTerm* term, DUVCVariables* table, DUVBTerm** out) {
    // A final term is handed back without touching its reference count or the pool, so it lives
    // only as long as the caller's own hold on it. Null passes on to be refused below.
    if (term && term->isFinal()) {
        *out = term;
        return true;
    }
    TermRef result;
    // `result` is passed by reference and the substitution finishes before handOut's body runs, so
    // the order in which the arguments are evaluated does not matter.
    return handOut(DUVFSubstituteTermInto(substrate, term, table, result), result, out);
}

bool DUVFSubstituteVariable(DUVTTermSources* substrate, DUVCVariable* variable, DUVCVariables* table,
                            DUVBTerm** out) {
    // This and the other forwarding functions go through the general entry, which gives them the
    // same shortcut for final terms, null check and depth count.
    return DUVFSubstituteTerm(substrate, variable, table, out);
}

bool DUVFSubstituteList(DUVTTermSources* substrate, DUVCList* list, DUVCVariables* table, DUVBTerm** out) {
    return DUVFSubstituteTerm(substrate, list, table, out);
}

bool DUVFSubstituteSplitList(DUVTTermSources* substrate, DUVCSplitList* list, DUVCVariables* table,
                             DUVBTerm** out) {
    return DUVFSubstituteTerm(substrate, list, table, out);
}

bool DUVFSubstituteFunc(DUVTTermSources* substrate, DUVCFunc* func, DUVCVariables* table, DUVBTerm** out) {
    return DUVFSubstituteTerm(substrate, func, table, out);
}

bool DUVFSubstituteFrame(DUVTTermSources* substrate, DUVCFrame* frame, DUVCVariables* table, DUVBTerm** out) {
    return DUVFSubstituteTerm(substrate, frame, table, out);
}

bool DUVFSubstituteRange(DUVTTermSources* substrate, DUVCRange* range, DUVCVariables* table, DUVBTerm** out) {
    return DUVFSubstituteTerm(substrate, range, table, out);
}

bool DUVFSubstituteVolatile(DUVTTermSources* substrate, DUVCVolatile* term, DUVCVariables*, DUVBTerm** out) {
    // This path bypasses the general entry, so null must be stopped here, before the label is
    // read. The table is unused because a volatile's value depends only on the source.
    if (!term) return false;
    TermRef result;
    return handOut(substituteVolatile(substrate, term, result), result, out);
}
