/*
 * Checks the primitives that take a functor apart, build one from a label and a list of terms, and
 * search its terms. The rows work as in the frame tests: goal text, status, then printed answers
 * ending in "@1" or "@0". A variable in the result place is solved, and a bound term there is
 * compared.
 */
#include <gtest/gtest.h>

#include "reasoning/primitives/functors.h"
#include "structures_fixture.h"

using structures::runCases;

namespace {

constexpr uint32_t kOK = 0, kBad = 12;

TEST(Functors, LengthAndLabel) {
    // As with frames, 2.5 matches a length of 2 and stays 2.500000 in the answer. f() is a functor
    // of length 0, but a bare f is a symbol and malformed.
    runCases(DUVFPrimitiveFuncLength, {
        {"fun.length(f(a, b), :n)", kOK, {"[f(a, b), 2] @1"}},
        {"fun.length(f(), :n)", kOK, {"[f(), 0] @1"}},
        {"fun.length(f(a, b), 2)", kOK, {"[f(a, b), 2] @1"}},
        {"fun.length(f(a, b), 2.5)", kOK, {"[f(a, b), 2.500000] @1"}},
        {"fun.length(f(a, b), 3)", kOK, {"[f(a, b), 3] @0"}},
        {"fun.length(f, :n)", kBad, {}},
        {"fun.length(f(a), x)", kBad, {}},
        {"fun.length(f(a))", kBad, {}},
    });
    runCases(DUVFPrimitiveFuncLabel, {
        {"fun.label(f(a), :l)", kOK, {"[f(a), f] @1"}},
        {"fun.label(f(a), f)", kOK, {"[f(a), f] @1"}},
        {"fun.label(f(a), g)", kOK, {"[f(a), g] @0"}},
        {"fun.label(f(a), \"f\")", kBad, {}},
        {"fun.label([a], :l)", kBad, {}},
    });
}

TEST(Functors, TermsChecksAndPatterns) {
    // A list with variables is a pattern, and a variable used twice must get the same value: [:x,
    // :x] matches f(1, 1) but not f(1, 2), where :x stays unbound in the answer.
    runCases(DUVFPrimitiveFuncTerms, {
        {"fun.terms(f(1, 2), :t)", kOK, {"[f(1, 2), [1, 2]] @1"}},
        {"fun.terms(f(1, 2), [1, 2])", kOK, {"[f(1, 2), [1, 2]] @1"}},
        {"fun.terms(f(1, 2), [1])", kOK, {"[f(1, 2), [1]] @0"}},
        {"fun.terms(f(1, 2), [:x, 2])", kOK, {"[f(1, 2), [1, 2]] @1"}},
        {"fun.terms(f(1, 2), [:x, :x])", kOK, {"[f(1, 2), [:x, :x]] @0"}},
        {"fun.terms(f(1, 1), [:x, :x])", kOK, {"[f(1, 1), [1, 1]] @1"}},
        {"fun.terms(f(1, 2), [:x])", kOK, {"[f(1, 2), [:x]] @0"}},
        {"fun.terms(f(1), 1)", kBad, {}},
        {"fun.terms(1, :t)", kBad, {}},
    });
}

TEST(Functors, MakeBuildsOrChecks) {
    runCases(DUVFPrimitiveFuncMake, {
        {"fun.make(f, [1, 2], :g)", kOK, {"[f, [1, 2], f(1, 2)] @1"}},
        {"fun.make(f, [], :g)", kOK, {"[f, [], f()] @1"}},
        {"fun.make(f, [1], f(1))", kOK, {"[f, [1], f(1)] @1"}},
        {"fun.make(f, [1], g(1))", kOK, {"[f, [1], g(1)] @0"}},
        {"fun.make(f, [1], f(1, 2))", kOK, {"[f, [1], f(1, 2)] @0"}},
        {"fun.make(f, [1], 5)", kOK, {"[f, [1], 5] @0"}},
        {"fun.make(f, 1, :g)", kBad, {}},
        {"fun.make(\"f\", [1], :g)", kBad, {}},
    });
}

// A variable gives one answer per term, so f() gives none, while a search in f() gives one "@0"
// answer. A search accepts a pattern but binds nothing: p(:x, 2) matches p(5, 2) and is still
// printed with :x.
TEST(Functors, MemberEnumeratesOrSearches) {
    runCases(DUVFPrimitiveFuncMember, {
        {"fun.member(f(a, b), :m)", kOK, {"[f(a, b), a] @1", "[f(a, b), b] @1"}},
        {"fun.member(f(), :m)", kOK, {}},
        {"fun.member(f(a, b), b)", kOK, {"[f(a, b), b] @1"}},
        {"fun.member(f(p(1, 3), p(5, 2)), p(:x, 2))", kOK, {"[f(p(1, 3), p(5, 2)), p(:x, 2)] @1"}},
        {"fun.member(f(p(1, 2)), p(:x, :x))", kOK, {"[f(p(1, 2)), p(:x, :x)] @0"}},
        {"fun.member(f(a), c)", kOK, {"[f(a), c] @0"}},
        {"fun.member(f(), c)", kOK, {"[f(), c] @0"}},
        {"fun.member(f, c)", kBad, {}},
    });
}

}  // namespace
