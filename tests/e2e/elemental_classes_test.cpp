// Elementals made by class name through the real program, by every road: a knowledge file's
// "class" property, a frozen folder and the console's /create. Every elemental class of the
// program is tried on each road: those that stand alone are made, every other is refused with the
// warning for a class that is not valid, and the program stays up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "e2e/session.h"
#include "support/elemental_classes.h"

using e2e::Quor;
using e2e::Scratch;
using quortest::kElementalClasses;

namespace {

std::string warningFor(const char* name) {
    return std::string("warning: class ") + name + " specified in JSON file is not valid ...";
}

std::string labelOf(size_t i) { return "c" + std::to_string(i); }

// Stands in for a frozen elemental of any class: it codes itself under that class's name with the
// fields every elemental codes (GUID, label, no alias, no properties, flags), followed by an empty
// label list (what an observer codes after them).
class FrozenStandIn : public BUXBObject {
    BUX_CLASS(FrozenStandIn, BUXBObject)

public:
    FrozenStandIn* initWithName_guid_label(const char* name, BUXCGuid* guid, const std::string& label) {
        iName = name;
        iGuid = guid;
        iLabel = BUXCString::stringWithChars(label.c_str());
        return this;
    }
    const char* className() const override { return iName; }
    bool encodeWithCoder(BUXBEncoder* coder) override {
        BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(4);
        return labels && coder->encodeObject(iGuid) && coder->encodeBool(true) && coder->encodeObject(iLabel) &&
               coder->encodeBool(false) && coder->encodeBool(false) && coder->encodeUint32(0) &&
               coder->encodeObject(labels);
    }

private:
    const char* iName = nullptr;
    BUXCGuid* iGuid = nullptr;     // pooled by the caller
    BUXCString* iLabel = nullptr;  // pooled
};

BUX_IMPLEMENT_CLASS(FrozenStandIn, &BUXPEncodable);

bool encodeInto(const std::string& path, const std::vector<BUXBObject*>& objects) {
    BUXCStreamIO* made = BUXCStreamIO::alloc();
    BUXTRef<BUXCStreamIO> stream = BUXTRef<BUXCStreamIO>::adopt(made ? made->initWithPath_access(path.c_str(), "wb") : nullptr);
    BUXCBinaryEncoder* coder = BUXCBinaryEncoder::alloc();
    BUXTRef<BUXCBinaryEncoder> encoder = BUXTRef<BUXCBinaryEncoder>::adopt(coder ? coder->init() : nullptr);
    if (!stream || !encoder || !encoder->beginWithTarget(stream.get())) return false;
    bool ok = true;
    for (BUXBObject* object : objects) ok = ok && encoder->encodeObject(object);
    encoder->cease();
    return ok;
}

// A frozen folder holding one elemental of every class of the table, labelled c0, c1, ...
void writeFrozenFolder(const Scratch& scratch, const std::string& folder) {
    scratch.write(folder + "/.keep", "");
    std::vector<BUXBObject*> guids;
    for (size_t i = 0; i < std::size(kElementalClasses); i++) {
        BUXCGuid* guid = BUXCGuid::staticGuid();
        ASSERT_NE(guid, nullptr);
        guids.push_back(guid);
        FrozenStandIn* standIn = FrozenStandIn::alloc();
        BUXTRef<FrozenStandIn> held =
            BUXTRef<FrozenStandIn>::adopt(standIn ? standIn->initWithName_guid_label(kElementalClasses[i].name, guid, labelOf(i)) : nullptr);
        ASSERT_TRUE(held);
        std::string file = scratch.path(folder + "/" + guid->toString()->chars() + ".bin");
        ASSERT_TRUE(encodeInto(file, {held.get()}));
    }
    ASSERT_TRUE(encodeInto(scratch.path(folder + "/.contents.bin"), guids));
}

enum class Road { Load, Kindle, Create };

}  // namespace

