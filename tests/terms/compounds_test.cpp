// Compound terms: construction and access of lists, split lists, functors, frames and ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bux/array.h"
#include "bux/list.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/terms.h"
#include "terms_support.h"

namespace {

// Gives null and unprintable terms a fixed text, so that comparisons fail readably instead of
// crashing.
std::string text(DUVBTerm* term) {
    if (!term) return "(nothing)";
    BUXCString* s = term->toString();
    return s ? s->chars() : "(unprintable)";
}

// Identity checks stand beside the text checks because callers may rely on getting the same object
// back when nothing has to be cut off.
TEST(ListTerm, DerivedListsShareElements) {
    DUVCList* abc = list({sym("a"), sym("b"), sym("c")});
    EXPECT_EQ(text(abc->head()), "a");
    EXPECT_EQ(text(abc->tail()), "c");
    EXPECT_EQ(text(abc->rest()), "[b, c]");
    EXPECT_EQ(text(abc->heads()), "[a, b]");
    EXPECT_EQ(text(abc->heads(2)), "[a, b]");
    EXPECT_EQ(text(abc->tails(2)), "[b, c]");
    // Asking for the full length or more answers the list itself, not a copy: 3 of 3 elements
    // here, 7 of 3 below.
    EXPECT_EQ(abc->heads(3), abc);
    EXPECT_EQ(abc->tails(7), abc);
    EXPECT_EQ(text(abc->flip()), "[c, b, a]");
    // The same pointer is expected, so a derived list refers to the original's elements and does
    // not clone them.
    EXPECT_EQ(abc->rest()->fetchAtIndex(0), abc->fetchAtIndex(1));
    EXPECT_EQ(abc->fetchAtIndex(3), nullptr);

    DUVCList* a = list({sym("a")});
    EXPECT_EQ(text(a->rest()), "[]");
    DUVCList* empty = DUVCList::list();
    // The rest of a one-element list is an empty list, but the rest of an empty list is null. A
    // loop that walks by rest() has to stop at one or the other.
    EXPECT_EQ(empty->rest(), nullptr);
    // With nothing to drop, heads() answers the empty list itself, unlike rest().
    EXPECT_EQ(empty->heads(), empty);
    EXPECT_EQ(empty->head(), nullptr);
    EXPECT_EQ(empty->tail(), nullptr);
    EXPECT_EQ(text(empty->flip()), "[]");
    // Derived lists keep the finality of what they hold.
    DUVCList* mixed = list({var("x"), sym("b")});
    // Finality follows the elements that remain: [b] has no variable and is final, while [:x] is
    // not, though both come from the same list.
    EXPECT_TRUE(mixed->rest()->isFinal());
    EXPECT_FALSE(mixed->heads()->isFinal());
}

// Short lists hold their elements in place, longer ones and lists filled through their tuple in a
// tuple: whichever way a list of given elements is built, it answers alike (count, elements,
// hash, equality, finality, depth, text, the tuple view), and so do statements over it.
TEST(ListTerm, EveryWayOfBuildingAListAnswersAlike) {
    // The lengths run from 0 to 5, with and without variables and with nested compounds, so that
    // finality, depth and hash differ between cases.
    std::vector<std::vector<DUVBTerm*>> cases = {
        {},
        {sym("k1")},
        {sym("k1"), sym("k2")},
        {var("x"), num(3)},
        {frame({{"a", num(1)}}), list({sym("a"), var("v")})},
        {sym("a"), num(2), str("s")},
        {sym("a"), num(2), str("s"), var("y"), list({})},
    };
    for (const std::vector<DUVBTerm*>& elements : cases) {
        const uint64_t n = elements.size();
        DUVCList* reference = DUVCList::listWithTerms_length(elements.data(), n);
        // For the empty case data() may be a null pointer, so a length of 0 has to be accepted
        // with it.
        ASSERT_NE(reference, nullptr);
        SCOPED_TRACE(text(reference));
        // This list gets its elements one by one through its tuple, so whatever it answers later
        // must take account of stores made after it was built.
        DUVCList* filled = DUVCList::listWithCapacity(n);
        for (uint64_t i = 0; i < n; i++) filled->terms()->store_atIndex(elements[i], i);
        BUXCObjectArray* array = BUXCObjectArray::arrayWithCapacity(n ? n : 1);
        for (DUVBTerm* term : elements) array->append(term);
        // Flipping twice restores the order, and heads(n) takes the full length. For the empty
        // case the reference itself stands in for heads(n).
        DUVCList* built[] = {
            DUVCList::listWithTerms_length(elements.data(), n),
            filled,
            DUVCList::listFromArray(array),
            reference->copy(),
            reference->deepCopy(),
            reference->flip()->flip(),
            n ? reference->heads(n) : reference,
        };
        for (DUVCList* other : built) {
            ASSERT_NE(other, nullptr);
            ASSERT_EQ(other->count(), n);
            // The comparison is by pointer, so even deepCopy() has to keep the very same element
            // objects, nested lists and frames included.
            for (uint64_t i = 0; i < n; i++) EXPECT_EQ(other->fetchAtIndex(i), elements[i]) << i;
            EXPECT_EQ(other->fetchAtIndex(n), nullptr);
            EXPECT_EQ(other->head(), n ? elements[0] : nullptr);
            EXPECT_EQ(other->tail(), n ? elements[n - 1] : nullptr);
            EXPECT_EQ(other->hashCode(), reference->hashCode());
            EXPECT_TRUE(DUVFTermEquals(other, reference));
            EXPECT_TRUE(DUVFListsAreSame(other, reference));
            EXPECT_EQ(other->isFinal(), reference->isFinal());
            EXPECT_EQ(other->depth(), reference->depth());
            EXPECT_EQ(text(other), text(reference));
            // The tuple is asked for only after the other questions, so for lists not filled
            // through it they are answered before the test has requested the tuple view.
            BUXCObjectTuple* tuple = other->terms();
            ASSERT_NE(tuple, nullptr);
            // A second request must give the same tuple; otherwise a store made through one view
            // would be missing from the other.
            EXPECT_EQ(other->terms(), tuple);
            EXPECT_EQ(tuple->capacity(), n);
            for (uint64_t i = 0; i < n; i++) EXPECT_EQ(tuple->fetchAtIndex(i), elements[i]) << i;
            // The two statements have different values, 1.0 and 0.5, on purpose: hash and sameness
            // of fact depend on label and terms alone.
            DUVCStatement* a = DUVCStatement::statementWithLabel_terms_andValue(BUX_STR("p"), other, 1.0f);
            DUVCStatement* b = DUVCStatement::statementWithLabel_terms_andValue(BUX_STR("p"), reference, 0.5f);
            EXPECT_EQ(a->hashCode(), b->hashCode());
            EXPECT_TRUE(a->isSameFactAs(b));
            EXPECT_EQ(text(DUVCFunc::funcWithLabel_terms(sym("f"), other)),
                      text(DUVCFunc::funcWithLabel_terms(sym("f"), reference)));
        }
        // A list one element longer differs.
        std::vector<DUVBTerm*> more = elements;
        more.push_back(sym("extra"));
        DUVCList* extra = DUVCList::listWithTerms_length(more.data(), more.size());
        EXPECT_FALSE(DUVFTermEquals(extra, reference));
        // Cutting the longer list back to n elements has to restore both hash and equality. With n
        // = 0, the one-element list is cut to the empty one.
        EXPECT_EQ(extra->heads(n)->hashCode(), reference->hashCode());
        EXPECT_TRUE(DUVFTermEquals(extra->heads(n), reference));
    }
}

TEST(ListTerm, ConstructionChecksEveryElement) {
    // The closing null ends the arguments and is not an element.
    EXPECT_EQ(text(DUVCList::listWithTerms(sym("a"), num(2), nullptr)), "[a, 2]");
    // A non-term object among the arguments, or a missing element, fails the list.
    EXPECT_EQ(DUVCList::listWithTerms(sym("a"), reinterpret_cast<DUVBTerm*>(BUX_STR("x")), nullptr), nullptr);
    // With an explicit length the null is a missing element and not an end mark, so the whole list
    // is refused rather than shortened to [a].
    DUVBTerm* withHole[2] = {sym("a"), nullptr};
    EXPECT_EQ(DUVCList::listWithTerms_length(withHole, 2), nullptr);

    BUXCObjectList* objects = BUXCObjectList::list();
    objects->append(sym("a"));
    objects->append(num(1));
    EXPECT_EQ(text(DUVCList::listFromList(objects)), "[a, 1]");
    // The same container that worked a moment ago now fails as a whole: one foreign object is
    // enough, and the valid elements before it are not returned as a partial list.
    objects->append(BUX_STR("not a term"));
    EXPECT_EQ(DUVCList::listFromList(objects), nullptr);

    BUXCObjectArray* array = BUXCObjectArray::arrayWithCapacity(2);
    array->append(str("s"));
    array->append(var("v"));
    DUVCList* fromArray = DUVCList::listFromArray(array);
    EXPECT_EQ(text(fromArray), "[\"s\", :v]");
    EXPECT_FALSE(fromArray->isFinal());
    // BUXCNumber is a plain number object and not a term, unlike the DUVCNumber made by num().
    array->append(BUXCNumber::numberWithSint(1));
    EXPECT_EQ(DUVCList::listFromArray(array), nullptr);

    // Many arguments grow the gathering run.
    DUVBTerm* t = sym("t");
    // The same symbol is passed twenty times, which also shows that repeated elements are kept and
    // counted one by one.
    DUVCList* many = DUVCList::listWithTerms(t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, nullptr);
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->count(), 20u);
}

