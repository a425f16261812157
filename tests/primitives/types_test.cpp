// Type tests: one table of (predicate, expected summary) covering each test's kinds, and the
// shapes that are malformed.
#include <gtest/gtest.h>

#include "primitives/primitive_support.h"
#include "reasoning/primitives/types.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/builders.h"

namespace {

// Rows pair a parsed predicate with the summary its type test must give: "1" or "0" for an answer,
// "status 12" for a malformed shape. The table loop also checks that an answered test hands back
// the predicate's own terms. Kinds that the text form does not offer are built as term objects and
// passed through prim::callWith, and a last test covers calls that have no deque for their
// answers.
struct TypeCase {
    DUVTPrimitiveFunction function;
    const char* text;
    const char* expected;
};

// Some kinds overlap: "a" is an atom and a string but not a symbol, and a is an atom and a symbol
// but not a string. is.final looks through nested terms, so one variable deep inside [a, [b,
// [:c]]] makes it 0. A list with an open tail, [1| :t], is not a list here.
TEST(TypeTests, AnswerEachKind) {
    // Parity goes by the number's kind as well as its value: 2 and 4u are even, but the real 2.0
    // is neither even nor odd. The odd negative row matters because -3 % 2 is -1 in C++, so a
    // comparison of the remainder with 1 would miss it.
    const TypeCase cases[] = {
        {DUVFPrimitiveIsNumber, "is.number(1)", "1"},
        {DUVFPrimitiveIsNumber, "is.number(2.5)", "1"},
        {DUVFPrimitiveIsNumber, "is.number(3u)", "1"},
        {DUVFPrimitiveIsNumber, "is.number(\"1\")", "0"},
        {DUVFPrimitiveIsNumber, "is.number(:x)", "0"},
        {DUVFPrimitiveIsAtom, "is.atom(a)", "1"},
        {DUVFPrimitiveIsAtom, "is.atom(\"a\")", "1"},
        {DUVFPrimitiveIsAtom, "is.atom([1])", "0"},
        {DUVFPrimitiveIsAtom, "is.atom(:x)", "0"},
        {DUVFPrimitiveIsAtom, "is.atom(f(1))", "0"},
        {DUVFPrimitiveIsString, "is.string(\"a\")", "1"},
        {DUVFPrimitiveIsString, "is.string(a)", "0"},
        {DUVFPrimitiveIsSymbol, "is.symbol(a)", "1"},
        {DUVFPrimitiveIsSymbol, "is.symbol(\"a\")", "0"},
        {DUVFPrimitiveIsSymbol, "is.symbol([a])", "0"},
        {DUVFPrimitiveIsBinary, "is.binary(a)", "0"},
        {DUVFPrimitiveIsList, "is.list([])", "1"},
        {DUVFPrimitiveIsList, "is.list([1, 2])", "1"},
        {DUVFPrimitiveIsList, "is.list([1| :t])", "0"},
        {DUVFPrimitiveIsList, "is.list(a)", "0"},
        {DUVFPrimitiveIsFunc, "is.func(f(1))", "1"},
        {DUVFPrimitiveIsFunc, "is.func(f)", "0"},
        {DUVFPrimitiveIsFrame, "is.frame({})", "1"},
        {DUVFPrimitiveIsFrame, "is.frame({a = 1})", "1"},
        {DUVFPrimitiveIsFrame, "is.frame([])", "0"},
        {DUVFPrimitiveIsRange, "is.range(<0|1>)", "1"},
        {DUVFPrimitiveIsRange, "is.range([0, 1])", "0"},
        {DUVFPrimitiveIsVariable, "is.variable(:x)", "1"},
        {DUVFPrimitiveIsVariable, "is.variable(_)", "1"},
        {DUVFPrimitiveIsVariable, "is.variable(x)", "0"},
        {DUVFPrimitiveIsFinal, "is.final(f(1, 2))", "1"},
        {DUVFPrimitiveIsFinal, "is.final(f(1, :y))", "0"},
        {DUVFPrimitiveIsFinal, "is.final([a, [b, [:c]]])", "0"},
        {DUVFPrimitiveIsFinal, "is.final({a = [1]})", "1"},
        {DUVFPrimitiveIsEscaper, "is.escaper(a)", "0"},
        {DUVFPrimitiveIsGuid, "is.guid(a)", "0"},
        {DUVFPrimitiveIsEven, "is.even(2)", "1"},
        {DUVFPrimitiveIsEven, "is.even(-4)", "1"},
        {DUVFPrimitiveIsEven, "is.even(0)", "1"},
        {DUVFPrimitiveIsEven, "is.even(3)", "0"},
        {DUVFPrimitiveIsEven, "is.even(4u)", "1"},
        {DUVFPrimitiveIsEven, "is.even(2.0)", "0"},
        {DUVFPrimitiveIsEven, "is.even(\"2\")", "0"},
        {DUVFPrimitiveIsEven, "is.even(:x)", "0"},
        {DUVFPrimitiveIsOdd, "is.odd(-3)", "1"},
        {DUVFPrimitiveIsOdd, "is.odd(7u)", "1"},
        {DUVFPrimitiveIsOdd, "is.odd(4)", "0"},
        {DUVFPrimitiveIsOdd, "is.odd(3.0)", "0"},
        {DUVFPrimitiveIsOdd, "is.odd(a)", "0"},
        // Shapes: exactly one term.
        {DUVFPrimitiveIsAtom, "is.atom()", "status 12"},
        {DUVFPrimitiveIsAtom, "is.atom(1, 2)", "status 12"},
        {DUVFPrimitiveIsOdd, "is.odd(1, 3)", "status 12"},
    };
    for (const TypeCase& c : cases) {
        prim::Outcome out = prim::call(c.function, c.text);
        EXPECT_EQ(prim::summary(out), c.expected) << c.text;
        // A refused call has no answer to look into, so the checks below are only for calls that
        // succeeded, including those that answered 0.
        if (out.status == kBUXStatusOK) {
            // A test answers the predicate's own terms and binds nothing.
            EXPECT_EQ(out.count(), 1u) << c.text;
            // The terms are compared by identity: an equal copy of the list would fail.
            EXPECT_EQ(out.answer()->terms(), out.predicate->terms()) << c.text;
            // The label is compared by its shown text, so this check does not demand the same
            // object.
            EXPECT_EQ(prim::show(out.answer()->label()), prim::show(out.predicate->label())) << c.text;
        }
    }
}

// Terms the knowledge text cannot write directly: GUIDs, binaries and booleans; escapers.
TEST(TypeTests, AnswerBuiltTerms) {
    // The primitive function is passed explicitly to callWith, so one label can serve for every
    // test below.
    BUXCString* label = BUXCString::stringWithChars("is");
    // Wraps a term as the single argument, the only shape the type tests accept; the nullptr ends
    // the list.
    auto one = [&](DUVBTerm* term) {
        return DUVCPredicate::predicateWithLabel_terms(label, DUVCList::listWithTerms(term, nullptr));
    };
    DUVCGuid* guid = DUVCGuid::staticGuid();
    // Four bytes are enough, as only the kind of the term is tested and not its content.
    DUVCBinary* binary = DUVCBinary::binaryWithValue(BUXCData::dataWithLength(4));
    ASSERT_NE(binary, nullptr);
    // GUIDs and binaries both count as atoms, yet a GUID is not a symbol and a binary is not a
    // string.
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsGuid, one(guid))), "1");
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsAtom, one(guid))), "1");
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsSymbol, one(guid))), "0");
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsBinary, one(binary))), "1");
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsAtom, one(binary))), "1");
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsString, one(binary))), "0");
    // A boolean is an integer of 0 or 1 for parity.
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsOdd, one(DUVCNumber::numberWithBool(true)))), "1");
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsEven, one(DUVCNumber::numberWithBool(false)))), "1");
    // Being a boolean does not stop a term from being a number, even when its value is false.
    EXPECT_EQ(prim::summary(prim::callWith(DUVFPrimitiveIsNumber, one(DUVCNumber::numberWithBool(false)))), "1");
    // An escaper does not unify with itself, so only the answer's value is read.
    EXPECT_EQ(prim::call(DUVFPrimitiveIsEscaper, "is.escaper(\\:x)").value(), 1.0f);
    // The C++ literal yields a single backslash before :x. Escaping changes the kind of the term:
    // it is an escaper, and no longer answers as a variable.
    EXPECT_EQ(prim::call(DUVFPrimitiveIsVariable, "is.variable(\\:x)").value(), 0.0f);
}

// Both predicates answer 1 in the table above, so the missing deque alone makes them malformed.
// One kind test and one parity test are tried.
TEST(TypeTests, WithoutResultsDequeAreMalformed) {
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveIsAtom, "is.atom(a)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveIsEven, "is.even(2)"), kBUXStatusMalformed);
}

}  // namespace
