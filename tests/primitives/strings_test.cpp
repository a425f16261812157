/*
 * Runs the string primitives on calls written as knowledge text and checks the status and printed
 * answers of each. In most tests runCases takes a table: it reads a row's text into a predicate,
 * calls the primitive and compares what comes back, in order. An answer is the predicate's terms
 * with bound results filled in, followed by @1 when it holds or @0 when it does not. Messages
 * printed to stdout are outside the tables, so the tests that check them use call directly, and
 * the split helper is called without a predicate.
 */
#include <gtest/gtest.h>

#include "reasoning/primitives/strings.h"
#include "structures_fixture.h"

using structures::call;
using structures::runCases;

namespace {

// Status values the rows expect. A false answer is still kOK with one @0 entry, while kBad and
// kNoMem rows expect no answers. Here kNoMem is what str.rest returns for a start that is not
// inside the text.
constexpr uint32_t kOK = 0, kBad = 12, kNoMem = 2;

TEST(Strings, CatJoinsTextsAndPrintedForms) {
    // The last term is the result and the terms before it are joined: strings give their raw text,
    // others their printed form, so "a", 1, b becomes "a1b". A list keeps the quotes of its
    // strings, and an unbound :v is joined as the text ":v". The "%s%d" row makes sure that text
    // is never taken as a format. A bound result must be an equal string: the symbol ab does not
    // match "ab" and gives @0.
    runCases(DUVFPrimitiveStringCat, {
        {"str.cat(\"a\", 1, b, :r)", kOK, {"[\"a\", 1, b, \"a1b\"] @1"}},
        {"str.cat(\"%s%d\", \"x\", :r)", kOK, {"[\"%s%d\", \"x\", \"%s%dx\"] @1"}},
        {"str.cat([\"x\", y], \"!\", :r)", kOK, {"[[\"x\", y], \"!\", \"[\\\"x\\\", y]!\"] @1"}},
        {"str.cat(\"v=\", :v, :r)", kOK, {"[\"v=\", :v, \"v=:v\"] @1"}},
        {"str.cat(\"a\", \"b\", \"ab\")", kOK, {"[\"a\", \"b\", \"ab\"] @1"}},
        {"str.cat(\"a\", \"b\", \"ba\")", kOK, {"[\"a\", \"b\", \"ba\"] @0"}},
        {"str.cat(\"a\", \"b\", ab)", kOK, {"[\"a\", \"b\", ab] @0"}},
        {"str.cat(\"a\")", kBad, {}},
    });
}

TEST(Strings, TokenizeSplitsChecksAndJoins) {
    // The second term is a set of single delimiters, so " ;" cuts "a b;c" at both the space and
    // the semicolon. Empty pieces are dropped, and an empty set returns the whole text as one
    // token. With an unbound first term the call joins instead, and a nested list is flattened
    // with the same separator: [a, [1, 2], "c"] gives "a-1-2-c". In a bound list a repeated :x
    // must meet equal tokens, so "a a" holds and "a b" does not.
    runCases(DUVFPrimitiveStringTokenize, {
        {"str.tokenize(\"a,,b,\", \",\", :l)", kOK, {"[\"a,,b,\", \",\", [\"a\", \"b\"]] @1"}},
        {"str.tokenize(\"\", \",\", :l)", kOK, {"[\"\", \",\", []] @1"}},
        {"str.tokenize(\",,\", \",\", :l)", kOK, {"[\",,\", \",\", []] @1"}},
        {"str.tokenize(\"abc\", \"\", :l)", kOK, {"[\"abc\", \"\", [\"abc\"]] @1"}},
        {"str.tokenize(\"a b;c\", \" ;\", :l)", kOK, {"[\"a b;c\", \" ;\", [\"a\", \"b\", \"c\"]] @1"}},
        {"str.tokenize(:s, \"-\", [\"a\", \"b\"])", kOK, {"[\"a-b\", \"-\", [\"a\", \"b\"]] @1"}},
        {"str.tokenize(:s, \"-\", [a, [1, 2], \"c\"])", kOK, {"[\"a-1-2-c\", \"-\", [a, [1, 2], \"c\"]] @1"}},
        // An element the join cannot print is skipped, and the separator then follows every element.
        {"str.tokenize(:s, \"-\", [a, f(x), b])", kOK, {"[\"a--b-\", \"-\", [a, f(x), b]] @1"}},
        {"str.tokenize(\"a b\", \" \", [:x, :x])", kOK, {"[\"a b\", \" \", [:x, :x]] @0"}},
        {"str.tokenize(\"a a\", \" \", [:x, :x])", kOK, {"[\"a a\", \" \", [:x, :x]] @1"}},
        {"str.tokenize(\"a a\", \" \", [\"a\"])", kOK, {"[\"a a\", \" \", [\"a\"]] @0"}},
        {"str.tokenize(\"a\", 1, :l)", kBad, {}},
        {"str.tokenize(\"a\", \",\", x)", kBad, {}},
        {"str.tokenize(:s, \",\", x)", kBad, {}},
        {"str.tokenize(a, \",\", [x])", kBad, {}},
    });
}

TEST(Strings, SymbolizeLengthAndCase) {
    // The space is turned into an underscore to make a symbol, and a symbol passes through
    // unchanged. The second term has to be a symbol or a variable: a different symbol gives @0,
    // but the string "abc" is refused as malformed even though its letters agree.
    runCases(DUVFPrimitiveStringSymbolize, {
        {"str.tosym(\"hello world\", :y)", kOK, {"[\"hello world\", hello_world] @1"}},
        {"str.tosym(abc, :y)", kOK, {"[abc, abc] @1"}},
        {"str.tosym(\"abc\", abc)", kOK, {"[\"abc\", abc] @1"}},
        {"str.tosym(\"abc\", abd)", kOK, {"[\"abc\", abd] @0"}},
        {"str.tosym(\"abc\", \"abc\")", kBad, {}},
        {"str.tosym(1, :y)", kBad, {}},
    });
    // A bound number is compared with the length, so 4 for "abc" is a false answer, whereas a term
    // that is not a number is malformed.
    runCases(DUVFPrimitiveStringLength, {
        {"str.length(\"\", :n)", kOK, {"[\"\", 0] @1"}},
        // Bytes, not characters: a two-byte UTF-8 letter and four ASCII letters.
        {"str.length(\"\xc3\xa9tude\", :n)", kOK, {"[\"\xc3\xa9tude\", 6] @1"}},
        {"str.length(\"abc\", 3)", kOK, {"[\"abc\", 3] @1"}},
        {"str.length(\"abc\", 4)", kOK, {"[\"abc\", 4] @0"}},
        {"str.length(\"abc\", x)", kBad, {}},
        {"str.length(abc, :n)", kBad, {}},
    });
    // Only ASCII letters change; the two bytes of the sharp s come out as they went in. The
    // literal is split after \x9f because a hex escape takes every hex digit that follows, and the
    // letter e would be read as part of it.
    runCases(DUVFPrimitiveStringToUpper, {
        {"str.toupper(\"stra\xc3\x9f" "e 1\", :t)", kOK, {"[\"stra\xc3\x9f" "e 1\", \"STRA\xc3\x9f" "E 1\"] @1"}},
        {"str.toupper(\"ab\", \"AB\")", kOK, {"[\"ab\", \"AB\"] @1"}},
        {"str.toupper(\"ab\", \"Ab\")", kOK, {"[\"ab\", \"Ab\"] @0"}},
        {"str.toupper(\"ab\", ab)", kBad, {}},
    });
    runCases(DUVFPrimitiveStringToLower, {
        {"str.tolower(\"AbC\xc3\x89\", :t)", kOK, {"[\"AbC\xc3\x89\", \"abc\xc3\x89\"] @1"}},
        {"str.tolower(1, :t)", kBad, {}},
    });
}

TEST(Strings, ToNumberBothWays) {
    // The whole text has to be a number, so "4x" answers @0 and leaves :n unbound. The suffixes u
    // and f and the 0x prefix are accepted, but "-3u" is not. The second term's kind counts only
    // once the text has parsed: with y, "4x" is false while "42" is malformed. With :s unbound the
    // number is printed into a string, where 3.0 becomes "3" and 2.5 becomes "2.500000".
    runCases(DUVFPrimitiveStringToNumber, {
        {"str.tonum(\"42\", :n)", kOK, {"[\"42\", 42] @1"}},
        {"str.tonum(\"42\", 42.0)", kOK, {"[\"42\", 42] @1"}},
        {"str.tonum(\"42\", 41)", kOK, {"[\"42\", 41] @0"}},
        {"str.tonum(\"2.5\", :n)", kOK, {"[\"2.5\", 2.500000] @1"}},
        {"str.tonum(\"4x\", :n)", kOK, {"[\"4x\", :n] @0"}},
        {"str.tonum(\"4x\", y)", kOK, {"[\"4x\", y] @0"}},
        {"str.tonum(\"1.5x\", :n)", kOK, {"[\"1.5x\", :n] @0"}},
        {"str.tonum(\"1e5\", :n)", kOK, {"[\"1e5\", 100000] @1"}},
        {"str.tonum(\"-3u\", :n)", kOK, {"[\"-3u\", :n] @0"}},
        {"str.tonum(\"\", :n)", kOK, {"[\"\", :n] @0"}},
        {"str.tonum(\"12u\", :n)", kOK, {"[\"12u\", 12] @1"}},
        {"str.tonum(\"-12\", :n)", kOK, {"[\"-12\", -12] @1"}},
        {"str.tonum(\"1.5f\", :n)", kOK, {"[\"1.5f\", 1.500000] @1"}},
        {"str.tonum(\"0x1f\", :n)", kOK, {"[\"0x1f\", 31] @1"}},
        {"str.tonum(:s, 3.0)", kOK, {"[\"3\", 3] @1"}},
        {"str.tonum(:s, 2.5)", kOK, {"[\"2.500000\", 2.500000] @1"}},
        {"str.tonum(\"42\", y)", kBad, {}},
        {"str.tonum(:s, :n)", kBad, {}},
        {"str.tonum(s, 1)", kBad, {}},
    });
}

TEST(Strings, SubAndRestCountBytes) {
    // The numbers are a start and a length, not an end: 1, 3 takes bytes 1 to 3 of "hello", which
    // is "ell". A range that leaves the text is not clipped: 3, 5 would reach 8 in a text of 5
    // bytes, so the result is "" rather than "lo", and the answer still holds. Negative values
    // give "" too.
    runCases(DUVFPrimitiveStringSub, {
        {"str.sub(\"hello\", 1, 3, :r)", kOK, {"[\"hello\", 1, 3, \"ell\"] @1"}},
        {"str.sub(\"hello\", 1, 4, :r)", kOK, {"[\"hello\", 1, 4, \"ello\"] @1"}},
        {"str.sub(\"hello\", 3, 5, :r)", kOK, {"[\"hello\", 3, 5, \"\"] @1"}},
        {"str.sub(\"hello\", 5, 0, :r)", kOK, {"[\"hello\", 5, 0, \"\"] @1"}},
        {"str.sub(\"hello\", -1, 2, :r)", kOK, {"[\"hello\", -1, 2, \"\"] @1"}},
        {"str.sub(\"hello\", 1, -1, :r)", kOK, {"[\"hello\", 1, -1, \"\"] @1"}},
        {"str.sub(\"hello\", 1, 3, \"ell\")", kOK, {"[\"hello\", 1, 3, \"ell\"] @1"}},
        {"str.sub(\"hello\", 1, 3, \"el\")", kOK, {"[\"hello\", 1, 3, \"el\"] @0"}},
        {"str.sub(hello, 1, 3, :r)", kBad, {}},
        {"str.sub(\"hello\", a, 3, :r)", kBad, {}},
    });
    // Unlike str.sub, a start outside the text fails with a status and no answer. The start must
    // be below the length, so 5 is refused for "hello" and 0 is refused for the empty text.
    runCases(DUVFPrimitiveStringRest, {
        {"str.rest(\"hello\", 2, :r)", kOK, {"[\"hello\", 2, \"llo\"] @1"}},
        {"str.rest(\"hello\", 2, \"llo\")", kOK, {"[\"hello\", 2, \"llo\"] @1"}},
        {"str.rest(\"hello\", 5, :r)", kNoMem, {}},
        {"str.rest(\"\", 0, :r)", kNoMem, {}},
        {"str.rest(\"hello\", -1, :r)", kNoMem, {}},
        {"str.rest(\"hello\", x, :r)", kBad, {}},
    });
}

TEST(Strings, CmpOrdersTexts) {
    // The result is -1, 0 or 1. "B" comes before "a" because its byte is smaller (66 against 97),
    // and the insensitive option turns that into 1. Against the number 5 a bound 1 holds, but an
    // unbound :c has no order to receive and gives status 24. A bound result that is no number is
    // just false.
    runCases(DUVFPrimitiveStringCmp, {
        {"str.cmp(\"a\", \"b\", :c)", kOK, {"[\"a\", \"b\", -1] @1"}},
        {"str.cmp(\"B\", \"a\", :c)", kOK, {"[\"B\", \"a\", -1] @1"}},
        {"str.cmp(\"B\", \"a\", :c, insensitive)", kOK, {"[\"B\", \"a\", 1, insensitive] @1"}},
        {"str.cmp(\"B\", \"a\", :c, Insensitive)", kOK, {"[\"B\", \"a\", 1, Insensitive] @1"}},
        {"str.cmp(\"ab\", \"AB\", 0, insensitive)", kOK, {"[\"ab\", \"AB\", 0, insensitive] @1"}},
        {"str.cmp(\"a\", 5, 1)", kOK, {"[\"a\", 5, 1] @1"}},
        {"str.cmp(\"a\", \"b\", \"x\")", kOK, {"[\"a\", \"b\", \"x\"] @0"}},
        {"str.cmp(\"a\", 5, :c)", 24, {}},
        {"str.cmp(\"a\", \"b\")", kBad, {}},
    });
    // The reason for the refusal goes to stdout, so the capture has to start before the call and
    // be read before the checks. The text is searched for, not compared whole, which leaves room
    // for anything printed around it.
    testing::internal::CaptureStdout();
    structures::Outcome outcome = call(DUVFPrimitiveStringCmp, "str.cmp(\"a\", \"b\", :c, \"insensitive\")");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, kBad);
    EXPECT_NE(printed.find("str.cmp - when specified, the fourth term must be a symbol"), std::string::npos) << printed;
}

