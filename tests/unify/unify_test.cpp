// Unification of terms: which pairs unify and what they bind.
#include <gtest/gtest.h>

#include <string>

#include "reasoning/terms/terms.h"
#include "reasoning/unify/unify.h"
#include "term_text.h"
#include "toolbox_fixture.h"

namespace {

using termtext::bindings;
using termtext::term;

struct Case {
    const char* a;
    const char* b;
    bool unifies;
    const char* bound;  // the table afterwards, in insertion order
};

class Unify : public toolbox::SourcesTest {
protected:
    void check(const Case& c) {
        DUVCVariables* table = DUVCVariables::variables();
        EXPECT_EQ(DUVFUnifyTerms(sources(), term(c.a), term(c.b), table), c.unifies) << c.a << " with " << c.b;
        EXPECT_EQ(bindings(table), c.bound) << c.a << " with " << c.b;
    }
};

TEST_F(Unify, AtomsByKindAndValue) {
    const Case cases[] = {
        {"5", "5", true, ""},
        {"3", "3.0", true, ""},
        {"true", "1", true, ""},
        {"1u", "1.0", true, ""},
        {"0.1", "0.10000001", true, ""},
        {"0.1", "0.1000002", false, ""},
        {"3", "4", false, ""},
        {"\"abc\"", "abc", false, ""},
        {"abc", "\"abc\"", false, ""},
        {"\"abc\"", "\"abc\"", true, ""},
        {"abc", "abc", true, ""},
        {"abc", "abd", false, ""},
        {"a", "[a]", false, ""},
        {"a", "f(a)", false, ""},
        {"5", "\\5", true, ""},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Unify, VariablesBindTheTermsTheyMeet) {
    const Case cases[] = {
        {":X", "5", true, "X=5"},
        {"5", ":X", true, "X=5"},
        {":X", ":Y", true, ""},
        {":X", "f(a)", true, "X=f(a)"},
        {"[a, :X]", "[:Y, b]", true, "Y=a, X=b"},
        {"[:X, :X]", "[a, a]", true, "X=a"},
        {"[:X, :X]", "[a, b]", false, "X=a"},
        {"[:X, :Y, :X]", "[:Y, 5, 5]", true, "Y=5, X=5"},
        {"\\:X", "5", true, "X=5"},
        {":X ? [gt(10)]", "7", false, ""},
        {":X ? [gt(10)]", "11", true, "X=11"},
        {"%count", "anything", true, ""},
        {"anything", "%count", true, ""},
        {":X", "%count", true, "X=%count"},
        {"%count", ":X", true, "X=%count"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Unify, ListsAndSplitLists) {
    const Case cases[] = {
        {"[a, b]", "[a, b]", true, ""},
        {"[a, b]", "[a]", false, ""},
        {"[]", "[]", true, ""},
        {"[a, b| :T]", "[a, b, c, d]", true, "T=[c, d]"},
        {"[a, b, c, d]", "[a, b| :T]", true, "T=[c, d]"},
        {"[a| :T]", "[a]", true, "T=[]"},
        {"[a, b| :T]", "[a]", false, ""},
        {"[:H| :T]", "[a, b| :U]", false, ""},
        {"[a| :T]", "[:H| [b]]", true, "H=a, T=[b]"},
        {"[a| [b, c]]", "[a, b, c]", true, ""},
        {"[a| [b]]", "[a, b, c]", false, ""},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Unify, FunctorsAndFrames) {
    const Case cases[] = {
        {"f(a, :X)", "f(a, b)", true, "X=b"},
        {"f(a)", "g(a)", false, ""},
        {"f(a)", "f(a, b)", false, ""},
        {"f(g(:X), :Y)", "f(g(1), h(:X))", true, "X=1, Y=h(:X)"},
        {"{a = 1, b = :Y}", "{b = 2, c = 3}", true, "Y=2"},
        {"{b = 2, c = 3}", "{a = 1, b = :Y}", true, "Y=2"},
        {"{a = 1}", "{b = 2}", true, ""},
        {"{a = 1}", "{a = 2}", false, ""},
        {"{}", "{a = 2}", true, ""},
        {"{a = :X, b = :X}", "{a = 1, b = 2, c = 3}", false, "X=1"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Unify, Ranges) {
    const Case cases[] = {
        {"<0|1>", "<0.5|2>", true, ""},
        {"<0|1>", "<1|2>", false, ""},
        {"<0|1>", "<1.00000001|2>", false, ""},
        {"<0|10>", "<2|3>", true, ""},
        {"1", "<0|1>", true, ""},
        {"0", "<0|1>", true, ""},
        {"1.5", "<0|1>", false, ""},
        {"<0|1>", "0.5", true, ""},
        {"<0|1>", "a", false, ""},
        {"a", "<0|1>", false, ""},
        {"<:A|:B>", "<1|2>", true, "A=1, B=2"},
        {"<:A|2>", "<1|3>", false, "A=1"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Unify, ConstantsStandForTheirValues) {
    const Case cases[] = {
        {"$c", "3", true, ""},
        {"3", "$c", true, ""},
        {"$c", "4", false, ""},
        {"$greeting", "\"hi\"", true, ""},
        {"[$c]", "[3.0]", true, ""},
        {"$missing", "3", false, ""},
        {"3", "$missing", false, ""},
        // A variable takes the constant term itself, and one that meets a missing value stays
        // unbound.
        {":X", "$c", true, "X=$c"},
        {":X", "$missing", true, "X=$missing"},
        {"$c", ":X", true, "X=3"},
        {"$missing", ":X", true, ""},
        {"$missing", ":X ? [is.number]", false, ""},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Unify, NoBindingHoldsTheVariableItBinds) {
    const Case cases[] = {
        {"p(f(:y), :y)", "p(:x, :x)", false, "x=f(:y)"},
        {":X", "f(:X)", false, ""},
        {"[:X]", ":X", false, ""},
        {":X", "[a| :X]", false, ""},
        {":X", "{k = :X}", false, ""},
        {":X", "\\f(:X)", false, ""},
        {"[:X, :Y]", "[f(:Y), g(:X)]", false, "X=f(:Y)"},
        {":X", ":X", true, ""},
        {"[:X, :X]", "[:Y, :Y]", true, ""},
        {"[:X, :Y]", "[f(:Z), :Z]", true, "X=f(:Z)"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Unify, WildcardsNeverShareABinding) {
    DUVCVariables* table = DUVCVariables::variables();
    EXPECT_TRUE(DUVFUnifyTerms(sources(), term("[_, _, _]"), term("[a, b, 3]"), table));
    EXPECT_EQ(table->count(), 3u);
}

TEST_F(Unify, ABoundVariableMatchesOnlyItsValue) {
    DUVCVariables* table = DUVCVariables::variables();
    ASSERT_TRUE(DUVFUnifyTerms(sources(), term(":X"), term("5"), table));
    EXPECT_FALSE(DUVFUnifyTerms(sources(), term(":X"), term("6"), table));
    EXPECT_TRUE(DUVFUnifyTerms(sources(), term(":X"), term("5.0"), table));
    EXPECT_TRUE(DUVFUnifyTerms(sources(), term(":Y"), term(":X"), table));
    EXPECT_EQ(bindings(table), "X=5, Y=5");
    EXPECT_TRUE(DUVFUnifyTerms(sources(), term(":Z"), term("7"), table));
    EXPECT_TRUE(DUVFUnifyTerms(sources(), term(":Z"), term(":W"), table));
    EXPECT_EQ(bindings(table), "X=5, Y=5, Z=7, W=7");
    // A variable constrained to numbers above 10 meets a bound 5 and refuses it.
    EXPECT_FALSE(DUVFUnifyTerms(sources(), term(":X"), term(":V ? [gt(10)]"), table));
    EXPECT_FALSE(table->containsLabel(BUX_STR("V")));
}

// One term object met on both sides, as a list element and as a bound variable's value: the same
// answer as two equal copies give (a range whose ends touch is refused even by itself).
TEST_F(Unify, TheSameObjectOnBothSidesTakesTheRulesOfItsKind) {
    struct Same {
        const char* text;
        bool unifies;
    };
    const Same cases[] = {
        {"k1", true}, {"\"text\"", true}, {"5", true}, {"<0|1>", true}, {"<1|1>", false}, {"[a, b]", true},
    };
    for (const Same& c : cases) {
        DUVBTerm* one = term(c.text);
        DUVCList* left = DUVCList::listWithTerms(term("a"), one, nullptr);
        DUVCList* right = DUVCList::listWithTerms(term("a"), one, nullptr);
        EXPECT_EQ(DUVFUnifyLists(sources(), left, right, DUVCVariables::variables()), c.unifies) << c.text;
        DUVCVariables* table = DUVCVariables::variables();
        ASSERT_EQ(table->store_forLabel(one, BUX_STR("X")), kBUXStatusOK);
        EXPECT_EQ(DUVFUnifyTerms(sources(), term(":X"), one, table), c.unifies) << c.text;
        EXPECT_EQ(DUVFUnifyTerms(sources(), term(":X"), term(c.text), table), c.unifies) << c.text;
        EXPECT_EQ(bindings(table), std::string("X=") + c.text) << c.text;
    }
}

TEST_F(Unify, PinnedVariablesAreBoundUnderTheirIdentifierInOtherTables) {
    DUVCVariables* table = DUVCVariables::variables();
    DUVCVariable* own = DUVCVariable::variableWithLabel_andPinning(BUX_STR("X"), table->pinning());
    DUVCVariable* foreign = DUVCVariable::variableWithLabel_andPinning(BUX_STR("X"), 0x1f);
    ASSERT_NE(table->pinning(), 0x1fu);
    EXPECT_TRUE(DUVFUnifyTerms(sources(), own, term("1"), table));
    EXPECT_TRUE(DUVFUnifyTerms(sources(), foreign, term("2"), table));
    EXPECT_EQ(bindings(table), "X=1, X_1f=2");
    EXPECT_EQ(termtext::show(DUVFFetchVariableValue(foreign, table)), "2");
    EXPECT_EQ(termtext::show(DUVFFetchVariableValue(term(":X")->asVariable(), table)), "1");
}

// A variable pinned to another table is looked for under its identifier's text: it finds what a
// plain variable of that text bound, in a few bindings as in many (an index then), keeps out of
// cycles, and its identifier string is made only once a binding is filed under it.
TEST_F(Unify, ForeignPinnedVariablesAreFoundByTheirIdentifierText) {
    for (int padding : {0, 12}) {
        DUVCVariables* table = DUVCVariables::variables();
        ASSERT_NE(table->pinning(), 0x1fu);
        for (int i = 0; i < padding; ++i) {
            std::string name = ":P" + std::to_string(i);
            ASSERT_TRUE(DUVFUnifyTerms(sources(), term(name.c_str()), term("0"), table));
        }
        auto foreign = [] { return DUVCVariable::variableWithLabel_andPinning(BUX_STR("X"), 0x1f); };
        DUVCVariable* x = foreign();
        // Two unbound variables bind nothing, and name nothing.
        EXPECT_TRUE(DUVFUnifyTerms(sources(), x, term(":Y"), table)) << padding;
        EXPECT_EQ(x->identifierIfMade(), nullptr) << padding;
        // A plain variable of the same text binds the same key.
        ASSERT_TRUE(DUVFUnifyTerms(sources(), term(":X_1f"), term("3"), table));
        EXPECT_EQ(termtext::show(DUVFFetchVariableValue(x, table)), "3") << padding;
        EXPECT_FALSE(DUVFUnifyTerms(sources(), foreign(), term("4"), table)) << padding;
        EXPECT_TRUE(DUVFUnifyTerms(sources(), foreign(), term("3"), table)) << padding;
        EXPECT_EQ(x->identifierIfMade(), nullptr) << padding;
        DUVCVariable* w = DUVCVariable::variableWithLabel_andPinning(BUX_STR("W"), 0x1f);
        EXPECT_FALSE(DUVFUnifyTerms(sources(), w, term("[a, :W_1f]"), table)) << padding;
        // A binding of its own names it.
        DUVCVariable* z = DUVCVariable::variableWithLabel_andPinning(BUX_STR("Z"), 0x2e);
        EXPECT_TRUE(DUVFUnifyTerms(sources(), z, term("f(5)"), table)) << padding;
        ASSERT_NE(z->identifierIfMade(), nullptr) << padding;
        EXPECT_STREQ(z->identifierIfMade()->chars(), "Z_2e");
        EXPECT_EQ(termtext::show(DUVFFetchVariableValue(term(":Z_2e")->asVariable(), table)), "f(5)") << padding;
        EXPECT_EQ(table->count(), static_cast<uint64_t>(padding) + 2) << padding;
    }
}

// A few bindings are scanned for a key that could read as a foreign variable's identifier
// before its text is written: pinnings of every width find the key bound under that text, and
// keys that differ in length, in the label or only in the pinning's digits find nothing.
TEST_F(Unify, ForeignPinnedVariablesOfEveryWidthFindOnlyTheirOwnKey) {
    struct Case {
        uint64_t pinning;
        const char* bound;  // the plain variable bound to 7
        bool found;
    };
    const Case cases[] = {
        {0x1, ":Xa_1", true},
        {0xf, ":Xa_f", true},
        {0x10, ":Xa_10", true},
        {0xf123456789abcdefull, ":Xa_f123456789abcdef", true},
        {0x10, ":Xa_1", false},
        {0x10, ":Xa_100", false},
        {0x10, ":Xa_11", false},
        {0x10, ":Xb_10", false},
        {0x10, ":X_10", false},
        {0xf123456789abcdefull, ":Xa_f123456789abcdee", false},
    };
    for (const Case& c : cases) {
        DUVCVariables* table = DUVCVariables::variables();
        ASSERT_NE(table->pinning(), c.pinning);
        ASSERT_TRUE(DUVFUnifyTerms(sources(), term(":Q"), term("0"), table));
        ASSERT_TRUE(DUVFUnifyTerms(sources(), term(c.bound), term("7"), table));
        DUVCVariable* x = DUVCVariable::variableWithLabel_andPinning(BUX_STR("Xa"), c.pinning);
        EXPECT_EQ(termtext::show(DUVFFetchVariableValue(x, table)), c.found ? "7" : "<none>") << c.bound;
        // Unifying takes the same view: a bound one must match, a free one binds.
        EXPECT_EQ(DUVFUnifyTerms(sources(), x, term("8"), table), !c.found) << c.bound;
        EXPECT_EQ(x->identifierIfMade() != nullptr, !c.found) << c.bound;
    }
}

// A rule's entry point of distinct free variables bound to a query's terms without the general
// walk: where it takes the terms, the table is the one unifying them makes; where it cannot tell
// (a term of another kind, a variable an earlier binding's key may read as, a table already
// holding a binding, an entry variable the walk would treat otherwise), it binds nothing.
TEST_F(Unify, AFreeEntryBindsTheAskedTermsAsUnifyingThemWould) {
    constexpr uint64_t kOwn = ~uint64_t(0);  // pinned to the table's own pinning
    struct Asked {
        const char* text;   // a term, or the label of a variable pinned as below
        uint64_t pinning;   // 0: the text is a term
    };
    struct Case {
        const char* entry;
        Asked asked[3];
        uint32_t count;
        bool prebound;      // the table holds a binding before
        bool takes;
    };
    const Case cases[] = {
        {"[:X, :Z]", {{"a", 0}, {"Z", 0x1f}}, 2, false, true},
        {"[:X, :Z]", {{"Z", 0x1f}, {"a", 0}}, 2, false, true},
        {"[:X, :Y, :Z]", {{"5", 0}, {"\"s\"", 0}, {"b", 0}}, 3, false, true},
        {"[:X, :Y]", {{"Q", 0x2}, {"R", 0x3}}, 2, false, true},
        {"[:X, :Y]", {{"Q", 0x2}, {"Q", 0x2}}, 2, false, true},
        // The asked variable's identifier "Zz_1" is the key the first binding was filed under:
        // unifying binds the second variable through it.
        {"[:Zz_1, :Q]", {{"a", 0}, {"Zz", 0x1}}, 2, false, false},
        // As long as that key, though another: left to the walk too, which binds nothing.
        {"[:Zz_2, :Q]", {{"a", 0}, {"Zz", 0x1}}, 2, false, false},
        {"[:X, :Z]", {{"f(a)", 0}, {"b", 0}}, 2, false, false},
        {"[:X, :Z]", {{"[a]", 0}, {"b", 0}}, 2, false, false},
        {"[:X, :Z]", {{"a", 0}, {":Z", 0}}, 2, false, false},
        {"[:X, :Z]", {{"a", 0}, {"Z", kOwn}}, 2, false, false},
        {"[:X, :Z]", {{"a", 0}, {"b", 0}}, 2, true, false},
        {"[:X, _]", {{"a", 0}, {"b", 0}}, 2, false, false},
        {"[:X, :Z ? [gt(1)]]", {{"a", 0}, {"5", 0}}, 2, false, false},
        {"[:X, :Z]", {{"a", 0}}, 1, false, false},
        {"[:X]", {{"$c", 0}}, 1, false, false},
    };
    for (const Case& c : cases) {
        DUVCVariables* fast = DUVCVariables::variables();
        DUVCVariables* walked = DUVCVariables::variables();
        DUVBTerm* terms[3] = {};
        for (uint32_t i = 0; i < c.count; ++i) {
            const Asked& a = c.asked[i];
            terms[i] = a.pinning == 0 ? term(a.text)
                                      : DUVCVariable::variableWithLabel_andPinning(
                                            BUXCString::stringWithChars(a.text), a.pinning == kOwn ? fast->pinning() : a.pinning);
        }
        DUVCList* asked = DUVCList::listWithTerms_length(terms, c.count);
        DUVCList* entry = termtext::list(c.entry);
        ASSERT_TRUE(asked && entry) << c.entry;
        if (c.prebound) {
            fast->store_forLabel(term("0"), BUX_STR("W"));
            walked->store_forLabel(term("0"), BUX_STR("W"));
        }
        std::string before = bindings(fast);
        bool took = DUVFBindFreeEntry(asked, entry, fast);
        EXPECT_EQ(took, c.takes) << c.entry << " with " << termtext::show(asked);
        DUVFUnifyLists(sources(), asked, entry, walked);
        if (took)
            EXPECT_EQ(bindings(fast), bindings(walked)) << c.entry << " with " << termtext::show(asked);
        else
            EXPECT_EQ(bindings(fast), before) << c.entry << " with " << termtext::show(asked);
    }
}

TEST_F(Unify, WithoutATableItIsAPlainMatch) {
    struct Plain {
        const char* a;
        const char* b;
        bool matches;
    };
    const Plain cases[] = {
        {":X", "5", true},
        {"[:X, :X]", "[a, b]", true},
        {":X ? [gt(10)]", "7", false},
        {":X ? [gt(10)]", "12", true},
        {"f(:X, b)", "f(a, c)", false},
        {"<:A|2>", "1", false},
        {"$c", "3", true},
    };
    for (const Plain& c : cases) {
        EXPECT_EQ(DUVFUnifyTerms(sources(), term(c.a), term(c.b), nullptr), c.matches) << c.a << " with " << c.b;
    }
}

TEST_F(Unify, RangeWithNumberReadsVariableBoundsFromTheTable) {
    DUVCVariables* table = DUVCVariables::variables();
    DUVCRange* range = term("<:Low|:High>")->asRange();
    DUVCNumber* three = term("3")->asNumber();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(DUVFUnifyRangeWithNumber(sources(), range, three, table));
    EXPECT_FALSE(DUVFUnifyRangeWithNumber(sources(), range, three, nullptr));
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("DUVFUnifyRangeWithNumber() unbound variable support not implemented"), std::string::npos);
    table->store_forLabel(term("1"), BUX_STR("Low"));
    table->store_forLabel(term("3.0"), BUX_STR("High"));
    EXPECT_TRUE(DUVFUnifyRangeWithNumber(sources(), range, three, table));
    EXPECT_FALSE(DUVFUnifyRangeWithNumber(sources(), range, term("3.5")->asNumber(), table));
    table->store_forLabel(term("high"), BUX_STR("High"));
    EXPECT_FALSE(DUVFUnifyRangeWithNumber(sources(), range, three, table));
}

TEST_F(Unify, GuidsMatchByValue) {
    DUVCGuid* guid = DUVCGuid::staticGuid();
    DUVCGuid* same = DUVCGuid::guidWithValue(guid->value());
    DUVCGuid* other = DUVCGuid::staticGuid();
    DUVCVariables* table = DUVCVariables::variables();
    EXPECT_TRUE(DUVFUnifyGuidWithTerm(sources(), guid, same, table));
    EXPECT_FALSE(DUVFUnifyGuidWithTerm(sources(), guid, other, table));
    EXPECT_FALSE(DUVFUnifyGuidWithTerm(sources(), guid, term("a"), table));
    EXPECT_FALSE(DUVFUnifyGuidWithTerm(sources(), guid, nullptr, table));
    EXPECT_TRUE(DUVFUnifyTerms(sources(), guid, same, table));
    EXPECT_FALSE(DUVFUnifyTerms(sources(), guid, other, table));
    EXPECT_TRUE(DUVFUnifyGuidWithTerm(sources(), guid, term(":G"), table));
    EXPECT_EQ(DUVFFetchVariableValue(term(":G")->asVariable(), table), guid);
}

TEST_F(Unify, ListsCompareOnlyTheFirstListsElements) {
    DUVCVariables* table = DUVCVariables::variables();
    EXPECT_TRUE(DUVFUnifyLists(sources(), termtext::list("[a]"), termtext::list("[a, b]"), table));
    EXPECT_TRUE(DUVFUnifyLists(sources(), termtext::list("[]"), termtext::list("[a]"), table));
    EXPECT_FALSE(DUVFUnifyLists(sources(), termtext::list("[a, b]"), termtext::list("[a]"), table));
}

TEST_F(Unify, DeepTermsFailInsteadOfOverflowing) {
    // Two chains of bindings longer than the bound: X0 = f(:X1), X1 = f(:X2), ... and the same of Y.
    DUVCVariables* table = DUVCVariables::variables();
    const int links = static_cast<int>(kDUVUnifyMaxDepth) + 10;
    for (const char* name : {"X", "Y"}) {
        for (int i = 0; i < links; i++) {
            std::string next = std::string("f(:") + name + std::to_string(i + 1) + ")";
            std::string key = name + std::to_string(i);
            table->store_forLabel(term(next.c_str()), BUXCString::stringWithChars(key.c_str()));
        }
    }
    EXPECT_FALSE(DUVFUnifyTerms(sources(), term(":X0"), term(":Y0"), table));
    // Binding the end of a chain to its start would close a cycle deeper than the walk goes.
    std::string last = ":X" + std::to_string(links);
    EXPECT_FALSE(DUVFUnifyTerms(sources(), term(last.c_str()), term(":X0"), table));
    EXPECT_FALSE(table->containsLabel(BUXCString::stringWithChars(last.c_str() + 1)));
}

}  // namespace
