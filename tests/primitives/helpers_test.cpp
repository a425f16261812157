// The helpers shared by the primitive families: the list printer, the number reader and the
// rule-body reader.
#include <gtest/gtest.h>

#include "primitives/primitive_support.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/terms/atoms.h"

namespace {

// Returns the printed text, or "status n" when the printer refuses, so that a failure shows up as
// a readable mismatch in the table.
std::string printList(const char* list, const char* separator) {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(8);
    DUVBTerm* term = prim::term(list);
    uint32_t status = DUVFSPrintList(builder, BUXCString::stringWithChars(separator), term->asList());
    if (status != kBUXStatusOK) return "status " + std::to_string(status);
    return builder->chars();
}

TEST(PrimitiveHelpers, PrintList) {
    // Nested lists are printed as if their elements stood in the outer list, with the same
    // separator. In [a, []] the separator after a is already written when the empty list turns out
    // to add nothing, which leaves "a,". Unsigned numbers print without their suffix.
    struct {
        const char* list;
        const char* separator;
        const char* expected;
    } cases[] = {
        {"[a, \"b c\", 3]", ",", "a,b c,3"},
        {"[a, [b, c], d]", "-", "a-b-c-d"},
        {"[[a, b], [c]]", ", ", "a, b, c"},
        {"[]", ",", ""},
        {"[x]", ",", "x"},
        {"[2.5, 3u, -4]", " ", "2.500000 3 -4"},
        {"[a, b]", "", "ab"},
        // An element that is not printed never counts as written, so from then on the separator
        // follows every element, the last one included.
        {"[a, f(x), b]", ",", "a,,b,"},
        {"[:v, a]", "/", "/a/"},
        {"[a, []]", ",", "a,"},
    };
    for (const auto& c : cases) EXPECT_EQ(printList(c.list, c.separator), c.expected) << c.list;
}

// The form of the text picks the kind: a suffix u or a 0x prefix gives an unsigned number, a
// point, an exponent or a suffix f gives a real, and the rest are signed. In 0x1F the F is a
// digit, not a suffix: 1 * 16 + 15 = 31. One more than the largest signed value is refused and not
// turned into an unsigned number.
TEST(PrimitiveHelpers, ParseStringForNumber) {
    struct {
        const char* text;
        uint32_t status;
        const char* kind;  // "sint", "uint", "real"
        const char* printed;
    } cases[] = {
        {"12", 0, "sint", "12"},
        {"-3", 0, "sint", "-3"},
        {"+3", 0, "sint", "3"},
        {"12u", 0, "uint", "12"},
        {"2.5", 0, "real", "2.500000"},
        {"-2.5", 0, "real", "-2.500000"},
        {"2f", 0, "real", "2"},
        {"2.5f", 0, "real", "2.500000"},
        {"7", 0, "sint", "7"},
        {"0x1F", 0, "uint", "31"},
        {"1e5", 0, "real", "100000"},
        {"-1.5e-3", 0, "real", "-0.001500"},
        {"9223372036854775807", 0, "sint", "9223372036854775807"},
        {"18446744073709551615u", 0, "uint", "18446744073709551615"},
        // Values that do not fit, or text after the number, never convert.
        {"9223372036854775808", 20, "", ""},
        {"18446744073709551616u", 20, "", ""},
        {"-1u", 20, "", ""},
        {"12abc", 20, "", ""},
        {"1.5.2", 20, "", ""},
        {"abc", 20, "", ""},
        {"", 20, "", ""},
        {"f", 20, "", ""},
        {"u", 20, "", ""},
    };
    for (const auto& c : cases) {
        DUVCNumber* number = nullptr;
        uint32_t status = DUVFParseStringForNumber(BUXCString::stringWithChars(c.text), &number);
        EXPECT_EQ(status, c.status) << c.text;
        // A refused text must leave the output pointer null, and then there is no value to look
        // at.
        if (status != kBUXStatusOK) {
            EXPECT_EQ(number, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(number, nullptr) << c.text;
        BUXCNumber* value = number->value();
        // The kind is compared as well as the text, since 2f prints as "2" just as a signed 2
        // would.
        std::string kind = value->isSint() ? "sint" : value->isUint() ? "uint" : value->isReal() ? "real" : "bool";
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_EQ(prim::show(number), c.printed) << c.text;
    }
}

TEST(PrimitiveHelpers, PrototypeProcessBody) {
    // A body is a list of entries [options, goal]. The goal is a functor or the pair [label,
    // [terms]], so [p] and [p, a] are refused. Option names ignore case, as CUT and Trigger show,
    // and the options may also hold a truth value and a frame. In the printed form "#" is missing
    // from a primitive, "!" marks negate, "@" trigger and "^" cut.
    struct {
        const char* body;
        uint32_t status;
        const char* goals;  // the goals' printed forms
    } cases[] = {
        {"[[[], p(:x)], [[negate], q(:x)]]", 0, "#p(:x), !#q(:x)"},
        {"[[[primitive], add(1, 2, :z)]]", 0, "add(1, 2, :z)"},
        {"[[[primitive, offload], [add, [1, 2, :z]]]]", 0, "add(1, 2, :z)"},
        {"[[[CUT, Trigger], p(a)]]", 0, "@p(a)^"},
        {"[[[<0.5|1>, {w = 1}], p(a)]]", 0, "#p(a) {w = 1} <0.500000|1>"},
        {"[[[unknown, 3], p]]", 12, ""},
        {"[]", 0, ""},
        {"[p(a)]", 12, ""},
        {"[[[], p(a), x]]", 12, ""},
        {"[[[]]]", 12, ""},
        {"[[x, p(a)]]", 12, ""},
        {"[[[], x]]", 12, ""},
        {"[[[], \"p\"]]", 12, ""},
        {"[[[], [p]]]", 12, ""},
        {"[[[], [p, a]]]", 12, ""},
        {"[[[], p(a)], 3]", 12, ""},
    };
    // An empty body is valid and must still give a goals object, which is empty. One bad entry,
    // like the 3 in the last row, refuses the whole body.
    for (const auto& c : cases) {
        DUVCPredicates* goals = nullptr;
        uint32_t status = DUVFPrototypeProcessBody(prim::term(c.body)->asList(), &goals);
        EXPECT_EQ(status, c.status) << c.body;
        if (status != kBUXStatusOK) continue;
        ASSERT_NE(goals, nullptr) << c.body;
        EXPECT_EQ(prim::show(goals), c.goals) << c.body;
    }
    // The flag bits themselves (offload does not show in the printed form).
    DUVCPredicates* goals = nullptr;
    // Each entry has other options, so flags carried over from one goal to the next would show up
    // below.
    ASSERT_EQ(DUVFPrototypeProcessBody(
                  prim::term("[[[primitive, offload], [add, [1]]], [[negate, cut], p(1)], [[], q(2)]]")->asList(), &goals),
              kBUXStatusOK);
    ASSERT_EQ(goals->count(), 3u);
    // The flags are compared as a whole, so an extra bit fails as well as a missing one.
    EXPECT_EQ(goals->fetchAtIndex(0)->flags(), kDUVPredicatePrimitive | kDUVPredicateOffload);
    EXPECT_EQ(goals->fetchAtIndex(1)->flags(), kDUVPredicateNegate | kDUVPredicateCut);
    EXPECT_EQ(goals->fetchAtIndex(2)->flags(), 0);
}

TEST(PrimitiveHelpers, AnswersCarryThePredicateLabel) {
    DUVCPredicate* predicate = prim::predicate("p.q(1, :x, 3)");
    BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
    // With null in place of the terms, the answer takes the predicate's own list, which is why the
    // pointers are compared below.
    ASSERT_EQ(DUVFPrimitiveAnswer(results, predicate, nullptr, 0.5f), kBUXStatusOK);
    // Index 1 is :x, counted from 0, so the new list is [1, 2, 3].
    DUVCList* solved = DUVFPrimitiveTermsReplacing(predicate, 1, DUVCNumber::numberWithSint(2));
    ASSERT_NE(solved, nullptr);
    ASSERT_EQ(DUVFPrimitiveAnswer(results, predicate, solved, 1.0f), kBUXStatusOK);
    // The deque was made with capacity 1 and must have grown to take the second answer.
    ASSERT_EQ(results->count(), 2u);
    auto* first = static_cast<DUVCStatement*>(results->fetchAtIndex(0));
    auto* second = static_cast<DUVCStatement*>(results->fetchAtIndex(1));
    EXPECT_EQ(prim::show(first), "p.q(1, :x, 3) := 0.50");
    EXPECT_EQ(first->terms(), predicate->terms());
    EXPECT_EQ(prim::show(second), "p.q(1, 2, 3) := 1.00");
    // The predicate's own list is never changed.
    EXPECT_EQ(prim::show(predicate->terms()), "[1, :x, 3]");
    // Three terms have the indexes 0 to 2, so 3 is one past the end and gives null instead of a
    // list.
    EXPECT_EQ(DUVFPrimitiveTermsReplacing(predicate, 3, DUVCNumber::numberWithSint(2)), nullptr);
}

}  // namespace