TEST(Strings, TrimFamily) {
    // The result is the second term and the optional third is a set of characters, not a word:
    // "xy" strips every x and y from both ends of "xxabyx" in whatever order they come. Without it
    // only the space is trimmed, so the leading \t stays.
    runCases(DUVFPrimitiveStringTrim, {
        {"str.trim(\"  ab  \", :r)", kOK, {"[\"  ab  \", \"ab\"] @1"}},
        {"str.trim(\"\\tab \", :r)", kOK, {"[\"\\tab \", \"\\tab\"] @1"}},
        {"str.trim(\"xxabyx\", :r, \"xy\")", kOK, {"[\"xxabyx\", \"ab\", \"xy\"] @1"}},
        {"str.trim(\"   \", :r)", kOK, {"[\"   \", \"\"] @1"}},
        {"str.trim(\"\", :r)", kOK, {"[\"\", \"\"] @1"}},
        {"str.trim(\" a \", \"a\")", kOK, {"[\" a \", \"a\"] @1"}},
        {"str.trim(\" a \", \" a\")", kOK, {"[\" a \", \" a\"] @0"}},
        // A set that is not a string leaves the single space, and the answer keeps every term.
        {"str.trim(\" a \", :r, 5)", kOK, {"[\" a \", \"a\", 5] @1"}},
        {"str.trim(a, :r)", kBad, {}},
        {"str.trim(\"a\")", kBad, {}},
    });
    // Each one-sided form must leave the other end alone, and a text made only of spaces must end
    // up empty from either side.
    runCases(DUVFPrimitiveStringTrimHead, {
        {"str.trim.head(\"  ab  \", :r)", kOK, {"[\"  ab  \", \"ab  \"] @1"}},
        {"str.trim.head(\"   \", :r)", kOK, {"[\"   \", \"\"] @1"}},
    });
    runCases(DUVFPrimitiveStringTrimTail, {
        {"str.trim.tail(\"  ab  \", :r)", kOK, {"[\"  ab  \", \"  ab\"] @1"}},
        {"str.trim.tail(\"   \", :r)", kOK, {"[\"   \", \"\"] @1"}},
    });
}

