// Range primitives: the two enumerations (and their bounds on endless walks), combining ranges,
// bounds, membership and clamping, with the log lines of the malformed calls.
#include "primitives/values_support.h"
#include "reasoning/primitives/ranges.h"

#include <string>

namespace {

using values::Case;

TEST(RangePrimitives, UintCountsBetweenTwoBounds) {
    // Both bounds are included. A variable gives one answer for each integer, while a value gives
    // a single true or false answer. Bounds in falling order, as in 5 to 2, give no answers and no
    // failure. Truncation turns 2.9 and 4.2 into 2 and 4, so the walk starts below the written
    // minimum. A value that is no number is simply not in the range, hence 0 and not a failure
    // status.
    values::expectCases({
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5, :x)", "1 {x=2} | 1 {x=3} | 1 {x=4} | 1 {x=5}"},
        {DUVFPrimitiveRangeUint, "rng.uint(3, 3, :x)", "1 {x=3}"},
        {DUVFPrimitiveRangeUint, "rng.uint(5, 2, :x)", "none"},
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5, 5)", "1"},
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5, 2)", "1"},
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5, 6)", "0"},
        // Reals are truncated, as the bounds are.
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5, 5.7)", "1"},
        {DUVFPrimitiveRangeUint, "rng.uint(2.9, 4.2, :x)", "1 {x=2} | 1 {x=3} | 1 {x=4}"},
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5, \"3\")", "0"},
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5, [3])", "0"},
        {DUVFPrimitiveRangeUint, "rng.uint(2, 5)", "status 12"},
    });
    // Asked separately because the summary prints just the digits, which do not tell an unsigned
    // integer from another kind of number.
    prim::Outcome out = prim::call(DUVFPrimitiveRangeUint, "rng.uint(2, 5, :x)");
    for (uint64_t i = 0; i < out.count(); ++i) EXPECT_EQ(values::kindOf(out, "x", i), "uint");
}

TEST(RangePrimitives, UintEndsAtTheLargestValueAndAtTheAnswerLimit) {
    // A walk ending at the largest unsigned value stops there instead of wrapping.
    prim::Outcome top = prim::call(DUVFPrimitiveRangeUint,
                                   "rng.uint(18446744073709551614u, 18446744073709551615u, :x)");
    // A loop that increments and then compares with <= would go from the largest value back to 0
    // and never end, so the last value needs a stop of its own.
    EXPECT_EQ(prim::summary(top), "1 {x=18446744073709551614} | 1 {x=18446744073709551615}");
    // A negative bound reads as a very large unsigned value: more than a million answers are
    // refused before any is made; a million exactly are given.
    prim::Outcome many = prim::call(DUVFPrimitiveRangeUint, "rng.uint(0, -1, :x)");
    EXPECT_EQ(many.status, kBUXStatusTooMany);
    EXPECT_EQ(many.count(), 0u);
    // Both ends count: 1 to 1000001 is 1000001 values, one too many, while 2 to 1000001 is exactly
    // a million. The two calls pin the limit from either side.
    many = prim::call(DUVFPrimitiveRangeUint, "rng.uint(1, 1000001, :x)");
    EXPECT_EQ(many.status, kBUXStatusTooMany);
    EXPECT_EQ(many.count(), 0u);
    many = prim::call(DUVFPrimitiveRangeUint, "rng.uint(2, 1000001, :x)");
    EXPECT_EQ(many.status, kBUXStatusOK);
    // The deque starts with a capacity of 1 in prim::call, so this also makes it grow to a million
    // answers.
    EXPECT_EQ(many.count(), 1000000u);
}

