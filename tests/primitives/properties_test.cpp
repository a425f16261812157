// peek, poke and qor.lst: the calling elemental's identity and properties, the refusals of the
// wrong way of running (in place or offloaded), and the listing of a real substrate.
#include <gtest/gtest.h>

#include "bux/toolbox.h"
#include "primitives/elemental_support.h"
#include "primitives/primitive_support.h"
#include "reasoning/primitives/properties.h"
#include "reasoning/terms/atoms.h"

namespace {

// One call on the fixture's elemental and the summary it must give. The rows of a table run in
// order on the same elemental, so a row may depend on a poke made by an earlier one.
struct PropertyCase {
    DUVTPrimitiveFunction function;
    const char* text;
    const char* expected;
};

class PropertyPrimitives : public ::testing::Test {
protected:
    // Runs before each test on a new fixture, so a property poked in one test is not there in the
    // next. The first elemental has a label only; the second has the alias "lobby" as well.
    void SetUp() override {
        iOwner = BUXTRef<PrimitiveRecorder>::adopt(PrimitiveRecorder::make("room"));
        iAliased = BUXTRef<PrimitiveRecorder>::adopt(PrimitiveRecorder::make("hall", "lobby"));
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use both
        // elementals without checking them again.
        ASSERT_TRUE(iOwner && iAliased);
    }
    // A null owner is replaced by iOwner, so this helper cannot make an offloaded call. Tests that
    // need one use prim::call directly and leave the owner out.
    prim::Outcome call(DUVTPrimitiveFunction function, const char* text, DUVBElemental* owner = nullptr) {
        return prim::call(function, text, nullptr, owner ? owner : iOwner.get());
    }
    std::string guidText(DUVBElemental* elemental) { return BUXFFormatGuid(elemental->guid()->data())->chars(); }

    BUXTRef<PrimitiveRecorder> iOwner;
    BUXTRef<PrimitiveRecorder> iAliased;
};

TEST_F(PropertyPrimitives, PeekIdentity) {
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSelfPeek, "peek(label, :l)")), "1 {l=room}");
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSelfPeek, "peek(class, :c)")), "1 {c=PrimitiveRecorder}");
    // An elemental without an alias gives one false answer, neither a failure status nor an empty
    // result; the next line asks the same of the elemental that has one.
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSelfPeek, "peek(alias, :a)")), "0");
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSelfPeek, "peek(alias, :a)", iAliased.get())), "1 {a=lobby}");
    // With a value in place of the variable, peek compares: "room" is the label of iOwner and
    // "hall" that of the other elemental, so the truth values are 1 and 0.
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSelfPeek, "peek(label, room)")), "1");
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSelfPeek, "peek(label, hall)")), "0");
    // The label and class are symbols, the GUID a string of its text form.
    prim::Outcome out = call(DUVFPrimitiveSelfPeek, "peek(label, :l)");
    EXPECT_TRUE(out.bound("l")->isSymbol());
    out = call(DUVFPrimitiveSelfPeek, "peek(guid, :g)");
    // bound() gives null when g is unbound or the answer does not match, hence the fatal check
    // before the term is used.
    DUVBTerm* g = out.bound("g");
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(g->isString());
    EXPECT_EQ(g->asString()->chars(), guidText(iOwner.get()));
}

TEST_F(PropertyPrimitives, PokeThenPeek) {
    // The order of the rows matters. The first peek gives 0 because nothing is stored yet; after
    // the poke of 10, both 10 and 10.0 match and 11 does not. The poke of [a, :b] then replaces
    // the 10, and [:p, c] matches it by unification, with no binding shown for p. Poking an
    // identity name gives a false answer, while a variable as value, a name that is no symbol or a
    // wrong number of terms gives a failure status.
    const PropertyCase cases[] = {
        {DUVFPrimitiveSelfPeek, "peek(limit, :x)", "0"},
        {DUVFPrimitiveSelfPoke, "poke(limit, 10)", "1"},
        {DUVFPrimitiveSelfPeek, "peek(limit, :x)", "1 {x=10}"},
        {DUVFPrimitiveSelfPeek, "peek(limit, 10)", "1"},
        {DUVFPrimitiveSelfPeek, "peek(limit, 10.0)", "1"},
        {DUVFPrimitiveSelfPeek, "peek(limit, 11)", "0"},
        {DUVFPrimitiveSelfPoke, "poke(limit, [a, :b])", "1"},
        {DUVFPrimitiveSelfPeek, "peek(limit, [:p, c])", "1"},
        {DUVFPrimitiveSelfPeek, "peek(limit, :x)", "1 {x=[a, :b]}"},
        {DUVFPrimitiveSelfPoke, "poke(label, x)", "0"},
        {DUVFPrimitiveSelfPoke, "poke(class, x)", "0"},
        {DUVFPrimitiveSelfPoke, "poke(guid, x)", "0"},
        {DUVFPrimitiveSelfPoke, "poke(alias, x)", "0"},
        {DUVFPrimitiveSelfPeek, "peek(label, :l)", "1 {l=room}"},
        {DUVFPrimitiveSelfPoke, "poke(limit, :y)", "status 12"},
        {DUVFPrimitiveSelfPoke, "poke(\"limit\", 1)", "status 12"},
        {DUVFPrimitiveSelfPoke, "poke(limit)", "status 12"},
        {DUVFPrimitiveSelfPeek, "peek(3, :x)", "status 12"},
        {DUVFPrimitiveSelfPeek, "peek(limit)", "status 12"},
        {DUVFPrimitiveSelfPeek, "peek(limit, :x, :y)", "status 12"},
    };
    // The text is streamed into the message because all rows share this one line, and a failure
    // would otherwise not tell which row it was.
    for (const PropertyCase& c : cases) EXPECT_EQ(prim::summary(call(c.function, c.text)), c.expected) << c.text;
    // A poke replaces the earlier value in place; identity names were never stored.
    DUVCFrame* properties = iOwner->existingProperties();
    ASSERT_NE(properties, nullptr);
    // The single entry shows both rules at once: the second poke left no trace of the 10, and the
    // four pokes of identity names added nothing.
    EXPECT_EQ(prim::show(properties), "{limit = [a, :b]}");
    // The owner is passed here so that the absent deque is the only thing wrong with the call.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveSelfPeek, "peek(label, :l)", nullptr, iOwner.get()),
              kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveSelfPoke, "poke(a, 1)", nullptr, iOwner.get()),
              kBUXStatusMalformed);
}