TEST(Strings, HeadTailAndFlip) {
    // The empty prefix holds for every text here, even the empty one, where str.find answers
    // false. Only the symbol insensitive makes "ABC" match "abc"; sensitive keeps the exact
    // comparison.
    runCases(DUVFPrimitiveStringStartWith, {
        {"str.head(\"abc\", \"\")", kOK, {"[\"abc\", \"\"] @1"}},
        {"str.head(\"\", \"\")", kOK, {"[\"\", \"\"] @1"}},
        {"str.head(\"abc\", \"ab\")", kOK, {"[\"abc\", \"ab\"] @1"}},
        {"str.head(\"abc\", \"ABC\")", kOK, {"[\"abc\", \"ABC\"] @0"}},
        {"str.head(\"abc\", \"ABC\", insensitive)", kOK, {"[\"abc\", \"ABC\", insensitive] @1"}},
        {"str.head(\"abc\", \"ABC\", sensitive)", kOK, {"[\"abc\", \"ABC\", sensitive] @0"}},
        {"str.head(\"ab\", \"abc\")", kOK, {"[\"ab\", \"abc\"] @0"}},
        {"str.head(\"abc\", \"a\", x, y)", kBad, {}},
        {"str.head(\"abc\", a)", kBad, {}},
    });
    // A suffix longer than the text must give a false answer.
    runCases(DUVFPrimitiveStringEndWith, {
        {"str.tail(\"abc\", \"bc\")", kOK, {"[\"abc\", \"bc\"] @1"}},
        {"str.tail(\"abc\", \"BC\", insensitive)", kOK, {"[\"abc\", \"BC\", insensitive] @1"}},
        {"str.tail(\"bc\", \"abc\")", kOK, {"[\"bc\", \"abc\"] @0"}},
    });
    // Reversal works in both directions, so either term may be unbound, but not both. With two
    // strings the call only tests whether one is the other reversed.
    runCases(DUVFPrimitiveStringFlip, {
        {"str.flip(\"abc\", :b)", kOK, {"[\"abc\", \"cba\"] @1"}},
        {"str.flip(:a, \"abc\")", kOK, {"[\"cba\", \"abc\"] @1"}},
        {"str.flip(\"abc\", \"cba\")", kOK, {"[\"abc\", \"cba\"] @1"}},
        {"str.flip(\"abc\", \"aba\")", kOK, {"[\"abc\", \"aba\"] @0"}},
        {"str.flip(:a, :b)", kBad, {}},
        {"str.flip(\"abc\", abc)", kBad, {}},
        {"str.flip(abc, :b)", kBad, {}},
    });
}

