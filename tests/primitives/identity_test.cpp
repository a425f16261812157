// Identity and equality primitives: fresh identities (their shapes, their round trips through
// text) and tables of comparisons.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "primitives/primitive_support.h"
#include "reasoning/primitives/identity.h"
#include "reasoning/terms/atoms.h"

namespace {

// One row of a table. The expected text is the call's summary: "1" or "0" for an answer that holds
// or fails, followed by the bindings in braces if there are any, or "status n" when the goal is
// refused.
struct CompareCase {
    DUVTPrimitiveFunction function;
    const char* text;
    const char* expected;
};

// The GUID text form: 8-4-4-4-12 lower-case hexadecimal digits.
bool isGuidText(const char* text) {
    // The length is tested first so that the loop can read 36 characters without passing the end:
    // 8 + 4 + 4 + 4 + 12 = 32 digits and 4 dashes.
    if (std::strlen(text) != 36) return false;
    for (int i = 0; i < 36; i++) {
        // The dashes follow the groups: 8, then 8 + 1 + 4 = 13, 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Builds a goal from terms instead of text, for arguments that exist only as objects, such as a
// GUID term taken from an earlier answer. The null ends the list of terms.
DUVCPredicate* goal(const char* label, DUVBTerm* a, DUVBTerm* b) {
    return DUVCPredicate::predicateWithLabel_terms(BUXCString::stringWithChars(label),
                                                   DUVCList::listWithTerms(a, b, nullptr));
}

// The values are new on each call, so the test checks their type and form, and that two calls
// differ, instead of fixed texts. The table then covers the shapes that are refused.
TEST(IdentityPrimitives, FreshSymbolsAndStrings) {
    prim::Outcome sym = prim::call(DUVFPrimitiveGuidSym, "gid.sym(:s)");
    ASSERT_EQ(sym.status, kBUXStatusOK);
    DUVBTerm* s = sym.bound("s");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->isSymbol());
    const char* name = s->asSymbol()->chars();
    ASSERT_EQ(std::strlen(name), 32u);
    // The name uses a to f and q to z only, 6 + 10 = 16 letters without digits or dashes. Over 32
    // places that gives as many names as there are 128-bit values.
    for (const char* c = name; *c; c++) EXPECT_TRUE((*c >= 'a' && *c <= 'f') || (*c >= 'q' && *c <= 'z')) << name;
    // Two calls give two names.
    DUVBTerm* again = prim::call(DUVFPrimitiveGuidSym, "gid.sym(:s)").bound("s");
    ASSERT_NE(again, nullptr);
    EXPECT_STRNE(again->asSymbol()->chars(), name);

    prim::Outcome str = prim::call(DUVFPrimitiveGuidStr, "gid.str(:s)");
    DUVBTerm* t = str.bound("s");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->isString());
    EXPECT_TRUE(isGuidText(t->asString()->chars())) << t->asString()->chars();

    prim::Outcome made = prim::call(DUVFPrimitiveGuidMake, "gid.make(:g)");
    DUVBTerm* g = made.bound("g");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->isGuid());

    // The target of gid.sym and gid.str must be a variable. In the two-term form of gid.make the
    // first term is text to parse, or a variable if the second is a GUID, so two variables leave
    // nothing to start from. Text that is not a GUID is a string of the right type, and therefore
    // answers "0" instead of being malformed.
    const CompareCase shapes[] = {
        {DUVFPrimitiveGuidSym, "gid.sym(abc)", "status 12"},
        {DUVFPrimitiveGuidSym, "gid.sym(:a, :b)", "status 12"},
        {DUVFPrimitiveGuidSym, "gid.sym", "status 12"},
        {DUVFPrimitiveGuidStr, "gid.str(\"x\")", "status 12"},
        {DUVFPrimitiveGuidStr, "gid.str", "status 12"},
        {DUVFPrimitiveGuidMake, "gid.make(abc)", "status 12"},
        {DUVFPrimitiveGuidMake, "gid.make", "status 12"},
        {DUVFPrimitiveGuidMake, "gid.make(:a, :b, :c)", "status 12"},
        {DUVFPrimitiveGuidMake, "gid.make(abc, :g)", "status 12"},
        {DUVFPrimitiveGuidMake, "gid.make(:t, :g)", "status 12"},
        {DUVFPrimitiveGuidMake, "gid.make(:t, \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\")", "status 12"},
        {DUVFPrimitiveGuidMake, "gid.make(\"not a guid\", :g)", "0"},
        {DUVFPrimitiveGuidMake, "gid.make(\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\", x)", "0"},
    };
    for (const CompareCase& c : shapes) EXPECT_EQ(prim::summary(prim::call(c.function, c.text)), c.expected) << c.text;
    // These goals have the right shape, so the refusal comes from the missing results alone.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveGuidMake, "gid.make(:g)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveGuidSym, "gid.sym(:g)"), kBUXStatusMalformed);
}