TEST(ElementalClasses, EveryClassIsMadeOrRefusedByEveryRoadAndTheProgramStaysUp) {
    const size_t classes = std::size(kElementalClasses);
    for (Road road : {Road::Load, Road::Kindle, Road::Create}) {
        SCOPED_TRACE(road == Road::Load ? "load" : road == Road::Kindle ? "kindle" : "create");
        Scratch scratch;
        // A fact to ask about once every class has been tried.
        std::string knowledge = "probe {\n    (1);\n}\n";
        if (road == Road::Load) {
            for (size_t i = 0; i < classes; i++) {
                knowledge += labelOf(i) + " {class = " + kElementalClasses[i].name + "}\n";
            }
        }
        scratch.write("kb.txt", knowledge);
        if (road == Road::Kindle) writeFrozenFolder(scratch, "frozen");
        if (::testing::Test::HasFatalFailure()) return;

        Quor quor(Quor::Mode::Pipes, scratch.path(), {"kb.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        if (road == Road::Kindle) {
            quor.type("/kindle(\"frozen\")");
            ASSERT_TRUE(quor.waitFor("kindle : completed")) << quor.output();
        }
        if (road == Road::Create) {
            for (size_t i = 0; i < classes; i++) {
                quor.type("/create(" + labelOf(i) + ", " + kElementalClasses[i].name + ")");
                ASSERT_TRUE(quor.waitForLines("create : ", i + 1)) << quor.output();
            }
        }
        // Elementals that were made live through their attachment and the substrate's pulses (a
        // scan samples every quarter of a second: five samples span more than a pulse; a ticker
        // made here keeps it from ever ending on its own); then the program still answers.
        // Lines are taken in turn: the listing runs before the scan, which never ends here and
        // holds the console's one routine worker.
        quor.type("/list(all)");
        quor.type("/scan");
        ASSERT_TRUE(quor.waitForLines("scan : ", 5)) << quor.output();
        quor.type("#probe(:x)");
        ASSERT_TRUE(quor.waitFor("-> ( 1 ) := 1.00")) << quor.output();

        const std::string& out = quor.output();
        for (size_t i = 0; i < classes; i++) {
            const char* name = kElementalClasses[i].name;
            SCOPED_TRACE(name);
            bool warned = out.find(warningFor(name)) != std::string::npos;
            EXPECT_EQ(warned, !kElementalClasses[i].standsAlone) << out;
            if (!kElementalClasses[i].standsAlone) {
                // Nothing of a refused class was made.
                EXPECT_EQ(out.find(std::string(" ") + name + "\t" + labelOf(i)), std::string::npos) << out;
            }
        }
        quor.type("/bye");
        // The refused classes make the script's status 1.
        EXPECT_EQ(quor.finish(), 1) << quor.output();
    }
}

// A class name that no class registers is said on every road, with the label it was meant for,
// and the road goes on as it does without a class: a knowledge block becomes a fact holder, a
// /create makes one, and a frozen file of that class fails to decode while the rest are kindled.
TEST(ElementalClasses, ClassNamesNothingRegistersAreSaidAndFallBack) {
    const struct {
        Road road;
        const char* label;
        const char* name;
        const char* fallback;  // what shows the road went on
    } cases[] = {
        {Road::Load, "colour", "DUVCLetterd", "-> ( red ) := 1.00"},
        {Road::Create, "x", "AlsoNoSuch", "create : okay."},
        {Road::Kindle, "frozenc", "NoSuchFrozen", "failed to decode "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::string knowledge = "probe {\n    (1);\n}\n";
        if (c.road == Road::Load) knowledge += std::string(c.label) + " {class = " + c.name + "} {\n    (red);\n}\n";
        scratch.write("kb.txt", knowledge);
        if (c.road == Road::Kindle) {
            scratch.write("frozen/.keep", "");
            BUXCGuid* guid = BUXCGuid::staticGuid();
            ASSERT_NE(guid, nullptr);
            FrozenStandIn* standIn = FrozenStandIn::alloc();
            BUXTRef<FrozenStandIn> held =
                BUXTRef<FrozenStandIn>::adopt(standIn ? standIn->initWithName_guid_label(c.name, guid, c.label) : nullptr);
            ASSERT_TRUE(held);
            ASSERT_TRUE(encodeInto(scratch.path(std::string("frozen/") + guid->toString()->chars() + ".bin"), {held.get()}));
            ASSERT_TRUE(encodeInto(scratch.path("frozen/.contents.bin"), {guid}));
        }
        Quor quor(Quor::Mode::Pipes, scratch.path(), {"kb.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        if (c.road == Road::Load) quor.type(std::string("#") + c.label + "(:c)");
        if (c.road == Road::Create) quor.type(std::string("/create(") + c.label + ", " + c.name + ")");
        if (c.road == Road::Kindle) quor.type("/kindle(\"frozen\")");
        ASSERT_TRUE(quor.waitFor(c.fallback)) << quor.output();
        EXPECT_TRUE(quor.waitFor(std::string(c.label) + " : warning: elemental class " + c.name +
                                 " specified in JSON file is unknown ..."))
            << quor.output();
        if (c.road == Road::Create) {
            quor.type("/list");
            ASSERT_TRUE(quor.waitFor("elementals listed in")) << quor.output();
            EXPECT_NE(quor.output().find(std::string("DUVCLettered\t") + c.label), std::string::npos) << quor.output();
        }
        quor.type("/bye");
        // The refused classes make the script's status 1.
        EXPECT_EQ(quor.finish(), 1) << quor.output();
    }
}