TEST(Strings, FindOccurrences) {
    // A variable position gets one answer per occurrence, and the search goes on after the end of
    // each match: "aa" in "aaaa" is found at 0 and 2, not at 1. When nothing is found the variable
    // is bound to -1 and the answer holds, yet a bound -1 is false, since a bound position asks
    // whether the text stands there. Without a third term the call only tests containment.
    runCases(DUVFPrimitiveStringFind, {
        {"str.find(\"banana\", \"an\", :p)", kOK, {"[\"banana\", \"an\", 1] @1", "[\"banana\", \"an\", 3] @1"}},
        {"str.find(\"aaaa\", \"aa\", :p)", kOK, {"[\"aaaa\", \"aa\", 0] @1", "[\"aaaa\", \"aa\", 2] @1"}},
        {"str.find(\"banana\", \"x\", :p)", kOK, {"[\"banana\", \"x\", -1] @1"}},
        {"str.find(\"\", \"x\", :p)", kOK, {"[\"\", \"x\", -1] @1"}},
        {"str.find(\"banana\", \"x\", -1)", kOK, {"[\"banana\", \"x\", -1] @0"}},
        {"str.find(\"banana\", \"na\", 4)", kOK, {"[\"banana\", \"na\", 4] @1"}},
        {"str.find(\"banana\", \"na\", 3)", kOK, {"[\"banana\", \"na\", 3] @0"}},
        {"str.find(\"banana\", \"na\", 2.0)", kOK, {"[\"banana\", \"na\", 2] @1"}},
        {"str.find(\"\", \"\")", kOK, {"[\"\", \"\"] @0"}},
        {"str.find(\"abc\", \"\")", kOK, {"[\"abc\", \"\"] @1"}},
        {"str.find(\"abc\", \"bc\")", kOK, {"[\"abc\", \"bc\"] @1"}},
        {"str.find(\"abc\", \"cb\")", kOK, {"[\"abc\", \"cb\"] @0"}},
        // Searching for the empty text would never move on: refused.
        {"str.find(\"abc\", \"\", :p)", kBad, {}},
        {"str.find(\"abc\", \"\", 0)", kBad, {}},
        {"str.find(\"abc\", \"a\", x)", kBad, {}},
        {"str.find(abc, \"a\")", kBad, {}},
        {"str.find(\"abc\")", kBad, {}},
    });
}

