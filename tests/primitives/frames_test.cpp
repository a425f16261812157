/*
 * Checks the frame primitives with tables of goals. A row holds the goal's text, the status the
 * primitive must return and the printed answers, which are the goal's terms after solving,
 * followed by "@1" for success or "@0" for failure. A row that is refused has no answers, and a
 * successful call may also have none, as when an empty frame is enumerated. Store is also called
 * once outside its table, because the table looks at the answer and not at the goal that was
 * passed in.
 */
#include <gtest/gtest.h>

#include "reasoning/primitives/frames.h"
#include "structures_fixture.h"

using structures::call;
using structures::runCases;

namespace {

// A goal that was understood but does not hold still returns kOK and says so in its answer with
// "@0". kBad is for a goal whose terms have the wrong shape, such as a missing term or a label
// that is not a symbol.
constexpr uint32_t kOK = 0, kBad = 12;

// The last term is the result and the terms before it are slot specs. A spec is a pair [label,
// value] or a list of specs, which may nest: [[a, 1], [[b, 2], [c, 3]]] gives {a = 1, b = 2, c =
// 3}.
TEST(Frames, MakeFromSlotSpecs) {
    // A bound result is checked one way only: the slots made must be in it, but it may hold more,
    // so {a = 1, z = 9} passes for [a, 1]. A result that is not a frame, like 5, fails with "@0",
    // while a bad spec makes the whole goal malformed.
    runCases(DUVFPrimitiveFrameMake, {
        {"frm.make([a, 1], [b, 2], :f)", kOK, {"[[a, 1], [b, 2], {a = 1, b = 2}] @1"}},
        {"frm.make([[a, 1], [b, 2]], :f)", kOK, {"[[[a, 1], [b, 2]], {a = 1, b = 2}] @1"}},
        {"frm.make([[a, 1], [[b, 2], [c, 3]]], :f)", kOK, {"[[[a, 1], [[b, 2], [c, 3]]], {a = 1, b = 2, c = 3}] @1"}},
        // A label stored twice keeps its first place and its last value.
        {"frm.make([a, 1], [b, 2], [a, 3], :f)", kOK, {"[[a, 1], [b, 2], [a, 3], {a = 3, b = 2}] @1"}},
        {"frm.make([a, 1, ignored], :f)", kOK, {"[[a, 1, ignored], {a = 1}] @1"}},
        {"frm.make([a, :v], :f)", kOK, {"[[a, :v], {a = :v}] @1"}},
        {"frm.make([a, 1], {a = 1, z = 9})", kOK, {"[[a, 1], {a = 1, z = 9}] @1"}},
        {"frm.make([a, 1], {a = 2})", kOK, {"[[a, 1], {a = 2}] @0"}},
        {"frm.make([a, 1], 5)", kOK, {"[[a, 1], 5] @0"}},
        {"frm.make([1, 2], :f)", kBad, {}},
        {"frm.make([a], :f)", kBad, {}},
        {"frm.make([], :f)", kBad, {}},
        {"frm.make(a, :f)", kBad, {}},
        {"frm.make([[a, 1], b], :f)", kBad, {}},
        {"frm.make(:f)", kBad, {}},
    });
}

TEST(Frames, LengthEmptyAndLabel) {
    // The fraction of a given length does not count: 1.7 matches a frame of one slot, and the
    // answer keeps 1.700000 as it was given. A negative length is a plain failure, but a symbol is
    // malformed.
    runCases(DUVFPrimitiveFrameLength, {
        {"frm.length({}, :n)", kOK, {"[{}, 0] @1"}},
        {"frm.length({a = 1, b = 2}, :n)", kOK, {"[{a = 1, b = 2}, 2] @1"}},
        {"frm.length({a = 1}, 1.7)", kOK, {"[{a = 1}, 1.700000] @1"}},
        {"frm.length({a = 1}, -1)", kOK, {"[{a = 1}, -1] @0"}},
        {"frm.length({a = 1}, x)", kBad, {}},
        {"frm.length([a], :n)", kBad, {}},
    });
    // An unbound variable is malformed here and not a failure, since there is no frame to test.
    runCases(DUVFPrimitiveFrameEmpty, {
        {"frm.empty({})", kOK, {"[{}] @1"}},
        {"frm.empty({a = 1})", kOK, {"[{a = 1}] @0"}},
        {"frm.empty(:f)", kBad, {}},
    });
    // With a variable there is one answer for each slot, in slot order. The empty frame gives a
    // single "@0" answer with the variable still unbound, unlike frm.fetch below, which gives no
    // answer at all when it enumerates {}.
    runCases(DUVFPrimitiveFrameLabel, {
        {"frm.label({a = 1, b = 2}, :l)", kOK, {"[{a = 1, b = 2}, a] @1", "[{a = 1, b = 2}, b] @1"}},
        {"frm.label({}, :l)", kOK, {"[{}, :l] @0"}},
        {"frm.label({a = 1}, b)", kOK, {"[{a = 1}, b] @0"}},
        {"frm.label({a = 1}, a)", kOK, {"[{a = 1}, a] @1"}},
        {"frm.label({a = 1}, \"a\")", kBad, {}},
    });
}

TEST(Frames, FetchReadsDefaultsEnumeratesAndBuilds) {
    // The default stands in for a missing slot and is then matched with the value term: for b with
    // default 0, the value 0 passes, while the value 1 fails and the answer shows 0 in its place.
    // An unbound default supplies nothing. A variable label enumerates the slots, filtered by the
    // value if that is bound. A variable frame is built as {a = 1}, which needs both label and
    // value.
    runCases(DUVFPrimitiveFrameFetch, {
        {"frm.fetch({a = 1}, a, :v)", kOK, {"[{a = 1}, a, 1] @1"}},
        {"frm.fetch({a = 1}, a, :v, 0)", kOK, {"[{a = 1}, a, 1, 0] @1"}},
        {"frm.fetch({a = 1}, b, :v)", kOK, {"[{a = 1}, b, :v] @0"}},
        {"frm.fetch({a = 1}, b, :v, 0)", kOK, {"[{a = 1}, b, 0, 0] @1"}},
        {"frm.fetch({a = 1}, b, :v, :d)", kOK, {"[{a = 1}, b, :v, :d] @0"}},
        {"frm.fetch({a = 1}, b, 0, 0)", kOK, {"[{a = 1}, b, 0, 0] @1"}},
        {"frm.fetch({a = 1}, b, 1, 0)", kOK, {"[{a = 1}, b, 0, 0] @0"}},
        {"frm.fetch({a = 1}, b, 1)", kOK, {"[{a = 1}, b, 1] @0"}},
        {"frm.fetch({a = 1}, a, 1)", kOK, {"[{a = 1}, a, 1] @1"}},
        {"frm.fetch({a = 1}, a, 2)", kOK, {"[{a = 1}, a, 2] @0"}},
        {"frm.fetch({a = 1, b = 2}, :l, :v)", kOK, {"[{a = 1, b = 2}, a, 1] @1", "[{a = 1, b = 2}, b, 2] @1"}},
        {"frm.fetch({a = 1, b = 1, c = 2}, :l, 1)", kOK,
         {"[{a = 1, b = 1, c = 2}, a, 1] @1", "[{a = 1, b = 1, c = 2}, b, 1] @1"}},
        {"frm.fetch({}, :l, :v)", kOK, {}},
        {"frm.fetch(:f, a, 1)", kOK, {"[{a = 1}, a, 1] @1"}},
        {"frm.fetch(:f, a, :v)", kBad, {}},
        {"frm.fetch(:f, :l, 1)", kBad, {}},
        {"frm.fetch({a = 1}, 1, :v)", kBad, {}},
        {"frm.fetch([a], a, :v)", kBad, {}},
        {"frm.fetch({a = 1}, a)", kBad, {}},
    });
}

TEST(Frames, StoreAnswersAChangedCopy) {
    // The check of a bound result looks at the stored slot: {b = 2} passes after storing b in {a =
    // 1} although a is missing, and {b = 3} fails. Unlike frm.make, a result that is neither a
    // variable nor a frame is malformed.
    runCases(DUVFPrimitiveFrameStore, {
        {"frm.store({a = 1, b = 2}, a, 5, :g)", kOK, {"[{a = 1, b = 2}, a, 5, {a = 5, b = 2}] @1"}},
        {"frm.store({a = 1}, b, 2, :g)", kOK, {"[{a = 1}, b, 2, {a = 1, b = 2}] @1"}},
        {"frm.store({a = 1}, b, 2, {b = 2})", kOK, {"[{a = 1}, b, 2, {b = 2}] @1"}},
        {"frm.store({a = 1}, b, 2, {b = 3})", kOK, {"[{a = 1}, b, 2, {b = 3}] @0"}},
        {"frm.store({a = 1}, b, :v, :g)", kBad, {}},
        {"frm.store({a = 1}, \"b\", 2, :g)", kBad, {}},
        {"frm.store({a = 1}, b, 2, 3)", kBad, {}},
    });
    // The received frame itself is never changed.
    DUVCPredicate* predicate = structures::predicateOf("frm.store({a = 1, b = 2}, a, 5, :g)");
    // The goal is kept in a variable and the primitive is called directly, so that the goal's
    // first term can be looked at after the call. The two null arguments show that store needs
    // neither of them.
    BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
    uint8_t flags = 0;
    ASSERT_EQ(DUVFPrimitiveFrameStore(nullptr, nullptr, predicate, results, &flags), kOK);
    // A store made in place would print {a = 5, b = 2} here.
    EXPECT_EQ(structures::show(predicate->terms()->head()), "{a = 1, b = 2}");
}

TEST(Frames, LabelsValuesAndPairs) {
    // A given list must hold every label of the frame, in any order, and may hold more: [b, a, c]
    // passes for {a = 1, b = 2}, but [a] fails because b is missing. The string "a" does not count
    // as the symbol a.
    runCases(DUVFPrimitiveFrameLabels, {
        {"frm.labels({a = 1, b = 2}, :l)", kOK, {"[{a = 1, b = 2}, [a, b]] @1"}},
        {"frm.labels({a = 1, b = 2}, [b, a, c])", kOK, {"[{a = 1, b = 2}, [b, a, c]] @1"}},
        {"frm.labels({a = 1, b = 2}, [a])", kOK, {"[{a = 1, b = 2}, [a]] @0"}},
        {"frm.labels({a = 1}, [\"a\"])", kOK, {"[{a = 1}, [\"a\"]] @0"}},
        {"frm.labels({}, [])", kOK, {"[{}, []] @1"}},
        {"frm.labels({}, x)", kBad, {}},
    });
    // Values follow the same rule of membership, so [2, 1] passes and [2] fails for want of 1.
    runCases(DUVFPrimitiveFrameValues, {
        {"frm.values({a = 1, b = 2}, :l)", kOK, {"[{a = 1, b = 2}, [1, 2]] @1"}},
        {"frm.values({a = 1, b = 2}, [2, 1])", kOK, {"[{a = 1, b = 2}, [2, 1]] @1"}},
        {"frm.values({a = 1, b = 2}, [2])", kOK, {"[{a = 1, b = 2}, [2]] @0"}},
    });
    // A pair must match in full: [a, 1, 0] does not stand for the slot a = 1, although frm.make
    // would accept it as a spec and ignore the third element.
    runCases(DUVFPrimitiveFrameSlots, {
        {"frm.pairs({a = 1, b = 2}, :l)", kOK, {"[{a = 1, b = 2}, [[a, 1], [b, 2]]] @1"}},
        {"frm.pairs({a = 1}, [[a, 1]])", kOK, {"[{a = 1}, [[a, 1]]] @1"}},
        {"frm.pairs({a = 1}, [[a, 1, 0]])", kOK, {"[{a = 1}, [[a, 1, 0]]] @0"}},
        {"frm.pairs({a = 1}, [[b, 1]])", kOK, {"[{a = 1}, [[b, 1]]] @0"}},
    });
}

TEST(Frames, CatMergesChecksAndSolves) {
    // A label found in both frames gets a list of both values, left one first, so {a = 1} and {a =
    // 2} give {a = [1, 2]}. A bound result must have exactly the merged slots, in any order. With
    // one operand unknown, the call works backwards: {a = [1, 2]} less {a = 1} leaves {a = 2},
    // while [1, 2, 3] cannot be split into one value per side. Two unknown operands are malformed.
    runCases(DUVFPrimitiveFrameCat, {
        {"frm.cat({a = 1}, {b = 2}, :c)", kOK, {"[{a = 1}, {b = 2}, {a = 1, b = 2}] @1"}},
        {"frm.cat({a = 1}, {a = 2}, :c)", kOK, {"[{a = 1}, {a = 2}, {a = [1, 2]}] @1"}},
        {"frm.cat({a = 1, b = 2}, {b = 3, c = 4}, :c)", kOK,
         {"[{a = 1, b = 2}, {b = 3, c = 4}, {a = 1, b = [2, 3], c = 4}] @1"}},
        {"frm.cat({a = 1}, {b = 2}, {b = 2, a = 1})", kOK, {"[{a = 1}, {b = 2}, {b = 2, a = 1}] @1"}},
        {"frm.cat({a = 1}, {a = 2}, {a = [1, 2]})", kOK, {"[{a = 1}, {a = 2}, {a = [1, 2]}] @1"}},
        {"frm.cat({a = 1}, {}, {a = 2})", kOK, {"[{a = 1}, {}, {a = 2}] @0"}},
        {"frm.cat({a = 1}, {b = 2}, {a = 1, b = 2, c = 3})", kOK, {"[{a = 1}, {b = 2}, {a = 1, b = 2, c = 3}] @0"}},
        {"frm.cat({a = 1}, {b = 2}, {a = 1})", kOK, {"[{a = 1}, {b = 2}, {a = 1}] @0"}},
        {"frm.cat({a = 1}, :b, {a = 1, c = 3})", kOK, {"[{a = 1}, {c = 3}, {a = 1, c = 3}] @1"}},
        {"frm.cat({a = 1}, :b, {a = [1, 2]})", kOK, {"[{a = 1}, {a = 2}, {a = [1, 2]}] @1"}},
        {"frm.cat({a = 1}, :b, {a = 2})", kOK, {"[{a = 1}, :b, {a = 2}] @0"}},
        {"frm.cat({a = 1}, :b, {a = [1, 2, 3]})", kOK, {"[{a = 1}, :b, {a = [1, 2, 3]}] @0"}},
        {"frm.cat({a = 1, b = 2}, :b, {a = 1})", kOK, {"[{a = 1, b = 2}, :b, {a = 1}] @0"}},
        {"frm.cat(:a, {b = 2}, {a = 1, b = 2})", kOK, {"[{a = 1}, {b = 2}, {a = 1, b = 2}] @1"}},
        {"frm.cat(:a, {b = 2}, {b = [1, 2]})", kOK, {"[{b = 1}, {b = 2}, {b = [1, 2]}] @1"}},
        {"frm.cat(:a, {b = 2}, {b = [1, 3]})", kOK, {"[:a, {b = 2}, {b = [1, 3]}] @0"}},
        {"frm.cat(:a, {a = 1, b = 2}, {a = 1})", kBad, {}},
        {"frm.cat(:a, :b, {a = 1})", kBad, {}},
        {"frm.cat({a = 1}, {b = 2}, 3)", kBad, {}},
    });
}

TEST(Frames, SubTakesListedSlots) {
    // The new frame follows the order of the list and not of the source, so [c, a, x, 7] gives {c
    // = 3, a = 1}. Entries that name no slot are skipped. The check runs the other way round from
    // frm.make: the given frame may hold less than was selected, as {a = 1} does for [b, a], but
    // nothing beyond it.
    runCases(DUVFPrimitiveFrameSub, {
        {"frm.sub({a = 1, b = 2, c = 3}, [c, a, x, 7], :s)", kOK, {"[{a = 1, b = 2, c = 3}, [c, a, x, 7], {c = 3, a = 1}] @1"}},
        {"frm.sub({a = 1, b = 2}, [b, a], {a = 1})", kOK, {"[{a = 1, b = 2}, [b, a], {a = 1}] @1"}},
        {"frm.sub({a = 1}, [a], {a = 2})", kOK, {"[{a = 1}, [a], {a = 2}] @0"}},
        {"frm.sub({a = 1}, [b], {b = 1})", kOK, {"[{a = 1}, [b], {b = 1}] @0"}},
        {"frm.sub({a = 1}, [], {})", kOK, {"[{a = 1}, [], {}] @1"}},
        {"frm.sub({a = 1}, [], {a = 1})", kOK, {"[{a = 1}, [], {a = 1}] @0"}},
        {"frm.sub({a = 1}, a, :s)", kBad, {}},
        {"frm.sub({a = 1}, [a], 1)", kBad, {}},
    });
}

}  // namespace