// A list that takes its elements holds the caller's references: as many counts as a list that
// retains them and a caller that lets its own go; none taken when it fails.
TEST(ListTerm, TakingElementsHoldsTheCallersReferences) {
    // Both a short and a longer list are tried, since elements held in place and elements held in
    // a tuple must follow the same ownership rule.
    for (uint64_t n : {2u, 12u}) {
        std::vector<DUVBTerm*> items;
        for (uint64_t i = 0; i < n; ++i) items.push_back(num(static_cast<int64_t>(i)));
        // This extra count on each item is the reference that will be handed over to the list.
        for (DUVBTerm* item : items) item->retain();
        const uint32_t before = items[0]->retainCount();
        DUVCList* taking = DUVCList::alloc()->initTakingTerms_length(items.data(), n);
        ASSERT_NE(taking, nullptr) << n;
        // An unchanged count shows that the list adopted the caller's reference; had it retained
        // the item, the count would be one higher.
        EXPECT_EQ(items[0]->retainCount(), before) << n;
        EXPECT_EQ(text(taking->fetchAtIndex(n - 1)), std::to_string(n - 1));
        taking->release();
        // Releasing the list gives up the adopted reference, so the caller must not release the
        // items again after a successful take.
        EXPECT_EQ(items[0]->retainCount(), before - 1) << n;

        // Restores the counts the first list used up, for all items but the last, which becomes
        // the missing element. With n = 2, only item 0 is retained again.
        for (uint64_t i = 0; i + 1 < n; ++i) items[i]->retain();
        items[n - 1] = nullptr;
        EXPECT_EQ(DUVCList::alloc()->initTakingTerms_length(items.data(), n), nullptr) << n;
        // After a failed take the count is still the same, so the references remain the caller's,
        // and the loop below has to release them.
        EXPECT_EQ(items[0]->retainCount(), before) << n;
        for (uint64_t i = 0; i + 1 < n; ++i) items[i]->release();
    }
}

