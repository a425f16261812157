// Time primitives. The parts of a date are read as local time, so the cases run with the time
// zone set to UTC (and put back afterwards).
#include <cstdlib>
#include <ctime>
#include <string>

#include "bux/toolbox.h"
#include "primitives/values_support.h"
#include "reasoning/primitives/time.h"
#include "reasoning/terms/compounds.h"

namespace {

using values::Case;

class TimePrimitives : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = getenv("TZ");
        mHadZone = zone != nullptr;
        if (zone) mZone = zone;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (mHadZone) {
            setenv("TZ", mZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // now(t) with t a number built by the test.
    static prim::Outcome nowWith(double seconds) {
        DUVCPredicate* goal = DUVCPredicate::predicateWithLabel_terms(
            BUXCString::stringWithChars("now"), DUVCList::listWithTerms(DUVCNumber::numberWithReal(seconds), nullptr));
        return prim::callWith(DUVFPrimitiveNow, goal);
    }

private:
    bool mHadZone = false;
    std::string mZone;
};

TEST_F(TimePrimitives, NowGivesOrTestsTheCurrentTime) {
    double before = BUXFNowInS();
    prim::Outcome out = prim::call(DUVFPrimitiveNow, "now(:t)");
    double after = BUXFNowInS();
    ASSERT_EQ(out.status, kBUXStatusOK);
    EXPECT_EQ(values::kindOf(out, "t"), "real");
    EXPECT_GE(values::realOf(out, "t"), before);
    EXPECT_LE(values::realOf(out, "t"), after);

    // A test holds within a millisecond of the clock; a busy or emulated machine can spend longer
    // than that between building the goal and the call, so it gets a few tries.
    bool held = false;
    for (int attempt = 0; attempt < 50 && !held; attempt++) held = prim::summary(nowWith(BUXFNowInS())) == "1";
    EXPECT_TRUE(held);
    EXPECT_EQ(prim::summary(nowWith(BUXFNowInS() - 1.0)), "0");
    EXPECT_EQ(prim::summary(nowWith(BUXFNowInS() + 1.0)), "0");
    values::expectCases({
        {DUVFPrimitiveNow, "now(today)", "status 12"},
        {DUVFPrimitiveNow, "now(\"12\")", "status 12"},
        {DUVFPrimitiveNow, "now([1])", "status 12"},
        {DUVFPrimitiveNow, "now(:a, :b)", "status 12"},
        {DUVFPrimitiveNow, "now", "status 12"},
    });
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveNow, "now(:t)"), kBUXStatusMalformed);
}

TEST_F(TimePrimitives, ThenFromParts) {
    values::expectCases({
        {DUVFPrimitiveThen, "then(2024, 3, 1, :s)", "1 {s=1709251200}"},
        {DUVFPrimitiveThen, "then(2024, 3, 1, 12, :s)", "1 {s=1709294400}"},
        {DUVFPrimitiveThen, "then(2024, 3, 1, 12, 30, :s)", "1 {s=1709296200}"},
        {DUVFPrimitiveThen, "then(2024, 3, 1, 12, 30, 15, :s)", "1 {s=1709296215}"},
        {DUVFPrimitiveThen, "then(2024, 3, 1, 12, 30, 15, 250, :s)", "1 {s=1709296215.250000}"},
        // Parts are read as signed integers: reals truncated, overflowing fields normalised.
        {DUVFPrimitiveThen, "then(2024.9, 3u, 1, :s)", "1 {s=1709251200}"},
        {DUVFPrimitiveThen, "then(2024, 2, 30, :s)", "1 {s=1709251200}"},
        // Not after the epoch: false.
        {DUVFPrimitiveThen, "then(1969, 12, 31, :s)", "0"},
        {DUVFPrimitiveThen, "then(1970, 1, 1, :s)", "0"},
        // A year that does not fit the calendar's field: false, not a wrapped date.
        {DUVFPrimitiveThen, "then(99999999999, 1, 1, :s)", "0"},
        {DUVFPrimitiveThen, "then(2024, 3, :d, :s)", "status 12"},
        {DUVFPrimitiveThen, "then(2024, 3, 1, x, :s)", "status 12"},
        {DUVFPrimitiveThen, "then(2024, 3, 1, 12, 30, 15, \"250\", :s)", "status 12"},
    });
    prim::Outcome out = prim::call(DUVFPrimitiveThen, "then(2024, 3, 1, :s)");
    EXPECT_EQ(values::kindOf(out, "s"), "real");
}

