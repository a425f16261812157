// Term conversions: booleans, strings, flags, symbols, time to live, constants, and the mapping
// between terms and JSON values.
#include <gtest/gtest.h>

#include <string>

#include "bux/toolbox.h"
#include "json/reader.h"
#include "json/value.h"
#include "reasoning/terms/terms.h"
#include "terms_support.h"

namespace {

// A null term and a null printed form each become a fixed placeholder, so the result can go
// straight into a trace or a comparison without a check. toString() does return null for some
// terms, such as those nested too deeply.
std::string text(DUVBTerm* term) {
    if (!term) return "(nothing)";
    BUXCString* s = term->toString();
    return s ? s->chars() : "(unprintable)";
}

TEST(TermConversions, AtomToBoolean) {
    struct Case {
        DUVBTerm* atom;
        uint32_t status;
        bool value;
    };
    // Words match in any letter case and only as symbols: str("yes") is a wrong type although
    // sym("yes") is true. Numbers are true unless zero, so -2 counts as true.
    const Case cases[] = {
        {sym("TRUE"), kBUXStatusOK, true},   {sym("yes"), kBUXStatusOK, true},  {sym("No"), kBUXStatusOK, false},
        {sym("false"), kBUXStatusOK, false}, {num(0), kBUXStatusOK, false},     {num(-2), kBUXStatusOK, true},
        {str("yes"), kBUXStatusWrongType, false}, {sym("maybe"), kBUXStatusWrongType, false},
        {list({}), kBUXStatusWrongType, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.atom));
        // Starting from the opposite of the expected value proves that a success really writes the
        // result. For sym("No") the variable starts as true and must end as false. In the failing
        // rows it must keep its starting value.
        bool value = !c.value;
        const bool before = value;
        EXPECT_EQ(DUVFAtomToBoolean(c.atom, &value), c.status);
        EXPECT_EQ(value, c.status == kBUXStatusOK ? c.value : before);
    }
}

TEST(TermConversions, AtomToString) {
    EXPECT_STREQ(DUVFAtomToString(sym("abc"))->chars(), "abc");
    // A string yields its raw text here, without the quotes and backslashes that toString() would
    // add. The list below is no atom and falls back to its printed form.
    EXPECT_STREQ(DUVFAtomToString(str("a \"b\""))->chars(), "a \"b\"");
    EXPECT_STREQ(DUVFAtomToString(num(42))->chars(), "42");
    EXPECT_STREQ(DUVFAtomToString(list({sym("a")}))->chars(), "[a]");
}

TEST(TermConversions, ListOfFlagNames) {
    // A name sets the bit given by its position in the table, whatever its letter case. Unknown
    // symbols and non-symbols are skipped rather than failing the call, so only bit 0 is set here.
    EXPECT_EQ(DUVFDecodeListAsFlags(list({sym("Symbolize"), sym("other"), num(5)}), kJSONDecodeFlags, 2), 1u);
    EXPECT_EQ(DUVFDecodeListAsFlags(list({sym("stringify"), sym("SYMBOLIZE")}), kJSONDecodeFlags, 2), 3u);
    // 20 is 16 + 4, so just two of the three entries set a bit.
    EXPECT_EQ(DUVFDecodeListAsFlags(list({sym("loop"), sym("bundle"), str("assert")}), kImportFlags, 6), 20u);
    EXPECT_EQ(DUVFDecodeListAsFlags(list({}), kImportFlags, 6), 0u);
    EXPECT_EQ(DUVFDecodeListAsFlags(nullptr, kImportFlags, 6), 0u);
}