TEST(SplitListAndFunctor, PartsAreRequiredAndCounted) {
    DUVCSplitList* s = DUVCSplitList::listWithHead_andTail(list({sym("a"), sym("b")}), var("T"));
    ASSERT_NE(s, nullptr);
    // The tail counts as one element, whatever it may later be bound to: two head elements and T
    // make 3.
    EXPECT_EQ(s->count(), 3u);
    EXPECT_EQ(DUVCSplitList::listWithHead_andTail(nullptr, var("T")), nullptr);
    // An empty head is allowed; it is the null tail that makes this fail.
    EXPECT_EQ(DUVCSplitList::listWithHead_andTail(list({}), nullptr), nullptr);

    DUVCFunc* f = func("f", {sym("a")});
    EXPECT_EQ(text(f->label()), "f");
    EXPECT_EQ(f->terms()->count(), 1u);
    EXPECT_EQ(DUVCFunc::funcWithLabel_terms(sym("f"), nullptr), nullptr);
    EXPECT_EQ(DUVCFunc::funcWithLabel_terms(nullptr, list({})), nullptr);
    // Although a deep copy is asked for, the label and the argument list are expected to be shared
    // with the original by pointer. Changing one through the copy would therefore change both.
    DUVCFunc* g = DUVCFunc::alloc()->initWithCopy_deep(f, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->label(), f->label());
    EXPECT_EQ(g->terms(), f->terms());
    EXPECT_EQ(g->hashCode(), f->hashCode());
    // Made with alloc and init, this functor is owned by the test and not autoreleased.
    g->release();
    // A functor without arguments keeps its parentheses, which sets it apart from the bare symbol
    // nil.
    EXPECT_EQ(text(func("nil", {})), "nil()");
}

