// The classes the program may make elementals of by name, against the table the end-to-end tests
// make them from.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "reasoning/substrate/elemental.h"
#include "support/elemental_classes.h"

namespace {

// The program's own elemental classes (the test programs add classes of their own).
void collect(BUXTClass* cls, void* context) {
    std::string name = cls->className();
    bool own = name.rfind("DUV", 0) == 0 || name.rfind("QOR", 0) == 0;
    if (own && cls->isSubclassOfClass(DUVBElemental::staticClass())) {
        (*static_cast<std::map<std::string, bool>*>(context))[name] = DUVFElementalClassStandsAlone(cls);
    }
}

}  // namespace

TEST(ElementalClasses, TheTableNamesEveryRegisteredElementalClassAndWhetherItStandsAlone) {
    std::map<std::string, bool> registered;
    BUXTClass::eachClass(collect, &registered);
    std::map<std::string, bool> table;
    for (const quortest::ElementalClass& entry : quortest::kElementalClasses) {
        // A class the build leaves out (the sentence parser without link-grammar) is not registered.
        if (BUXTClass::classNamed(entry.name)) table[entry.name] = entry.standsAlone;
    }
    EXPECT_EQ(registered, table);
    // No class outside the elementals is marked.
    EXPECT_FALSE(DUVFElementalClassStandsAlone(BUXTClass::classNamed("BUXCString")));
    EXPECT_FALSE(DUVFElementalClassStandsAlone(nullptr));
}