TEST(RangePrimitives, SpanStepsThroughARange) {
    // The walk adds the step to the minimum and closes with the maximum. For <0|10> and step 3
    // that is 0, 3, 6, 9 and then 10, although 10 is no multiple of 3; for <0|9> the last step
    // already lands on 9, which is not repeated. A given value holds when it is one of these, so
    // 10 is true and 4 is false. The comparison has a small tolerance, which lets 6.00000001 pass
    // as 6.
    values::expectCases({
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, :x)", "1 {x=0} | 1 {x=3} | 1 {x=6} | 1 {x=9} | 1 {x=10}"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|9>, 3, :x)", "1 {x=0} | 1 {x=3} | 1 {x=6} | 1 {x=9}"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|1>, 0.25, :x)",
         "1 {x=0} | 1 {x=0.250000} | 1 {x=0.500000} | 1 {x=0.750000} | 1 {x=1}"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, 6)", "1"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, 10)", "1"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, 0)", "1"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, 4)", "0"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, 6.00000001)", "1"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3)", "status 12"},
    });
    // The minimum comes first even when it is not below the maximum, and the maximum last. (A
    // range of no width does not unify with itself, so these answers are read as they stand.)
    struct Listed {
        // The goal, and below it the printed term lists of its answers, joined the way summary()
        // joins its items. In <5|5> the minimum and the maximum are both given, so 5 appears
        // twice; <5|2> gives 5 and then 2, with no steps between.
        const char* text;
        const char* answers;
    } listed[] = {
        {"rng.span(<5|5>, 1, :x)", "[<5|5>, 1, 5] | [<5|5>, 1, 5]"},
        {"rng.span(<5|2>, 1, :x)", "[<5|2>, 1, 5] | [<5|2>, 1, 2]"},
    };
    for (const Listed& c : listed) {
        prim::Outcome out = prim::call(DUVFPrimitiveRangeSpan, c.text);
        std::string answers;
        // Uses terms(), which prints an answer without unifying it; bindings() would report
        // "nomatch" for these ranges.
        for (uint64_t i = 0; i < out.count(); ++i) answers += (i ? " | " : "") + out.terms(i);
        EXPECT_EQ(answers, c.answers) << c.text;
    }
}

TEST(RangePrimitives, SpanRefusesStepsThatDoNotAdvance) {
    values::LogCapture log;
    // Zero and negative steps fail whether the third term is a variable or a value. In the last
    // row the step is swallowed by rounding: doubles near 1e17 are 16 apart, so 1e17 + 1 is 1e17
    // again and the walk would stay where it is.
    values::expectCases({
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 0, :x)", "status 12"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, -1, :x)", "status 12"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, -1, 5)", "status 12"},
        // Steps below the epsilon at which numbers are equal never leave the minimum.
        {DUVFPrimitiveRangeSpan, "rng.span(<0|1>, 1e-9, :x)", "status 12"},
        {DUVFPrimitiveRangeSpan, "rng.span(<1e17|2e17>, 1, :x)", "status 12"},
    });
    // A step that advances but would give more than a million values is refused there.
    prim::Outcome out = prim::call(DUVFPrimitiveRangeSpan, "rng.span(<0|5000000>, 1, :x)");
    EXPECT_EQ(out.status, kBUXStatusTooMany);
    // The limit also covers the check of a given value: 4000000 is in the range, but lies four
    // million steps from the minimum, so the call fails where a true answer might be expected.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveRangeSpan, "rng.span(<0|5000000>, 1, 4000000)")), "status 26");
}