TEST(FrameTerm, BuiltFromSlotsSkipsMalformedOnes) {
    // Four kinds of slot meet here: [a, 1] and [c, 2] are taken; [b] has no value, 7 is no list
    // and the label of ["d", 3] is a string and no symbol, so these are skipped; [a, 9, extra] is
    // taken with its third element ignored and changes a from 1 to 9.
    DUVCList* slots = list({list({sym("a"), num(1)}), list({sym("b")}), num(7), list({sym("c"), num(2)}),
                            list({str("d"), num(3)}), list({sym("a"), num(9), sym("extra")})});
    DUVCFrame* f = DUVCFrame::frameWithSlots(slots);
    ASSERT_NE(f, nullptr);
    // A later slot of the same label replaces the value and keeps the position.
    EXPECT_EQ(text(f), "{a = 9, c = 2}");
    EXPECT_EQ(text(f->allSlots()), "[[a, 9], [c, 2]]");
    EXPECT_EQ(text(DUVCFrame::frameWithSlots(f->allSlots())), "{a = 9, c = 2}");
    // Having no slots is not a failure: the result is an empty frame, not null.
    EXPECT_EQ(text(DUVCFrame::frameWithSlots(list({}))), "{}");
}

TEST(FrameTerm, StoresFetchesAndRemovals) {
    DUVCFrame* f = frame({{"a", num(1)}, {"b", sym("x")}});
    DUVCSymbol* c = sym("c");
    DUVCNumber* three = num(3);
    EXPECT_EQ(f->store_forLabel(three, c), kBUXStatusOK);
    // This is a new symbol object, yet it replaces the value of a, so labels match by content.
    EXPECT_EQ(f->store_forLabel(num(0), sym("a")), kBUXStatusOK);
    EXPECT_EQ(text(f), "{a = 0, b = x, c = 3}");
    // A null value is refused and does not remove the label; c keeps its 3, as the fetches below
    // show.
    EXPECT_EQ(f->store_forLabel(nullptr, c), kBUXStatusMissingArgument);

    EXPECT_EQ(f->fetchForLabel(c), three);
    EXPECT_EQ(f->fetchForString(BUX_STR("c")), three);
    EXPECT_TRUE(f->containsString(BUX_STR("b")));
    EXPECT_FALSE(f->containsString(BUX_STR("z")));
    EXPECT_TRUE(f->containsValue(three));
    // Values are matched by identity, unlike labels: an equal number in another object is not
    // found. removeValue() below follows the same rule.
    EXPECT_FALSE(f->containsValue(num(3)));
    DUVCSymbol* label = nullptr;
    EXPECT_EQ(text(f->fetchAtIndex_label(1, &label)), "x");
    EXPECT_EQ(text(label), "b");
    EXPECT_EQ(f->fetchAtIndex(3), nullptr);

    // Removals answer copies and leave the frame alone, or the frame itself when nothing goes.
    EXPECT_EQ(text(f->removeForLabel(sym("b"))), "{a = 0, c = 3}");
    // Each removal starts from the full frame again, so b, gone from the copy above, is back here.
    EXPECT_EQ(text(f->removeAtIndex(0)), "{b = x, c = 3}");
    EXPECT_EQ(text(f->removeValue(three)), "{a = 0, b = x}");
    EXPECT_EQ(f->removeAtIndex(3), f);
    EXPECT_EQ(f->removeForLabel(sym("zz")), f);
    // An equal 3 in another object matches nothing, so the frame itself comes back. A caller that
    // wants to change the result must reckon with holding the original.
    EXPECT_EQ(f->removeValue(num(3)), f);
    EXPECT_EQ(text(f), "{a = 0, b = x, c = 3}");

    EXPECT_EQ(text(f->allValues()), "[0, x, 3]");
    EXPECT_EQ(text(f->allLabels()), "[a, b, c]");
    EXPECT_TRUE(f->allLabels()->isFinal());

    // A name that is not symbol syntax is made into one.
    EXPECT_EQ(f->store_forString(num(5), BUX_STR("first name")), kBUXStatusOK);
    EXPECT_TRUE(f->containsString(BUX_STR("first_name")));
}

