#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include "reasoning/primitives/table.h"
#include "structures_fixture.h"

namespace {

// Every primitive of the five structure families (each name with its family's prefix, read from
// the table) refuses a call without a results deque as malformed, whatever its terms.
TEST(StructuresTable, EveryNameOfTheFamiliesRefusesACallWithoutResults) {
    const char* const prefixes[] = {"lst.", "fun.", "frm.", "str.", "sym."};
    uint32_t count = 0;
    const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
    std::map<std::string, int> perFamily;
    for (uint32_t i = 0; i < count; i++) {
        std::string name = rows[i].mName;
        const char* const* prefix = std::find_if(std::begin(prefixes), std::end(prefixes), [&](const char* p) {
            return name.compare(0, std::strlen(p), p) == 0;
        });
        if (prefix == std::end(prefixes)) continue;
        perFamily[*prefix]++;
        uint8_t flags = 0;
        for (const char* text : {"[a, b, c, d]", "[\"a\", \"b\", 1, 2]", "[{a = 1}, a, 1, :g]", "[f(a), :x, :y]"}) {
            DUVCList* terms = structures::termsOf(text);
            ASSERT_NE(terms, nullptr);
            DUVCPredicate* predicate = DUVCPredicate::predicateWithLabel_terms(BUXCString::stringWithChars(name.c_str()), terms);
            EXPECT_EQ(rows[i].mFunction(nullptr, nullptr, predicate, nullptr, &flags), 12u) << name << text;
        }
    }
    for (const char* prefix : prefixes) EXPECT_GT(perFamily[prefix], 0) << prefix;
}

}  // namespace