TEST(RangePrimitives, UnionAndIntersection) {
    // Made before the calls, so that the check at the end covers every row.
    values::LogCapture log;
    // A union runs from the smaller minimum to the larger maximum and fills any gap: <0|2> and
    // <5|9> give <0|9>. An intersection runs from the larger minimum to the smaller maximum: <0|5>
    // and <3|9> give <3|5>. The order of the two ranges makes no difference. A range as third term
    // is compared by its numbers, so <0.0|3.0> matches <0|3>. Ranges that only touch, like <0|5>
    // and <5|9>, would leave a width of zero and count as having no overlap.
    values::expectCases({
        {DUVFPrimitiveRangeUnion, "rng.union(<0|2>, <5|9>, :r)", "1 {r=<0|9>}"},
        {DUVFPrimitiveRangeUnion, "rng.union(<5|9>, <0|2>, :r)", "1 {r=<0|9>}"},
        {DUVFPrimitiveRangeUnion, "rng.union(<0|2>, <1|3>, <0|3>)", "1"},
        {DUVFPrimitiveRangeUnion, "rng.union(<0|2>, <1|3>, <0|2>)", "0"},
        {DUVFPrimitiveRangeUnion, "rng.union(<0|2>, <1|3>, <0.0|3.0>)", "1"},
        {DUVFPrimitiveRangeInter, "rng.inter(<0|5>, <3|9>, :r)", "1 {r=<3|5>}"},
        {DUVFPrimitiveRangeInter, "rng.inter(<3|9>, <0|5>, :r)", "1 {r=<3|5>}"},
        {DUVFPrimitiveRangeInter, "rng.inter(<0|9>, <3|5>, :r)", "1 {r=<3|5>}"},
        {DUVFPrimitiveRangeInter, "rng.inter(<0|5>, <3|9>, <3|5>)", "1"},
        {DUVFPrimitiveRangeInter, "rng.inter(<0|5>, <3|9>, <3|6>)", "0"},
        // A single point or no overlap: false, whatever the third term.
        {DUVFPrimitiveRangeInter, "rng.inter(<0|5>, <5|9>, :r)", "0"},
        {DUVFPrimitiveRangeInter, "rng.inter(<0|2>, <5|9>, \"a\")", "0"},
    });
    // Matters most for the last row: "a" as third term is logged as malformed when the ranges
    // overlap, but without an overlap the answer is false before that term is judged.
    EXPECT_EQ(log.count(), 0u);
}

TEST(RangePrimitives, BoundsMembershipAndClamp) {
    // Membership includes both bounds, and a variable or a string is not a member, which is a
    // false answer and no failure. Clamping to <0|10> turns 15 into 10 and -3 into 0 and leaves 7
    // alone. A third term that is given is compared with the clamped value and not with the input,
    // so 15 clamped holds for 10 and not for 15.
    values::expectCases({
        {DUVFPrimitiveRangeMin, "rng.min(<1|4>, :m)", "1 {m=1}"},
        {DUVFPrimitiveRangeMax, "rng.max(<1|4>, :m)", "1 {m=4}"},
        {DUVFPrimitiveRangeMax, "rng.max(<1|4>, 4)", "1"},
        {DUVFPrimitiveRangeMax, "rng.max(<1|4>, 4.0)", "1"},
        {DUVFPrimitiveRangeMin, "rng.min(<1|4>, 4)", "0"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, 1)", "1"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, 4)", "1"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, 2.5)", "1"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, 4.5)", "0"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, 0)", "0"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, :x)", "0"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, \"2\")", "0"},
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, 15, :c)", "1 {c=10}"},
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, -3, :c)", "1 {c=0}"},
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, 7, :c)", "1 {c=7}"},
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, 10, :c)", "1 {c=10}"},
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, 15, 10)", "1"},
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, 15, 15)", "0"},
        // What is not a number cannot be clamped: false.
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, \"a\", :c)", "0"},
        {DUVFPrimitiveRangeClamp, "rng.clamp([0, 10], 5, :c)", "status 12"},
        {DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, 5)", "status 12"},
        {DUVFPrimitiveRangeMin, "rng.min(<1|4>)", "status 12"},
        {DUVFPrimitiveRangeInc, "rng.inc(<1|4>, 1, 2)", "status 12"},
    });
    // The clamped value is the bound's own term, not a copy.
    prim::Outcome out = prim::call(DUVFPrimitiveRangeClamp, "rng.clamp(<0|10>, 15, :c)");
    // Taken from the goal that the Outcome keeps, since the check below compares pointers: an
    // equal number in another object would fail it.
    DUVCRange* range = out.predicate->terms()->fetchAtIndex(0)->asRange();
    EXPECT_EQ(out.answer()->terms()->fetchAtIndex(2), range->max());
}