TEST(FrameTerm, TypedAccessByName) {
    // One label for each kind of value: words for yes and no in mixed case, a zero, a non-zero
    // number, a string and a symbol without a truth value. The string "yes" is no boolean, though
    // the symbol Yes is.
    DUVCFrame* f = frame({{"on", sym("Yes")},
                          {"off", sym("FALSE")},
                          {"n", num(0)},
                          {"u", DUVCNumber::numberWithUint(42)},
                          {"s", str("yes")},
                          {"other", sym("maybe")}});
    struct Case {
        const char* name;
        bool found;
        bool value;
    };
    const Case cases[] = {{"on", true, true},   {"off", true, false},   {"n", true, false},
                          {"u", true, true},    {"s", false, false},    {"other", false, false},
                          {"missing", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BUXCString* name = BUXCString::stringWithChars(c.name);
        // Set to true beforehand, so that a failed fetch which wrote false would be noticed.
        bool value = true;
        EXPECT_EQ(f->fetchBool_forString(&value, name), c.found);
        if (c.found) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_TRUE(value);  // untouched
        }
        // The default takes over both for a missing label and for a value that can't be read as a
        // boolean.
        EXPECT_EQ(f->boolForString_withDefault(name, true), c.found ? c.value : true);
    }
    uint64_t u = 9;
    EXPECT_TRUE(f->fetchUint_forString(&u, BUX_STR("u")));
    EXPECT_EQ(u, 42u);
    EXPECT_FALSE(f->fetchUint_forString(&u, BUX_STR("on")));
    // With no default to give, failure answers 0, which can't be told from a stored 0;
    // fetchUint_forString() can tell them apart.
    EXPECT_EQ(f->uintForString(BUX_STR("on")), 0u);
    BUXCString* s = nullptr;
    EXPECT_TRUE(f->fetchString_forString(&s, BUX_STR("s")));
    EXPECT_STREQ(s->chars(), "yes");
    EXPECT_FALSE(f->fetchString_forString(&s, BUX_STR("on")));

    EXPECT_TRUE(f->storeBool_forString(false, BUX_STR("flag")));
    // A boolean is stored as the bare word no, whereas the string stored below prints with quotes.
    EXPECT_EQ(text(f->fetchForString(BUX_STR("flag"))), "no");
    EXPECT_TRUE(f->storeString_forString(BUX_STR("v"), BUX_STR("txt")));
    EXPECT_EQ(text(f->fetchForString(BUX_STR("txt"))), "\"v\"");
}

TEST(FrameTerm, FinalityIsComputedOnceAndCached) {
    DUVCFrame* f = frame({{"a", num(1)}});
    EXPECT_TRUE(f->isFinal());
    f->store_forLabel(var("x"), sym("b"));  // too late: stores belong before the first question
    // The frame now holds the variable x but still answers that it is final. Code that builds a
    // frame must finish its stores before anything asks for finality.
    EXPECT_TRUE(f->isFinal());
}

TEST(RangeTerm, LimitsAndComparison) {
    // Built from two floats, the limits still print as whole numbers and later compare equal to
    // integer limits.
    DUVCRange* unit = DUVCRange::rangeWithValue({0.0f, 1.0f});
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(text(unit), "<0|1>");
    const DUVTLimit32 l32 = unit->limit32();
    EXPECT_EQ(l32.mReal.mMin, 0.0f);
    EXPECT_EQ(l32.mReal.mMax, 1.0f);
    // An integer and a real limit may be mixed; both are read out as reals.
    DUVCRange* wide = DUVCRange::rangeWithMin_andMax(num(-2), DUVCNumber::numberWithReal(2.5));
    const DUVTLimit64 l64 = wide->limit64();
    EXPECT_EQ(l64.mReal.mMin, -2.0);
    EXPECT_EQ(l64.mReal.mMax, 2.5);

    EXPECT_EQ(unit->compareTo(DUVCRange::rangeWithMin_andMax(num(0), num(1))), 0);
    // Unequal ranges answer 1 in both directions, so the result only tells same from different and
    // can't be used for sorting.
    EXPECT_EQ(unit->compareTo(wide), 1);
    EXPECT_EQ(wide->compareTo(unit), 1);
    // A term that is no range answers -1, apart from the 1 for a differing range.
    EXPECT_EQ(unit->compareTo(num(0)), -1);
    DUVCRange* open = DUVCRange::rangeWithMin_andMax(num(0), var("m"));
    // Limits that are variables compare by content: two separate objects named m are equal, while
    // m and n differ.
    EXPECT_EQ(open->compareTo(DUVCRange::rangeWithMin_andMax(num(0), var("m"))), 0);
    EXPECT_EQ(open->compareTo(DUVCRange::rangeWithMin_andMax(num(0), var("n"))), 1);
    EXPECT_EQ(DUVCRange::rangeWithMin_andMax(num(0), nullptr), nullptr);
}

}  // namespace