TEST(TermConversions, SymbolsFromStrings) {
    struct Case {
        const char* input;
        bool isSymbol;
        const char* symbol;
    };
    // A space becomes an underscore, a comma a dot and a slash the letter a. A leading digit or
    // underscore gets an a in front, and empty input gives a alone. The a*b+c row fails the symbol
    // check yet passes through the conversion unchanged, so the check is stricter than the
    // conversion.
    const Case cases[] = {
        {"e-mail", true, "e-mail"},
        {"a1.b_c", true, "a1.b_c"},
        {"3 apples, 2 pears", false, "a3_apples._2_pears"},
        {"x/y", false, "xay"},
        {"first name", false, "first_name"},
        {"_x", false, "a_x"},
        {"a*b+c", false, "a*b+c"},
        {"", false, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        BUXCString* input = BUXCString::stringWithChars(c.input);
        EXPECT_EQ(DUVFIsStringASymbol(input), c.isSymbol);
        DUVCSymbol* symbol = DUVFMakeSymbolFromString(input);
        ASSERT_NE(symbol, nullptr);
        EXPECT_STREQ(symbol->chars(), c.symbol);
        if (c.isSymbol) {
            // Text that is already a valid symbol is not copied: the symbol holds the very string
            // object passed in.
            EXPECT_EQ(symbol->value(), input);
        }
    }
}

TEST(TermConversions, TimeToLiveLeft) {
    const double now = BUXFNowInS();
    // The tolerance absorbs the time that passes between the two clock readings. 10 - 3 leaves
    // about 7, while 10 - 12 would be negative and is clamped to exactly 0, so the next check
    // needs no tolerance.
    EXPECT_NEAR(DUVFComputeNextTTL(10.0f, now - 3.0), 7.0f, 0.05f);
    EXPECT_EQ(DUVFComputeNextTTL(10.0f, now - 12.0), 0.0f);
}

TEST(TermConversions, ConstantValueFromAMapOfConstants) {
    BUXCObjectMap* constants = BUXCObjectMap::mapWithCapacity(4);
    // The map is keyed by the bare label string, not by a constant term. A label without an entry
    // gives null.
    constants->store_forKey(num(3), BUX_STR("pi"));
    DUVCConstant* pi = DUVCConstant::constantWithLabel(BUXCString::stringWithChars("pi"));
    EXPECT_STREQ(DUVFFetchConstantValueFromMap(constants, pi)->toString()->chars(), "3");
    EXPECT_EQ(DUVFFetchConstantValueFromMap(constants, DUVCConstant::constantWithLabel(BUX_STR("e"))), nullptr);
}

YOXCFrame* json(const char* document) {
    return YOXCReader::reader()->readFromString(BUXCString::stringWithChars(document));
}

TEST(JSONTerms, DecodingFollowsTheFlags) {
    YOXCFrame* doc = json("{\"name\": \"Bob\", \"age\": 42, \"tags\": [\"a b\", \"c\"], \"nick\": null, "
                          "\"first name\": true, \"ratio\": 0.5}");
    ASSERT_NE(doc, nullptr);
    struct Case {
        uint8_t flags;
        const char* frame;
    };
    // With no flags, text that is a valid symbol becomes a symbol and other text stays a string.
    // Symbolize converts the rest too, so "a b" turns into a_b, and stringify keeps each text
    // value a string. Labels are made into symbols in all three rows.
    const Case cases[] = {
        {0, "{name = Bob, age = 42, tags = [\"a b\", c], nick = null, first_name = true, ratio = 0.500000}"},
        {kDUVJSONDecodeSymbolize, "{name = Bob, age = 42, tags = [a_b, c], nick = null, first_name = true, ratio = 0.500000}"},
        {kDUVJSONDecodeStringify,
         "{name = \"Bob\", age = 42, tags = [\"a b\", \"c\"], nick = null, first_name = true, ratio = 0.500000}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        DUVCFrame* frame = DUVFJSONDecodeFrame(doc, c.flags);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(text(frame), c.frame);
    }
    DUVCFrame* plain = DUVFJSONDecodeFrame(doc, 0);
    EXPECT_TRUE(plain->fetchForString(BUX_STR("name"))->isSymbol());
    EXPECT_TRUE(plain->fetchForString(BUX_STR("nick"))->isSymbol());
    DUVCList* tags = plain->fetchForString(BUX_STR("tags"))->asList();
    ASSERT_NE(tags, nullptr);
    EXPECT_TRUE(tags->isFinal());
    // The list counts as one level and its atoms as another.
    EXPECT_EQ(tags->depth(), 2u);
}

TEST(JSONTerms, EncodingLeavesOutTermsWithoutAJSONForm) {
    // The variable and the functor are dropped without leaving a gap, so five terms give three
    // elements and the string at position 2 moves to index 1. Symbols and strings both become JSON
    // strings.
    YOXBValue* array = DUVFJSONEncodeValue(list({num(1), var("x"), str("a"), sym("b"), func("f", {})}));
    ASSERT_NE(array, nullptr);
    ASSERT_TRUE(array->isArray());
    YOXCArray* a = array->asArray();
    ASSERT_EQ(a->count(), 3u);
    EXPECT_EQ(a->atIndex(0)->asAtom()->asNumber()->value()->sint(), 1);
    EXPECT_STREQ(a->atIndex(1)->asAtom()->asString()->value()->chars(), "a");
    EXPECT_STREQ(a->atIndex(2)->asAtom()->asString()->value()->chars(), "b");

    // An entry whose value has no JSON form is left out, but the frame itself is still produced,
    // here empty. A term with no JSON form passed on its own gives null instead.
    YOXCFrame* onlyVariable = DUVFJSONEncodeFrame(frame({{"v", var("x")}}));
    ASSERT_NE(onlyVariable, nullptr);
    EXPECT_EQ(onlyVariable->count(), 0u);
    EXPECT_EQ(DUVFJSONEncodeValue(DUVCRange::rangeWithValue({0.0f, 1.0f})), nullptr);
    EXPECT_EQ(DUVFJSONEncodeValue(DUVCGuid::staticGuid()), nullptr);

    // Through JSON and back: a frame of atoms, lists and frames.
    DUVCFrame* original = frame({{"a", num(1)}, {"b", list({sym("x"), str("y z")})}, {"c", frame({{"d", sym("e")}})}});
    // The trip restores the kinds because x is a valid symbol and "y z" is not. A string such as
    // "x" would come back as a symbol.
    DUVCFrame* back = DUVFJSONDecodeFrame(DUVFJSONEncodeFrame(original), 0);
    // The printed text shows a string turned into a symbol, which the hash alone would miss.
    EXPECT_EQ(text(back), text(original));
    EXPECT_EQ(back->hashCode(), original->hashCode());
}

}  // namespace