TEST_F(PropertyPrimitives, OffloadedPeekAndPokeRefuse) {
    prim::Outcome out;
    // No owner is passed, which is what makes the call offloaded. The lambda stores the outcome
    // through its reference, so the printed text and the answer checked below come from the same
    // call.
    std::string printed = prim::printed([&] { out = prim::call(DUVFPrimitiveSelfPeek, "peek(label, :l)"); });
    EXPECT_EQ(printed, "peek : sorry, this primitive cannot be offloaded\n");
    // "0" also proves that the call itself succeeded, since summary() would print a failure status
    // first. The refusal is a false answer here, unlike that of qor.lst in place.
    EXPECT_EQ(prim::summary(out), "0");
    printed = prim::printed([&] { out = prim::call(DUVFPrimitiveSelfPoke, "poke(limit, 1)"); });
    EXPECT_EQ(printed, "poke : sorry, this primitive cannot be offloaded\n");
    EXPECT_EQ(prim::summary(out), "0");
}

TEST(ListingPrimitive, ListsTheSubstrate) {
    prim::Host host;
    ASSERT_NE(host.substrate(), nullptr);
    // Made and attached in the reverse of label order, so a list in order of attachment would fail
    // the checks that expect a.first at index 0.
    BUXTRef<PrimitiveRecorder> second = BUXTRef<PrimitiveRecorder>::adopt(PrimitiveRecorder::make("b.second"));
    BUXTRef<PrimitiveRecorder> first = BUXTRef<PrimitiveRecorder>::adopt(PrimitiveRecorder::make("a.first"));
    ASSERT_TRUE(host.attach(second.get()));
    ASSERT_TRUE(host.attach(first.get()));
    DUVCSubstrate* substrate = host.substrate();

    // Offloaded (no owner): every elemental's GUID term, sorted by label.
    prim::Outcome all = prim::call(DUVFPrimitiveQorLst, "qor.lst(:l)", substrate);
    ASSERT_EQ(all.status, kBUXStatusOK);
    DUVBTerm* l = all.bound("l");
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(l->isList());
    // Exactly the two attached elementals; the substrate adds no entry of its own to the list.
    ASSERT_EQ(l->asList()->count(), 2u);
    DUVBTerm* a = l->asList()->fetchAtIndex(0);
    DUVBTerm* b = l->asList()->fetchAtIndex(1);
    ASSERT_TRUE(a->isGuid() && b->isGuid());
    EXPECT_EQ(a->asGuid()->value()->compareTo(first->guid()), 0);
    EXPECT_EQ(b->asGuid()->value()->compareTo(second->guid()), 0);

    // The providers of one label, as GUID texts.
    prim::Outcome one = prim::call(DUVFPrimitiveQorLst, "qor.lst(b.second, :l)", substrate);
    char expected[128];
    // The inner quotes belong to the expected text: with a label given, the list holds strings,
    // while the form without a label gives GUID terms.
    std::snprintf(expected, sizeof expected, "1 {l=[\"%s\"]}", BUXFFormatGuid(second->guid()->data())->chars());
    EXPECT_EQ(prim::summary(one), expected);
    // A label that nobody provides is still a true answer, with an empty list as its value.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveQorLst, "qor.lst(nobody, :l)", substrate)), "1 {l=[]}");

    // In place it refuses; a label that is not a symbol is malformed.
    prim::Outcome out;
    // Passing an owner makes this an in place call. The same text without an owner succeeded
    // above, so the owner alone causes the refusal.
    std::string printed =
        prim::printed([&] { out = prim::call(DUVFPrimitiveQorLst, "qor.lst(:l)", substrate, first.get()); });
    EXPECT_EQ(printed, "qor.lst : this primitive can only be used when offloaded\n");
    EXPECT_EQ(out.status, kBUXStatusRefused);
    EXPECT_EQ(out.count(), 0u);
    printed = prim::printed([&] { out = prim::call(DUVFPrimitiveQorLst, "qor.lst(3, :l)", substrate); });
    EXPECT_EQ(printed, "qor.lst : first term must be a symbol\n");
    EXPECT_EQ(out.status, kBUXStatusMalformed);
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveQorLst, "qor.lst(a, b, :l)", substrate)), "status 12");
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveQorLst, "qor.lst", substrate)), "status 12");
    // Without a deque qor.lst reports a different status from peek and poke, which give
    // kBUXStatusMalformed.
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveQorLst, "qor.lst(:l)", substrate), kBUXStatusNoMemory);
}

}  // namespace