TEST(IdentityPrimitives, GuidTextRoundTrips) {
    const char* text = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    // The finished goal has 10 + 36 + 6 = 52 characters, which fits with its end mark.
    char parse[96];
    std::snprintf(parse, sizeof parse, "gid.make(\"%s\", :g)", text);
    prim::Outcome parsed = prim::call(DUVFPrimitiveGuidMake, parse);
    DUVBTerm* g = parsed.bound("g");
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(g->isGuid());
    // The comparison is exact, so the printed GUID must keep the dashes and the lower-case letters
    // of the text it was parsed from.
    EXPECT_STREQ(g->asGuid()->value()->toString()->chars(), text);
    // The parsed text stays the answer's first term.
    EXPECT_EQ(parsed.answer()->terms()->fetchAtIndex(0), parsed.predicate->terms()->fetchAtIndex(0));

    // Back from the GUID term to its text.
    prim::Outcome back = prim::callWith(DUVFPrimitiveGuidMake, goal("gid.make", prim::term(":t"), g));
    DUVBTerm* t = back.bound("t");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->isString());
    EXPECT_STREQ(t->asString()->chars(), text);

    // A bound GUID is tested against the parsed text.
    DUVBTerm* string = DUVCString::stringWithChars(text);
    // With both terms bound nothing is left to solve. The call compares the two, and another GUID
    // is a plain failure, not a malformed goal.
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveGuidMake, goal("gid.make", string, g))), "1");
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveGuidMake, goal("gid.make", string, DUVCGuid::staticGuid()))),
              "0");
}

TEST(EqualityPrimitives, SameAndDifferent) {
    // eq matches both sides and binds variables on either one: [:x, 2] and [1, :y] give x = 1 and
    // y = 2. Numbers compare by value across kinds, so 1 equals 1.0, but the string "a" is not the
    // symbol a. neq(:x, 3) fails because :x could match 3. A third term of neq takes the result,
    // and the answer then holds either way. A number there states the result wanted, so neq(1, 1,
    // 0) holds.
    const CompareCase cases[] = {
        {DUVFPrimitiveAreSame, "eq([:x, 2], [1, :y])", "1 {x=1, y=2}"},
        {DUVFPrimitiveAreSame, "eq(1, 2)", "0"},
        {DUVFPrimitiveAreSame, "eq(1, 1.0)", "1"},
        {DUVFPrimitiveAreSame, "eq(:x, f(a, [b]))", "1 {x=f(a, [b])}"},
        {DUVFPrimitiveAreSame, "eq(f(:x), f(a, b))", "0"},
        {DUVFPrimitiveAreSame, "eq(\"a\", a)", "0"},
        {DUVFPrimitiveAreSame, "eq(1)", "status 12"},
        {DUVFPrimitiveAreSame, "eq(1, 1, 1)", "status 12"},
        {DUVFPrimitiveAreSame, "are.same(p(:a), p(q))", "1 {a=q}"},
        {DUVFPrimitiveAreDifferent, "neq(1, 2)", "1"},
        {DUVFPrimitiveAreDifferent, "neq(1, 1)", "0"},
        {DUVFPrimitiveAreDifferent, "neq(:x, 3)", "0"},
        {DUVFPrimitiveAreDifferent, "neq(1, 2, :r)", "1 {r=true}"},
        {DUVFPrimitiveAreDifferent, "neq(1, 1, :r)", "1 {r=false}"},
        {DUVFPrimitiveAreDifferent, "neq(1, 1, 1)", "0"},
        {DUVFPrimitiveAreDifferent, "neq(1, 1, 0)", "1"},
        {DUVFPrimitiveAreDifferent, "neq(a, b, 1)", "1"},
        {DUVFPrimitiveAreDifferent, "neq(1, 2, yes)", "status 12"},
        {DUVFPrimitiveAreDifferent, "neq(1)", "status 12"},
        {DUVFPrimitiveAreDifferent, "are.different(1, 2, :r, :s)", "status 12"},
    };
    for (const CompareCase& c : cases) EXPECT_EQ(prim::summary(prim::call(c.function, c.text)), c.expected) << c.text;
    // The answers carry the label the rule used: one function serves both names.
    prim::Outcome out = prim::call(DUVFPrimitiveAreSame, "are.same(1, 1)");
    EXPECT_STREQ(out.answer()->label()->chars(), "are.same");
    out = prim::call(DUVFPrimitiveAreSame, "eq(1, 1)");
    EXPECT_STREQ(out.answer()->label()->chars(), "eq");
    // A plain match binds nothing: neq leaves the predicate's own terms.
    out = prim::call(DUVFPrimitiveAreDifferent, "neq(:x, 3)");
    EXPECT_EQ(out.answer()->terms(), out.predicate->terms());
}

