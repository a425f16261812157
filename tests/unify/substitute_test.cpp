// Substitution of terms: bound variables replaced, unbound ones pinned to the table, constants
// and volatiles given their values, one level of escaping removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "reasoning/terms/terms.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"
#include "term_text.h"
#include "toolbox_fixture.h"

namespace {

using termtext::show;
using termtext::term;

class Substitute : public toolbox::SourcesTest {
protected:
    void SetUp() override {
        SourcesTest::SetUp();
        iTable = DUVCVariables::variables();
    }
    void bind(const char* key, const char* value) {
        iTable->store_forLabel(term(value), BUXCString::stringWithChars(key));
    }
    // The printed substitution, or "NO".
    std::string substituted(const char* text) {
        DUVBTerm* out = nullptr;
        if (!DUVFSubstituteTerm(sources(), term(text), iTable, &out)) return "NO";
        return show(out);
    }
    DUVBTerm* substitutedTerm(DUVBTerm* given) {
        DUVBTerm* out = nullptr;
        EXPECT_TRUE(DUVFSubstituteTerm(sources(), given, iTable, &out)) << show(given);
        return out;
    }

    DUVCVariables* iTable = nullptr;
};

TEST_F(Substitute, BoundVariablesAreReplacedByTheirSubstitutedValues) {
    bind("X", "a");
    bind("T", "[b, c]");
    bind("N", "5");
    bind("L", "[b| :U]");
    bind("F", "f(:X)");
    bind("Low", "1");
    bind("High", "2");
    bind("Name", "lo");
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"f(:X, b)", "f(a, b)"},
        {"[a| :T]", "[a, b, c]"},
        {"[a| :N]", "[a, 5]"},
        {"[a| :L]", "[a, b| :U]"},
        {":F", "f(a)"},
        {"{k = :X, n = 1}", "{k = a, n = 1}"},
        {"<:Low|:High>", "<1|2>"},
        {"<:Low|:Unbound>", "NO"},
        {"<:Name|2>", "NO"},
        {"[:X, [:X, {a = f(:X)}]]", "[a, [a, {a = f(a)}]]"},
        {"$c", "3"},
        {"[$greeting, $c]", "[\"hi\", 3]"},
        {"$missing", "NO"},
        {"[a, $missing]", "NO"},
        {"\\5", "\\5"},
        {"\\[:X]", "[:X]"},
        {"%broken", "NO"},
        {"%unknown", "NO"},
        {":X ? [is.symbol]", "a"},
        {":N ? [gt(10)]", "NO"},
    };
    for (const Case& c : cases) EXPECT_EQ(substituted(c.text), c.expected) << c.text;
}

TEST_F(Substitute, UnboundVariablesArePinnedToTheTable) {
    DUVBTerm* given = term("f(:X, b)");
    DUVBTerm* out = substitutedTerm(given);
    ASSERT_NE(out, given);
    EXPECT_EQ(show(out), "f(:X, b)");
    DUVCVariable* pinned = out->asFunc()->terms()->head()->asVariable();
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(pinned->pinning(), iTable->pinning());
    EXPECT_STREQ(pinned->label()->chars(), "X");
    // Pinned to this very table and unbound, it is its own substitution, and so is what holds it.
    EXPECT_EQ(substitutedTerm(pinned), pinned);
    EXPECT_EQ(substitutedTerm(out), out);
    // In another table it is bound under its identifier.
    DUVCVariables* other = DUVCVariables::variables();
    ASSERT_TRUE(DUVFUnifyTerms(sources(), pinned, term("7"), other));
    EXPECT_EQ(DUVFFetchVariableValue(pinned, other), other->fetchForLabel(pinned->identifier()));
    EXPECT_EQ(other->count(), 1u);
}

TEST_F(Substitute, SplitListWithAnUnboundTailStaysASplitList) {
    DUVBTerm* out = substitutedTerm(term("[a| :T]"));
    ASSERT_TRUE(out->isSplitList());
    EXPECT_EQ(show(out), "[a| :T]");
    EXPECT_EQ(out->asSplitList()->tail()->asVariable()->pinning(), iTable->pinning());
}

TEST_F(Substitute, ConstrainedUnboundVariablesCarryTheirSubstitutedConstraint) {
    bind("Y", "2");
    DUVBTerm* out = substitutedTerm(term(":X ? [gt(:Y)]"));
    EXPECT_EQ(show(out), ":X ? [gt(2)]");
    EXPECT_EQ(out->asVariable()->pinning(), iTable->pinning());
    DUVBTerm* wildcard = substitutedTerm(term("_ ? [gt(:Y)]"));
    EXPECT_EQ(show(wildcard), "_ ? [gt(2)]");
    EXPECT_TRUE(wildcard->asVariable()->isWildcard());
}

