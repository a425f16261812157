// Variable constraints: which terms each item accepts, and the console lines of malformed items.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "reasoning/terms/terms.h"
#include "reasoning/unify/constraints.h"
#include "reasoning/unify/unify.h"
#include "term_text.h"
#include "toolbox_fixture.h"

namespace {

using termtext::term;

// Parses a constraint and a candidate term from text, applies the constraint, and compares the
// verdict and the exact console output with the expected ones. The cases pass through check, which
// captures standard output around the single call under test. Later tests also hand check a
// variable table, either filled beforehand for the constraint's arguments or empty, to see what a
// list test binds. The last test goes through term unification instead, where a constraint guards
// a variable's binding.
struct Case {
    const char* constraint;
    const char* term;
    bool accepts;
    const char* printed;  // what the console shows, one line each
};

class Constraints : public toolbox::SourcesTest {
protected:
    void check(const Case& c, DUVCVariables* table = nullptr) {
        DUVBTerm* constraint = term(c.constraint);
        DUVBTerm* candidate = term(c.term);
        // Starts after both terms are parsed, so output from parsing cannot be taken for the
        // constraint's.
        testing::internal::CaptureStdout();
        bool accepted = DUVFUnifyConstraintWithTerm(sources(), constraint, candidate, table);
        // Text still in the stdio buffer has to reach the capture before it ends, or it could turn
        // up in a later case.
        std::fflush(stdout);
        // Ends the capture before the expectations run, so that their failure messages are not
        // swallowed.
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, c.accepts) << c.constraint << " on " << c.term;
        EXPECT_EQ(printed, c.printed) << c.constraint << " on " << c.term;
    }
};