TEST(EqualityPrimitives, AlmostSameAndCompare) {
    // For aeq the limit itself still passes, in either order: 1 and 2 differ by 1, which is
    // allowed with 1, while 5u and 3u differ by 2. For cmp the meaning of the third term depends
    // on the operands. Numbers give -1, 0 or 1, and symbols or strings give 0 when equal. Other
    // terms give true or false for a match, so cmp([1], [1], 0) fails while cmp(2, 2.0, 0) holds.
    const CompareCase cases[] = {
        {DUVFPrimitiveAreAlmostSame, "aeq(1.0, 1.05, 0.1)", "1"},
        {DUVFPrimitiveAreAlmostSame, "aeq(1.0, 1.2, 0.1)", "0"},
        {DUVFPrimitiveAreAlmostSame, "aeq(1, 2, 1)", "1"},
        {DUVFPrimitiveAreAlmostSame, "aeq(2, 1, 1)", "1"},
        {DUVFPrimitiveAreAlmostSame, "aeq(5u, 3u, 1)", "0"},
        {DUVFPrimitiveAreAlmostSame, "aeq(-3, 3, 6)", "1"},
        {DUVFPrimitiveAreAlmostSame, "aeq(1, :x, 1)", "status 12"},
        {DUVFPrimitiveAreAlmostSame, "aeq(1, 1)", "status 12"},
        {DUVFPrimitiveAreAlmostSame, "aeq(1, 1, \"1\")", "status 12"},
        {DUVFPrimitiveCompare, "cmp(1, 2, :c)", "1 {c=-1}"},
        {DUVFPrimitiveCompare, "cmp(2, 1, :c)", "1 {c=1}"},
        {DUVFPrimitiveCompare, "cmp(2, 2, :c)", "1 {c=0}"},
        {DUVFPrimitiveCompare, "cmp(2, 2.0, 0)", "1"},
        {DUVFPrimitiveCompare, "cmp(1, 2, -1)", "1"},
        {DUVFPrimitiveCompare, "cmp(1, 2, 0)", "0"},
        {DUVFPrimitiveCompare, "cmp(abc, abc, 0)", "1"},
        {DUVFPrimitiveCompare, "cmp(abc, abd, 0)", "0"},
        {DUVFPrimitiveCompare, "cmp(\"abc\", \"abc\", 0)", "1"},
        {DUVFPrimitiveCompare, "cmp(\"abc\", \"abd\", 0)", "0"},
        {DUVFPrimitiveCompare, "cmp(\"abc\", abc, 0)", "0"},
        {DUVFPrimitiveCompare, "cmp([1], [1], :c)", "1 {c=true}"},
        {DUVFPrimitiveCompare, "cmp([1], [2], :c)", "1 {c=false}"},
        {DUVFPrimitiveCompare, "cmp([1], [1], 1)", "1"},
        {DUVFPrimitiveCompare, "cmp([1], [1], 0)", "0"},
        {DUVFPrimitiveCompare, "cmp(f(:y), f(a), 1)", "1"},
        {DUVFPrimitiveCompare, "cmp(a, [a], 0)", "1"},
        {DUVFPrimitiveCompare, "cmp(:x, 2, :c)", "status 12"},
        {DUVFPrimitiveCompare, "cmp(1, :x, :c)", "status 12"},
        {DUVFPrimitiveCompare, "cmp(1, 2, \"s\")", "status 12"},
        {DUVFPrimitiveCompare, "cmp(1, 2, s)", "status 12"},
        {DUVFPrimitiveCompare, "cmp(1, 2)", "status 12"},
    };
    for (const CompareCase& c : cases) EXPECT_EQ(prim::summary(prim::call(c.function, c.text)), c.expected) << c.text;
    prim::Outcome out = prim::call(DUVFPrimitiveCompare, "cmp(1, 2, :c)");
    DUVBTerm* c = out.bound("c");
    ASSERT_NE(c, nullptr);
    // The result must be a signed number, since it can be -1.
    EXPECT_TRUE(c->asNumber()->value()->isSint());
    // The malformed status is expected even for goals that the tables accept, and for eq(1, 2),
    // whose answer would only be a failure.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveCompare, "cmp(1, 2, :c)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveAreSame, "eq(1, 2)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveAreDifferent, "neq(1, 2)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveAreAlmostSame, "aeq(1, 2, 3)"), kBUXStatusMalformed);
}

}  // namespace