TEST_F(Substitute, WildcardsBecomeFreshWildcards) {
    DUVBTerm* given = term("_");
    DUVBTerm* first = substitutedTerm(given);
    DUVBTerm* second = substitutedTerm(given);
    ASSERT_TRUE(first->asVariable() && second->asVariable());
    EXPECT_TRUE(first->asVariable()->isWildcard());
    EXPECT_STRNE(first->asVariable()->label()->chars(), given->asVariable()->label()->chars());
    EXPECT_STRNE(first->asVariable()->label()->chars(), second->asVariable()->label()->chars());
    EXPECT_EQ(show(first), "_");
}

TEST_F(Substitute, VolatilesGiveAFreshValueEachTime) {
    EXPECT_EQ(substituted("[%count, %count]"), "[1, 2]");
    EXPECT_EQ(substituted("%count"), "3");
    DUVBTerm* out = nullptr;
    ASSERT_TRUE(DUVFSubstituteVolatile(sources(), term("%count")->asVolatile(), iTable, &out));
    EXPECT_EQ(show(out), "4");
    EXPECT_FALSE(DUVFSubstituteVolatile(sources(), term("%broken")->asVolatile(), iTable, &out));
    EXPECT_FALSE(DUVFSubstituteTerm(nullptr, term("%count"), iTable, &out));
}

TEST_F(Substitute, AnEscaperGivesItsTermUnsubstituted) {
    bind("X", "a");
    DUVBTerm* inner = term(":X");
    DUVBTerm* escaped = DUVCEscaper::escaperWithTerm(inner);
    EXPECT_EQ(substitutedTerm(escaped), inner);
    DUVBTerm* finalEscaper = term("\\5");
    EXPECT_EQ(substitutedTerm(finalEscaper), finalEscaper);
}

TEST_F(Substitute, WhatDoesNotChangeComesBackItself) {
    for (const char* text : {"a", "5", "f(a, [b, {c = 1}])", "<0|1>", "\"s\"", "[]"}) {
        DUVBTerm* given = term(text);
        EXPECT_EQ(substitutedTerm(given), given) << text;
    }
    // Without a table nothing is bound or pinned.
    DUVBTerm* given = term("f(:X, [:Y])");
    DUVBTerm* out = nullptr;
    ASSERT_TRUE(DUVFSubstituteTerm(sources(), given, nullptr, &out));
    EXPECT_EQ(out, given);
    // Only the parts that change are rebuilt.
    bind("X", "1");
    DUVBTerm* mixed = term("g([a, b], :X)");
    DUVBTerm* result = substitutedTerm(mixed);
    EXPECT_EQ(show(result), "g([a, b], 1)");
    EXPECT_EQ(result->asFunc()->terms()->head(), mixed->asFunc()->terms()->head());
}

TEST_F(Substitute, DeepBindingsFailCleanly) {
    // X0 = [:X1], X1 = [:X2], ...: the substituted term would nest deeper than a term may.
    const int links = static_cast<int>(kDUVTermMaxDepth) + 10;
    for (int i = 0; i < links; i++) {
        std::string next = "[:X" + std::to_string(i + 1) + "]";
        bind(("X" + std::to_string(i)).c_str(), next.c_str());
    }
    EXPECT_EQ(substituted(":X0"), "NO");
    EXPECT_EQ(substituted(("[:X" + std::to_string(links - 5) + "]").c_str()), "[[[[[[:X" + std::to_string(links) + "]]]]]]");
}

// X0 = :X1, X1 = :X2, ... and the last bound to a number, substituted alone and inside a list:
// each link nests one level deeper; the number taken at the end counts as a level of its own, so
// a chain whose number would sit past the toolbox's nesting limit fails, one link shorter does not.
TEST_F(Substitute, AChainOfVariablesEndsAtTheNestingLimit) {
    const int limit = static_cast<int>(kDUVUnifyMaxDepth);
    struct Case {
        const char* wrap;
        int links;
        bool fits;
    };
    // A list around the first variable takes one level itself.
    const Case cases[] = {{"%s", limit - 1, true}, {"%s", limit, false}, {"[%s]", limit - 2, true}, {"[%s]", limit - 1, false}};
    for (const Case& c : cases) {
        iTable->clear();
        for (int i = 0; i + 1 < c.links; i++)
            bind(("X" + std::to_string(i)).c_str(), (":X" + std::to_string(i + 1)).c_str());
        bind(("X" + std::to_string(c.links - 1)).c_str(), "7");
        char text[16];
        std::snprintf(text, sizeof text, c.wrap, ":X0");
        std::string expected = c.fits ? (std::string(c.wrap) == "%s" ? "7" : "[7]") : "NO";
        EXPECT_EQ(substituted(text), expected) << text << " over " << c.links << " links";
    }
}

}  // namespace