TEST(Strings, SwapReplacements) {
    // The match that starts earliest in the text wins over list order: in "abc", "ab" at 0 beats
    // "b" at 1, giving "2c". When two start at the same place, as "ab" and "a" do, the first
    // listed is taken here. In a flat list the first string is sought and the last one put in its
    // place, so "ignored" has no effect.
    runCases(DUVFPrimitiveStringReplace, {
        {"str.swap(\"aXbX\", [\"X\", \"-\"], :r)", kOK, {"[\"aXbX\", [\"X\", \"-\"], \"a-b-\"] @1"}},
        {"str.swap(\"abc\", [[\"b\", \"1\"], [\"ab\", \"2\"]], :r)", kOK,
         {"[\"abc\", [[\"b\", \"1\"], [\"ab\", \"2\"]], \"2c\"] @1"}},
        {"str.swap(\"abc\", [[\"ab\", \"1\"], [\"a\", \"2\"]], :r)", kOK,
         {"[\"abc\", [[\"ab\", \"1\"], [\"a\", \"2\"]], \"1c\"] @1"}},
        // Replaced text is not searched again, and replacements never overlap.
        {"str.swap(\"aaa\", [\"a\", \"aa\"], :r)", kOK, {"[\"aaa\", [\"a\", \"aa\"], \"aaaaaa\"] @1"}},
        {"str.swap(\"aaaa\", [\"aa\", \"b\"], :r)", kOK, {"[\"aaaa\", [\"aa\", \"b\"], \"bb\"] @1"}},
        {"str.swap(\"a.b.c\", [[\".\", \"/\"], [\"b\", \"B\"], [\"c\", \"\"]], :r)", kOK,
         {"[\"a.b.c\", [[\".\", \"/\"], [\"b\", \"B\"], [\"c\", \"\"]], \"a/B/\"] @1"}},
        {"str.swap(\"abc\", [\"b\"], :r)", kOK, {"[\"abc\", [\"b\"], \"abc\"] @1"}},
        {"str.swap(\"abc\", [\"a\", \"ignored\", \"z\"], :r)", kOK, {"[\"abc\", [\"a\", \"ignored\", \"z\"], \"zbc\"] @1"}},
        {"str.swap(\"abc\", [\"x\", \"y\"], \"abc\")", kOK, {"[\"abc\", [\"x\", \"y\"], \"abc\"] @1"}},
        {"str.swap(\"abc\", [\"x\", \"y\"], \"abd\")", kOK, {"[\"abc\", [\"x\", \"y\"], \"abd\"] @0"}},
        {"str.swap(\"abc\", [\"x\", \"y\"], abc)", kOK, {"[\"abc\", [\"x\", \"y\"], abc] @0"}},
        {"str.swap(\"abc\", [\"b\", 1], :r)", kBad, {}},
        {"str.swap(\"abc\", [], :r)", kBad, {}},
        {"str.swap(\"abc\", [\"\", \"x\"], :r)", kBad, {}},
        {"str.swap(\"abc\", \"b\", :r)", kBad, {}},
        {"str.swap(abc, [\"b\", \"c\"], :r)", kBad, {}},
    });
    testing::internal::CaptureStdout();
    structures::Outcome outcome = call(DUVFPrimitiveStringReplace, "str.swap(\"abc\", [[\"b\", 1]], :r)");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, kBad);
    EXPECT_NE(printed.find("str.swap - the lists of replacements must only contains strings."), std::string::npos)
        << printed;
    // The earlier capture has been read by now, which matters because googletest allows one stdout
    // capture at a time. A bad element in a flat list gives the same status as in a nested one,
    // but without a message.
    testing::internal::CaptureStdout();
    outcome = call(DUVFPrimitiveStringReplace, "str.swap(\"abc\", [\"b\", 1], :r)");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, kBad);
    EXPECT_EQ(printed, "");
}

TEST(Strings, SplitHelper) {
    struct Row {
        const char* text;
        const char* delimiters;
        const char* tokens;
    };
    // Empty text gives an empty list even when there are no delimiters, while "abc" without
    // delimiters stays one token. Each entry names Row because the loop cannot deduce an element
    // type from bare braces.
    for (const Row& row : {Row{"a,,b,", ",", "[\"a\", \"b\"]"}, Row{"", ",", "[]"}, Row{"", "", "[]"},
                           Row{"abc", "", "[\"abc\"]"}, Row{",,,", ",", "[]"}, Row{" x  y ", " ", "[\"x\", \"y\"]"}}) {
        DUVCList* tokens =
            DUVFStringSplit(BUXCString::stringWithChars(row.text), BUXCString::stringWithChars(row.delimiters));
        EXPECT_EQ(structures::show(tokens), row.tokens) << row.text;
    }
}

}  // namespace
