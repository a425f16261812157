/*
 * Checks the symbol primitives that cut, join and compare names, using tables of calls written as
 * knowledge text. runCases calls the primitive for each row and compares status and answers.
 * Results print without quotes, which tells a symbol from a string with the same letters.
 */
#include <gtest/gtest.h>

#include "reasoning/primitives/symbols.h"
#include "structures_fixture.h"

using structures::runCases;

namespace {

constexpr uint32_t kOK = 0, kBad = 12, kNoMem = 2;

TEST(Symbols, SubTakesPartsInsideTheName) {
    // Unlike str.sub, a part outside the name is an error, not an empty result. The huge length is
    // 2^64 - 1: added to the start 1 it wraps to 0 in 64 bits, so a bounds check on the sum would
    // accept it.
    runCases(DUVFPrimitiveSymbolSub, {
        {"sym.sub(hello, 1, 3, :r)", kOK, {"[hello, 1, 3, ell] @1"}},
        {"sym.sub(hello, 1, 4, :r)", kOK, {"[hello, 1, 4, ello] @1"}},
        {"sym.sub(hello, 1, 3, ell)", kOK, {"[hello, 1, 3, ell] @1"}},
        {"sym.sub(hello, 1, 3, \"ell\")", kOK, {"[hello, 1, 3, \"ell\"] @0"}},
        {"sym.sub(hello, 0, 0, :r)", kOK, {"[hello, 0, 0, ] @1"}},
        {"sym.sub(a2, 1, 1, :r)", kOK, {"[a2, 1, 1, 2] @1"}},
        // Parts outside the name are refused without an answer, whatever the sizes' kind.
        {"sym.sub(hello, 3, 5, :r)", kNoMem, {}},
        {"sym.sub(hello, 5, 0, :r)", kNoMem, {}},
        {"sym.sub(hello, -1, 2, :r)", kNoMem, {}},
        {"sym.sub(hello, 1, -1, :r)", kNoMem, {}},
        {"sym.sub(hello, 1, 18446744073709551615u, :r)", kNoMem, {}},
        {"sym.sub(\"hello\", 1, 3, :r)", kBad, {}},
        {"sym.sub(hello, a, 3, :r)", kBad, {}},
        {"sym.sub(hello, 1, 3)", kBad, {}},
    });
}

TEST(Symbols, CatMakesValidSymbols) {
    // The joined text is made into a valid symbol: a space becomes an underscore, a comma a dot,
    // and "1x" gets a leading a.
    runCases(DUVFPrimitiveSymbolCat, {
        {"sym.cat(ab, cd, :r)", kOK, {"[ab, cd, abcd] @1"}},
        {"sym.cat(ab, \"c d\", :r)", kOK, {"[ab, \"c d\", abc_d] @1"}},
        {"sym.cat(1, x, :r)", kOK, {"[1, x, a1x] @1"}},
        {"sym.cat(a, \",\", b, :r)", kOK, {"[a, \",\", b, a.b] @1"}},
        {"sym.cat(ab, cd, abcd)", kOK, {"[ab, cd, abcd] @1"}},
        {"sym.cat(ab, cd, abc)", kOK, {"[ab, cd, abc] @0"}},
        {"sym.cat(:r)", kBad, {}},
    });
}

TEST(Symbols, CmpOrdersNames) {
    // A symbol against a string has no order to bind, so :c gives status 24, although a bound 1
    // holds.
    runCases(DUVFPrimitiveSymbolCmp, {
        {"sym.cmp(b, a, :c)", kOK, {"[b, a, 1] @1"}},
        {"sym.cmp(a, a, :c)", kOK, {"[a, a, 0] @1"}},
        {"sym.cmp(B, a, :c)", kOK, {"[B, a, -1] @1"}},
        {"sym.cmp(B, a, :c, insensitive)", kOK, {"[B, a, 1, insensitive] @1"}},
        {"sym.cmp(B, b, :c, Insensitive)", kOK, {"[B, b, 0, Insensitive] @1"}},
        {"sym.cmp(B, a, :c, sensitive)", kOK, {"[B, a, -1, sensitive] @1"}},
        {"sym.cmp(a, \"a\", 1)", kOK, {"[a, \"a\", 1] @1"}},
        {"sym.cmp(a, b, -1)", kOK, {"[a, b, -1] @1"}},
        {"sym.cmp(a, b, 1)", kOK, {"[a, b, 1] @0"}},
        {"sym.cmp(a, b, x)", kOK, {"[a, b, x] @0"}},
        {"sym.cmp(a, \"a\", :c)", 24, {}},
        {"sym.cmp(a, b, :c, \"insensitive\")", kBad, {}},
        {"sym.cmp(a, b)", kBad, {}},
    });
}

}  // namespace