TEST_F(Constraints, Comparisons) {
    // gt and lt shut out their bounds, while the range <1|5> takes in both 1 and 5. Numbers
    // compare by value across kinds, so neq(3) rejects 3.0. The second argument of aeq is a
    // tolerance: 1.005 is 0.005 from 1.0 and passes 0.01, while 1.02 is 0.02 away and fails.
    // Without it, 0.5 still passes for 1.0. A symbol fails gt silently but makes aeq print a line.
    const Case cases[] = {
        {"[gt(0), lt(10)]", "5", true, ""},
        {"[gt(0), lt(10)]", "9.99", true, ""},
        {"[gt(0), lt(10)]", "10", false, ""},
        {"[gt(0), lt(10)]", "0", false, ""},
        {"[gt(0), lt(10)]", "five", false, ""},
        {"[gte(1), lte(1u)]", "1.0", true, ""},
        {"[gte(1)]", "0.99", false, ""},
        {"[gt(a)]", "5", false, ""},
        {"[neq(3)]", "3.0", false, ""},
        {"[neq(3)]", "4", true, ""},
        {"[aeq(1.0, 0.01)]", "1.005", true, ""},
        {"[aeq(1.0, 0.01)]", "1.02", false, ""},
        {"[aeq(1.0)]", "0.5", true, ""},
        {"[aeq(1.0, x)]", "1.0", false, "terms in variable constraint aeq must be numbers!\n"},
        {"[aeq(1.0)]", "one", false, "terms in variable constraint aeq must be numbers!\n"},
        {"[<1|5>]", "1", true, ""},
        {"[<1|5>]", "5", true, ""},
        {"[<1|5>]", "5.5", false, ""},
        {"[<1|5>]", "three", false, ""},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Constraints, StringsAndLists) {
    // A symbol fails str.head quietly as a candidate, but as the argument it prints a line. For
    // lst.incl and lst.excl, "term in variable constraint" is about the argument and "term in
    // constraint" about the candidate. An empty candidate list fails both, though a plain loop
    // over its elements would find nothing wrong.
    const Case cases[] = {
        {"[str.head(\"ab\")]", "\"abc\"", true, ""},
        {"[str.head(\"ab\")]", "abc", false, ""},
        {"[str.head(\"ab\")]", "\"cab\"", false, ""},
        {"[str.head(ab)]", "\"abc\"", false, "term in variable constraint str.head must be a string!\n"},
        {"[str.find(\"b\")]", "\"abc\"", true, ""},
        {"[str.find(\"B\")]", "\"abc\"", false, ""},
        {"[str.find(5)]", "\"abc\"", false, "term in variable constraint str.find must be a string!\n"},
        {"[lst.member([a, b])]", "b", true, ""},
        {"[lst.member([a, b])]", "c", false, ""},
        {"[lst.member([])]", "c", false, ""},
        {"[lst.member(a)]", "a", false, "term in variable constraint lst.member must be a list!\n"},
        {"[lst.except([])]", "anything", true, ""},
        {"[lst.except([a, b])]", "a", false, ""},
        {"[lst.except([a, b])]", "c", true, ""},
        {"[lst.except(x)]", "c", false, "term in variable constraint lst.except must be a list!\n"},
        {"[lst.incl([a, b, c])]", "[a, c]", true, ""},
        {"[lst.incl([a, b, c])]", "[]", false, ""},
        {"[lst.incl([a, b, c])]", "[a, d]", false, ""},
        {"[lst.incl([a])]", "a", false, "term in constraint lst.incl must be a list!\n"},
        {"[lst.incl(a)]", "[a]", false, "term in variable constraint lst.incl must be a list!\n"},
        {"[lst.excl([a])]", "[b, c]", true, ""},
        {"[lst.excl([a])]", "[]", false, ""},
        {"[lst.excl([a])]", "[b, a]", false, ""},
        {"[lst.excl([a])]", "b", false, "term in constraint lst.excl must be a list!\n"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Constraints, KindTests) {
    // Booleans count as 0 and 1, so false is even and true is odd, but 4.0 fails is.even and 3.0
    // fails is.odd. -3 must be odd although -3 % 2 is -1 in C++, which a comparison with 1 would
    // miss. A list with a variable tail does not pass is.list.
    const Case cases[] = {
        {"[is.even]", "4", true, ""},
        {"[is.even]", "4u", true, ""},
        {"[is.even]", "false", true, ""},
        {"[is.even]", "-2", true, ""},
        {"[is.even]", "3", false, ""},
        {"[is.even]", "4.0", false, ""},
        {"[is.odd]", "-3", true, ""},
        {"[is.odd]", "true", true, ""},
        {"[is.odd]", "3.0", false, ""},
        {"[is.odd]", "x", false, ""},
        {"[is.unbound]", ":Y", true, ""},
        {"[is.unbound]", "y", false, ""},
        {"[is.atom]", "\"s\"", true, ""},
        {"[is.atom]", "[s]", false, ""},
        {"[is.symbol]", "s", true, ""},
        {"[is.symbol]", "\"s\"", false, ""},
        {"[is.string]", "\"s\"", true, ""},
        {"[is.number]", "2.5", true, ""},
        {"[is.number]", "two", false, ""},
        {"[is.list]", "[a]", true, ""},
        {"[is.list]", "[a| :T]", false, ""},
        {"[is.range]", "<0|1>", true, ""},
        {"[is.frame]", "{a = 1}", true, ""},
        {"[is.func]", "f(a)", true, ""},
        {"[is.func]", "f", false, ""},
        {"[is.binary]", "f", false, ""},
        {"[is.guid]", "f", false, ""},
        {"[is.number, is.even, gt(2)]", "4", true, ""},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Constraints, ShapesOfConstraints) {
    // An unbound variable or an empty list accepts the term, whereas a number or a bare symbol in
    // place of the list rejects it without a message. Functor names are case-sensitive, so GT is
    // unknown.
    const Case cases[] = {
        {":C", "anything", true, ""},
        {"[]", "anything", true, ""},
        {"5", "5", false, ""},
        {"is.number", "5", false, ""},
        {"[foo]", "5", false, "Unknown functor in variable constraint (foo)!\n"},
        {"[foo(1)]", "5", false, "Unknown functor in variable constraint (foo)!\n"},
        {"[GT(1)]", "5", false, "Unknown functor in variable constraint (GT)!\n"},
        {"[[a]]", "5", false, "Variable constraint can only contains functor!\n"},
        {"[\"gt\"]", "5", false, "Variable constraint can only contains functor!\n"},
        // The walk stops at the first item that rejects: later items print nothing.
        {"[gt(10), foo]", "5", false, ""},
        {"[foo, gt(10)]", "5", false, "Unknown functor in variable constraint (foo)!\n"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Constraints, ArgumentsAreSubstitutedWithTheTable) {
    DUVCVariables* table = DUVCVariables::variables();
    table->store_forLabel(term("2"), BUX_STR("Y"));
    check({"[gt(:Y)]", "3", true, ""}, table);
    check({"[gt(:Y)]", "2", false, ""}, table);
    check({"[gt($c)]", "4", true, ""}, table);
    // An argument that cannot be substituted, or that stays an unbound variable as in the next
    // check, rejects the term without a message.
    check({"[gt($missing)]", "4", false, ""}, table);
    check({"[gt(:Unbound)]", "4", false, ""}, table);
    // Substitution reaches inside the list argument, and the bound 2 matches 2.0 across number
    // kinds.
    check({"[lst.member([:Y, 7])]", "2.0", true, ""}, table);
    table->store_forLabel(term("1"), BUX_STR("Low"));
    check({"[<:Low|5>]", "1", true, ""}, table);
}

TEST_F(Constraints, ListTestsBindThroughTheTable) {
    DUVCVariables* table = DUVCVariables::variables();
    // f(1) does not unify with g(:Z), but g(2) does, and the binding made by that match stays in
    // the caller's table.
    check({"[lst.member([f(1), g(2)])]", "g(:Z)", true, ""}, table);
    EXPECT_EQ(termtext::bindings(table), "Z=2");
}

TEST_F(Constraints, AConstrainedVariableRefusesBindingsItsConstraintRejects) {
    DUVCVariables* table = DUVCVariables::variables();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(DUVFUnifyTerms(sources(), term(":X ? [foo]"), term("1"), table));
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown functor in variable constraint (foo)!\n");
    // 3u is odd and lies in <1|9>. The table is the one used above, so this would fail had the
    // refused 1 been bound to X.
    EXPECT_TRUE(DUVFUnifyTerms(sources(), term(":X ? [is.odd, <1|9>]"), term("3u"), table));
    EXPECT_EQ(termtext::bindings(table), "X=3");
}

}  // namespace
