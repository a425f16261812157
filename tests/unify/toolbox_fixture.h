// A source of constants and volatiles for the toolbox tests: the constants c = 3 and
// greeting = "hi", the volatiles count (1, 2, 3, ... on each call) and broken (gives nothing).
#pragma once

#include <gtest/gtest.h>

#include "bux/object_map.h"
#include "bux/pointer_map.h"
#include "bux/string.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/sources.h"
#include "term_text.h"

namespace toolbox {

inline int64_t gCount = 0;

inline DUVBTerm* countVolatile(BUXBObject*) { return DUVCNumber::numberWithSint(++gCount); }
inline DUVBTerm* brokenVolatile(BUXBObject*) { return nullptr; }

class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        gCount = 0;
        BUXCObjectMap* constants = BUXCObjectMap::mapWithCapacity(8);
        constants->store_forKey(termtext::term("3"), BUX_STR("c"));
        constants->store_forKey(termtext::term("\"hi\""), BUX_STR("greeting"));
        BUXCPointerMap* volatiles = BUXCPointerMap::mapWithCapacity(4);
        volatiles->store_forKey(reinterpret_cast<void*>(&countVolatile), BUX_STR("count"));
        volatiles->store_forKey(reinterpret_cast<void*>(&brokenVolatile), BUX_STR("broken"));
        iMaps.reset(DUVCTermMaps::mapsWithConstants_volatiles(constants, volatiles));
    }

    DUVTTermSources* sources() { return iMaps.get(); }

    BUXTRef<DUVCTermMaps> iMaps;
};

}  // namespace toolbox