TEST_F(TimePrimitives, ThenToParts) {
    values::expectCases({
        {DUVFPrimitiveThen, "then(:y, :m, :d, 1709296215.25)", "1 {y=2024, m=3, d=1}"},
        {DUVFPrimitiveThen, "then(:y, :m, :d, :h, :mi, :s, :ms, 1709296215.25)",
         "1 {y=2024, m=3, d=1, h=12, mi=30, s=15, ms=250}"},
        {DUVFPrimitiveThen, "then(:y, :m, :d, :h, 1709296215)", "1 {y=2024, m=3, d=1, h=12}"},
        // Bound parts must match; a real part matches within the epsilon.
        {DUVFPrimitiveThen, "then(:y, 3, :d, 1709296215.25)", "1 {y=2024, d=1}"},
        {DUVFPrimitiveThen, "then(2024, 3.0, 1, 1709296215.25)", "1"},
        {DUVFPrimitiveThen, "then(2023, :m, :d, 1709296215.25)", "0"},
        {DUVFPrimitiveThen, "then(:y, :m, 2, 1709296215.25)", "0"},
        {DUVFPrimitiveThen, "then(:y, march, :d, 1709296215.25)", "0"},
        // Seconds that no calendar holds: false.
        {DUVFPrimitiveThen, "then(:y, :m, :d, 1e300)", "0"},
        {DUVFPrimitiveThen, "then(:y, :m, :d, x)", "status 12"},
        {DUVFPrimitiveThen, "then(:y, :m, :d, \"1709296215\")", "status 12"},
        {DUVFPrimitiveThen, "then(:y, :m, 1709296215)", "status 12"},
        {DUVFPrimitiveThen, "then(1, 2, 3, 4, 5, 6, 7, 8, :s)", "status 12"},
    });
    prim::Outcome out = prim::call(DUVFPrimitiveThen, "then(:y, :m, :d, :h, :mi, :s, :ms, 1709296215.25)");
    for (const char* part : {"y", "m", "d", "h", "mi", "s", "ms"}) EXPECT_EQ(values::kindOf(out, part), "uint") << part;
    // The seconds term is the predicate's own.
    EXPECT_EQ(out.answer()->terms()->fetchAtIndex(7), out.predicate->terms()->fetchAtIndex(7));
}

TEST_F(TimePrimitives, HttpDateText) {
    values::expectCases({
        {DUVFPrimitiveTimeStr, "tme.str(784111777, :t)", "1 {t=\"Sun, 06 Nov 1994 08:49:37 GMT\"}"},
        {DUVFPrimitiveTimeStr, "tme.str(784111777.75, :t)", "1 {t=\"Sun, 06 Nov 1994 08:49:37 GMT\"}"},
        {DUVFPrimitiveTimeStr, "tme.str(:s, \"Sun, 06 Nov 1994 08:49:37 GMT\")", "1 {s=784111777}"},
        {DUVFPrimitiveTimeStr, "tme.str(784111777, \"Sun, 06 Nov 1994 08:49:37 GMT\")", "1"},
        {DUVFPrimitiveTimeStr, "tme.str(784111777.5, \"Sun, 06 Nov 1994 08:49:37 GMT\")", "0"},
        {DUVFPrimitiveTimeStr, "tme.str(784111778, \"Sun, 06 Nov 1994 08:49:37 GMT\")", "0"},
        {DUVFPrimitiveTimeStr, "tme.str(:s, \"yesterday\")", "0"},
        {DUVFPrimitiveTimeStr, "tme.str(784111777, \"yesterday\")", "0"},
        {DUVFPrimitiveTimeStr, "tme.str(1e300, :t)", "0"},
        {DUVFPrimitiveTimeStr, "tme.str(:s, :t)", "status 12"},
        {DUVFPrimitiveTimeStr, "tme.str(x, :t)", "status 12"},
        {DUVFPrimitiveTimeStr, "tme.str(:s, sunday)", "status 12"},
        {DUVFPrimitiveTimeStr, "tme.str(784111777, sunday)", "status 12"},
        {DUVFPrimitiveTimeStr, "tme.str([1], \"Sun, 06 Nov 1994 08:49:37 GMT\")", "status 12"},
        {DUVFPrimitiveTimeStr, "tme.str(784111777)", "status 12"},
    });
    prim::Outcome out = prim::call(DUVFPrimitiveTimeStr, "tme.str(:s, \"Sun, 06 Nov 1994 08:49:37 GMT\")");
    EXPECT_EQ(values::kindOf(out, "s"), "real");
}

}  // namespace