TEST(RangePrimitives, MalformedTermsAreLogged) {
    struct Logged {
        // Each row breaks one term of a call. The line names the function that has to report it,
        // so a message from another primitive does not satisfy the row.
        DUVTPrimitiveFunction function;
        const char* text;
        const char* line;
    } cases[] = {
        {DUVFPrimitiveRangeUint, "rng.uint(\"a\", 5, :x)", "DUVFPrimitiveRangeUint() - 1st and 2nd terms must be numbers"},
        {DUVFPrimitiveRangeUint, "rng.uint(1, :b, :x)", "DUVFPrimitiveRangeUint() - 1st and 2nd terms must be numbers"},
        {DUVFPrimitiveRangeSpan, "rng.span([0, 10], 3, :x)",
         "DUVFPrimitiveRangeSpan() - 1st term must be a range, 2nd term must be a number"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, a, :x)",
         "DUVFPrimitiveRangeSpan() - 1st term must be a range, 2nd term must be a number"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, \"a\")",
         "DUVFPrimitiveRangeSpan() - 3rd term must be a number or an unbound variable"},
        {DUVFPrimitiveRangeUnion, "rng.union(<0|2>, 3, :r)", "DUVFPrimitiveRangeUnion() - 1st and 2nd term must be range"},
        {DUVFPrimitiveRangeUnion, "rng.union(<0|2>, <1|3>, 3)",
         "DUVFPrimitiveRangeUnion() - 3rd term must be range or a variable"},
        {DUVFPrimitiveRangeInter, "rng.inter(a, <1|3>, :r)", "DUVFPrimitiveRangeInter() - 1st and 2nd term must be range"},
        {DUVFPrimitiveRangeInter, "rng.inter(<0|5>, <3|9>, \"a\")",
         "DUVFPrimitiveRangeInter() - 3rd term must be range or a variable"},
        {DUVFPrimitiveRangeMin, "rng.min(1, :m)", "DUVFPrimitiveRangeMin() - 1st term must be a range"},
        {DUVFPrimitiveRangeMin, "rng.min(<1|4>, \"a\")", "DUVFPrimitiveRangeMin() -2nd term must be a variable or a number"},
        {DUVFPrimitiveRangeMax, "rng.max(x, :m)", "DUVFPrimitiveRangeMax() - 1st term must be a range"},
        {DUVFPrimitiveRangeMax, "rng.max(<1|4>, [4])", "DUVFPrimitiveRangeMax() -2nd term must be a variable or a number"},
        {DUVFPrimitiveRangeInc, "rng.inc(4, 4)", "DUVFPrimitiveRangeInc() - 1st term must be a range"},
        // A range whose bounds are not numbers is refused as no range.
        {DUVFPrimitiveRangeMin, "rng.min(<:a|4>, :m)", "DUVFPrimitiveRangeMin() - 1st term must be a range"},
        {DUVFPrimitiveRangeSpan, "rng.span(<0|:b>, 1, :x)",
         "DUVFPrimitiveRangeSpan() - 1st term must be a range, 2nd term must be a number"},
    };
    // The capture is made anew for each row because several rows expect the same line; with a
    // shared one, a line logged by an earlier row could hide that a later row logged nothing.
    for (const Logged& c : cases) {
        values::LogCapture log;
        // Status and line are checked separately, as a call can fail without logging; the shapes
        // below do just that.
        EXPECT_EQ(prim::summary(prim::call(c.function, c.text)), "status 12") << c.text;
        EXPECT_TRUE(log.has(c.line)) << c.text;
    }
    // The shapes refused without a line: a wrong count, no results deque, clamp's first term.
    values::LogCapture log;
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveRangeUint, "rng.uint(1, 2, :x, 4)")), "status 12");
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveRangeSpan, "rng.span(<0|10>, 3, :x)"), kBUXStatusMalformed);
    // The other range primitives log a first term that is no range; clamp refuses it silently, so
    // it belongs with the quiet cases.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveRangeClamp, "rng.clamp(1, 5, :c)")), "status 12");
    // One check for all three calls above, which share a single capture.
    EXPECT_EQ(log.count(), 0u);
}

}  // namespace
