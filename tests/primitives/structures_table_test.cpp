#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "reasoning/primitives/frames.h"
#include "reasoning/primitives/functors.h"
#include "reasoning/primitives/lists.h"
#include "reasoning/primitives/strings.h"
#include "reasoning/primitives/symbols.h"
#include "reasoning/primitives/table.h"
#include "structures_fixture.h"

namespace {

// Every name of the five structure families is registered with its own function.
TEST(StructuresTable, EveryNameHasItsFunction) {
    const std::map<std::string, DUVTPrimitiveFunction> expected = {
        {"lst.make", DUVFPrimitiveListMake},       {"lst.length", DUVFPrimitiveListLength},
        {"lst.member", DUVFPrimitiveListMember},   {"lst.except", DUVFPrimitiveListExcept},
        {"lst.remove", DUVFPrimitiveListRemove},   {"lst.head", DUVFPrimitiveListHead},
        {"lst.tail", DUVFPrimitiveListTail},       {"lst.rest", DUVFPrimitiveListRest},
        {"lst.init", DUVFPrimitiveListInit},       {"lst.empty", DUVFPrimitiveListEmpty},
        {"lst.item", DUVFPrimitiveListItem},       {"lst.cat", DUVFPrimitiveListCat},
        {"lst.flip", DUVFPrimitiveListFlip},       {"lst.diff", DUVFPrimitiveListDiff},
        {"lst.span", DUVFPrimitiveListSpan},       {"lst.swap", DUVFPrimitiveListSwap},
        {"lst.incl", DUVFPrimitiveListIncl},       {"lst.excl", DUVFPrimitiveListExcl},
        {"lst.join", DUVFPrimitiveListJoin},       {"fun.length", DUVFPrimitiveFuncLength},
        {"fun.member", DUVFPrimitiveFuncMember},   {"fun.label", DUVFPrimitiveFuncLabel},
        {"fun.terms", DUVFPrimitiveFuncTerms},     {"fun.make", DUVFPrimitiveFuncMake},
        {"frm.make", DUVFPrimitiveFrameMake},      {"frm.length", DUVFPrimitiveFrameLength},
        {"frm.fetch", DUVFPrimitiveFrameFetch},    {"frm.store", DUVFPrimitiveFrameStore},
        {"frm.empty", DUVFPrimitiveFrameEmpty},    {"frm.label", DUVFPrimitiveFrameLabel},
        {"frm.labels", DUVFPrimitiveFrameLabels},  {"frm.values", DUVFPrimitiveFrameValues},
        {"frm.pairs", DUVFPrimitiveFrameSlots},    {"frm.cat", DUVFPrimitiveFrameCat},
        {"frm.sub", DUVFPrimitiveFrameSub},        {"str.cat", DUVFPrimitiveStringCat},
        {"str.tokenize", DUVFPrimitiveStringTokenize}, {"str.tosym", DUVFPrimitiveStringSymbolize},
        {"str.length", DUVFPrimitiveStringLength}, {"str.tolower", DUVFPrimitiveStringToLower},
        {"str.toupper", DUVFPrimitiveStringToUpper}, {"str.tonum", DUVFPrimitiveStringToNumber},
        {"str.sub", DUVFPrimitiveStringSub},       {"str.rest", DUVFPrimitiveStringRest},
        {"str.cmp", DUVFPrimitiveStringCmp},       {"str.trim", DUVFPrimitiveStringTrim},
        {"str.trim.head", DUVFPrimitiveStringTrimHead}, {"str.trim.tail", DUVFPrimitiveStringTrimTail},
        {"str.head", DUVFPrimitiveStringStartWith}, {"str.tail", DUVFPrimitiveStringEndWith},
        {"str.flip", DUVFPrimitiveStringFlip},     {"str.find", DUVFPrimitiveStringFind},
        {"str.swap", DUVFPrimitiveStringReplace},  {"sym.sub", DUVFPrimitiveSymbolSub},
        {"sym.cat", DUVFPrimitiveSymbolCat},       {"sym.cmp", DUVFPrimitiveSymbolCmp},
    };
    uint32_t count = 0;
    const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
    std::map<std::string, DUVTPrimitiveFunction> found;
    for (uint32_t i = 0; i < count; i++) {
        std::string name = rows[i].mName;
        for (const char* prefix : {"lst.", "fun.", "frm.", "str.", "sym."}) {
            if (name.compare(0, std::strlen(prefix), prefix) == 0) found[name] = rows[i].mFunction;
        }
    }
    EXPECT_EQ(found.size(), expected.size());
    for (const auto& [name, function] : expected) {
        EXPECT_EQ(found[name], function) << name;
        // Without a results deque every one of them is malformed, whatever its terms.
        uint8_t flags = 0;
        for (const char* text : {"[a, b, c, d]", "[\"a\", \"b\", 1, 2]", "[{a = 1}, a, 1, :g]", "[f(a), :x, :y]"}) {
            DUVCList* terms = structures::termsOf(text);
            ASSERT_NE(terms, nullptr);
            DUVCPredicate* predicate = DUVCPredicate::predicateWithLabel_terms(BUXCString::stringWithChars(name.c_str()), terms);
            EXPECT_EQ(function(nullptr, nullptr, predicate, nullptr, &flags), 12u) << name << text;
        }
    }
}

}  // namespace
