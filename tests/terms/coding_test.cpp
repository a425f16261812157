// Terms, binding tables and contexts through the binary object coder, to files and back; the
// field orders; and refusal of streams that do not hold what a class expects.
#include <gtest/gtest.h>

#include <string>

#include "../bux/temp_folder.h"
#include "bux/binary_coder.h"
#include "bux/stream.h"
#include "reasoning/terms/terms.h"
#include "terms_support.h"

namespace {

// Fixed placeholders stand for a null object and for one without text, so a comparison of texts
// fails with a readable message instead of crashing on a null pointer.
std::string text(BUXBObject* object) {
    if (!object) return "(nothing)";
    BUXCString* s = object->toString();
    return s ? s->chars() : "(unprintable)";
}

// Writes the objects to a file and reads as many back.
std::vector<BUXBObject*> roundTrip(const TempFolder& folder, std::initializer_list<BUXBObject*> objects) {
    // The file name is fixed, so a second call with the same folder overwrites the first file.
    const std::string path = folder / "terms.bin";
    {
        BUXCStreamIO* out = BUXCStreamIO::streamWithPath_access(path.c_str(), "wb");
        BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
        // The checks here are EXPECT and not ASSERT because a gtest ASSERT returns without a
        // value, which a function with a result can't do.
        EXPECT_TRUE(e->beginWithTarget(out));
        for (BUXBObject* object : objects) EXPECT_TRUE(e->encodeObject(object)) << text(object);
        // Writing has to be finished before the same path is opened for reading below.
        EXPECT_TRUE(e->cease());
    }
    std::vector<BUXBObject*> back;
    BUXCStreamIO* in = BUXCStreamIO::streamWithPath_readOnly(path.c_str(), true);
    EXPECT_NE(in, nullptr);
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    EXPECT_TRUE(d->beginWithSource(in));
    // A decode that fails still adds its null, so back[i] belongs to the i-th object written and
    // the caller can tell which one was lost.
    for (size_t i = 0; i < objects.size(); i++) back.push_back(d->decodeObject());
    d->cease();
    return back;
}

// Encodes into memory; decodes the first object.
BUXBObject* throughMemory(BUXBObject* object, bool* encoded = nullptr) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    EXPECT_TRUE(e->beginWithTarget(m));
    // The outcome is handed to the caller rather than expected here, since some tests need an
    // encode that fails.
    const bool ok = e->encodeObject(object);
    if (encoded) *encoded = ok;
    EXPECT_TRUE(e->cease());
    // The writer's position marks the end of what was written, so the reader gets just those bytes
    // and none of the buffer's spare room.
    BUXCMemoryIO* in = BUXCMemoryIO::memoryWithBytes_length(m->bytes(), m->position());
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    EXPECT_TRUE(d->beginWithSource(in));
    BUXBObject* back = d->decodeObject();
    d->cease();
    return back;
}

// All terms go through one file in one pass, so a class that reads more or fewer bytes than it
// wrote also upsets the terms after it.
TEST(TermCoding, EveryTermClassRoundTripsThroughAFile) {
    TempFolder folder;
    DUVCVariable* constrained =
        DUVCVariable::variableWithLabel_andConstraint_andPinning(BUX_STR("x"), list({sym("c"), num(2)}), 0x1f);
    DUVCVariable* wildcard = DUVCVariable::variableAsWildcardWithPinning(7);
    // The order matters: the checks at the end pick out entries 8 (constrained), 9 (wildcard) and
    // 13 (the empty list) by index, so new terms belong at the end. The lists from entry 13 on
    // have 0, 1, 2, 2 and 3 elements.
    std::initializer_list<BUXBObject*> terms = {
        num(-3),
        DUVCNumber::numberWithReal(2.5),
        DUVCNumber::numberWithUint(UINT64_MAX),
        DUVCNumber::numberWithBool(true),
        sym("abc"),
        str("quoted \"text\""),
        DUVCBinary::binaryWithValue(BUXCData::dataWithBytes_length("\0\1\2", 3)),
        DUVCGuid::staticGuid(),
        constrained,
        wildcard,
        DUVCVolatile::volatileWithLabel(BUX_STR("now")),
        DUVCConstant::constantWithLabel(BUX_STR("pi")),
        DUVCEscaper::escaperWithTerm(var("e")),
        DUVCList::list(),
        list({sym("k1")}),
        list({sym("k1"), sym("k2")}),
        list({var("v"), frame({{"a", num(1)}})}),
        list({sym("a"), list({num(1), str("s")}), var("v")}),
        func("likes", {sym("bob"), func("f", {num(2)})}),
        frame({{"a", num(1)}, {"b", list({sym("x")})}}),
        DUVCRange::rangeWithMin_andMax(num(0), var("m")),
        DUVCSplitList::listWithHead_andTail(list({sym("a")}), var("T")),
    };
    std::vector<BUXBObject*> back = roundTrip(folder, terms);
    size_t i = 0;
    for (BUXBObject* object : terms) {
        DUVBTerm* original = static_cast<DUVBTerm*>(object);
        SCOPED_TRACE(text(original));
        ASSERT_NE(back[i], nullptr);
        ASSERT_TRUE(DUVFIsTerm(back[i]));
        // The index moves on only here, after the two assertions and the trace have used the same
        // entry.
        DUVBTerm* decoded = static_cast<DUVBTerm*>(back[i++]);
        // Decoding has to make a new object even for the shared static GUID.
        EXPECT_NE(decoded, original);
        EXPECT_EQ(decoded->ttid(), original->ttid());
        EXPECT_EQ(text(decoded), text(original));
        EXPECT_EQ(decoded->hashCode(), original->hashCode());
        EXPECT_EQ(decoded->isFinal(), original->isFinal());
        EXPECT_EQ(decoded->depth(), original->depth());
        if (original->isAtom()) {
            // A string atom is expected to answer -1 even to its own decoded twin, while other
            // atoms answer 0. For strings, sameness therefore rests on the text and hash checks
            // above.
            EXPECT_EQ(decoded->asAtom()->compareTo(original), original->isString() ? -1 : 0);
        }
    }

    // A decoded variable keeps label, wildcard flag, constraint and pinning, and forms its
    // identifier again.
    DUVCVariable* v = static_cast<DUVBTerm*>(back[8])->asVariable();
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->label()->chars(), "x");
    EXPECT_FALSE(v->isWildcard());
    EXPECT_EQ(v->pinning(), 0x1fu);
    // The identifier is the label, an underscore and the pinning in lower-case hex: x with 0x1f
    // gives x_1f.
    EXPECT_STREQ(v->identifier()->chars(), "x_1f");
    EXPECT_EQ(text(v->constraint()), "[c, 2]");
    DUVCVariable* w = static_cast<DUVBTerm*>(back[9])->asVariable();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isWildcard());
    EXPECT_STREQ(w->label()->chars(), wildcard->label()->chars());
    // A wildcard's label isn't chosen by this test, so the expected identifier is put together
    // from the original's label and its pinning 7.
    EXPECT_STREQ(w->identifier()->chars(), (std::string(wildcard->label()->chars()) + "_7").c_str());
    DUVCList* empty = static_cast<DUVBTerm*>(back[13])->asList();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count(), 0u);
}

// Stands in for a term class on the wire: answers the class name it is given and writes
// whatever its body function writes.
class Forgery : public BUXBObject {
    BUX_CLASS(Forgery, BUXBObject)

public:
    const char* name = "";
    // The function receives the forgery itself so that it can read its level. There is no usable
    // default: it must be set before the object is encoded.
    bool (*body)(BUXBEncoder*, Forgery*) = nullptr;
    // How many further lists nestOneDeeper is to put inside this one; the other bodies ignore it.
    uint32_t level = 0;
    const char* className() const override { return name; }
    bool encodeWithCoder(BUXBEncoder* coder) override { return body(coder, this); }
};
BUX_IMPLEMENT_CLASS(Forgery);

// The result is autoreleased, so callers can nest forgeries inside an expression without releasing
// them.
BUXBObject* forge(const char* name, bool (*body)(BUXBEncoder*, Forgery*), uint32_t level = 0) {
    Forgery* f = BUXFAutorelease(Forgery::new_());
    f->name = name;
    f->body = body;
    f->level = level;
    return f;
}

TEST(TermCoding, StreamsThatDoNotHoldWhatTheClassExpectsAreRefused) {
    struct Case {
        const char* what;
        BUXBObject* forged;
    };
    // Each body follows the field order of the class it names up to the point where it goes wrong.
    // A list, for example, is a 64-bit count and then its elements, so a count of 3 followed by
    // one symbol runs out at the second element.
    const Case cases[] = {
        {"list holding a string object",
         forge("DUVCList", [](BUXBEncoder* c, Forgery*) { return c->encodeUint64(1) && c->encodeObject(BUX_STR("x")); })},
        {"list shorter than its count",
         forge("DUVCList", [](BUXBEncoder* c, Forgery*) { return c->encodeUint64(3) && c->encodeObject(sym("a")); })},
        {"list claiming a huge count",
         forge("DUVCList", [](BUXBEncoder* c, Forgery*) { return c->encodeUint64(UINT64_MAX) && c->encodeObject(sym("a")); })},
        {"number over a string",
         forge("DUVCNumber", [](BUXBEncoder* c, Forgery*) { return c->encodeObject(BUX_STR("1")); })},
        {"functor whose label is a string term",
         forge("DUVCFunc", [](BUXBEncoder* c, Forgery*) { return c->encodeObject(str("f")) && c->encodeObject(list({})); })},
        {"variable announcing a missing constraint",
         forge("DUVCVariable",
               [](BUXBEncoder* c, Forgery*) {
                   // The fields are the wildcard flag, the label, a flag that a constraint
                   // follows, and then the constraint. Here the flag says true but a bare zero
                   // integer stands where the constraint object belongs.
                   return c->encodeBool(false) && c->encodeObject(BUX_STR("x")) && c->encodeBool(true) &&
                          c->encodeUint64(0);
               })},
        {"variable without a label",
         forge("DUVCVariable", [](BUXBEncoder* c, Forgery*) { return c->encodeBool(false) && c->encodeBool(false); })},
        {"frame keyed by plain strings",
         forge("DUVCFrame",
               [](BUXBEncoder* c, Forgery*) {
                   // The value is a proper term and only the key is wrong: a plain string object
                   // where a frame needs a symbol.
                   BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(2);
                   map->store_forKey(num(1), BUX_STR("a"));
                   return c->encodeObject(map);
               })},
        {"range missing its maximum",
         forge("DUVCRange", [](BUXBEncoder* c, Forgery*) { return c->encodeObject(num(0)); })},
        {"context without a GUID",
         forge("DUVCContext",
               [](BUXBEncoder* c, Forgery*) { return c->encodeUint32(1) && c->encodeUint32(2) && c->encodeUint32(3); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool encoded = false;
        EXPECT_EQ(throughMemory(c.forged, &encoded), nullptr);
        // Without this check a forgery that failed to encode would also give null, and the case
        // would pass without testing the decoder.
        EXPECT_TRUE(encoded);
    }
}

// Writes a list of one element and recurses through the encoder, since encoding the inner forgery
// calls this function again with a lower level. Level 0 holds the symbol, so level n gives n + 1
// lists around it and a depth of n + 2, the symbol counting as 1.
bool nestOneDeeper(BUXBEncoder* c, Forgery* self) {
    if (self->level == 0) return c->encodeUint64(1) && c->encodeObject(sym("a"));
    return c->encodeUint64(1) && c->encodeObject(forge("DUVCList", nestOneDeeper, self->level - 1));
}

TEST(TermCoding, NestingBeyondTheBoundFailsTheDecodeCleanly) {
    bool encoded = false;
    // Level max - 2 gives max - 1 lists plus the symbol, which is exactly the greatest depth
    // allowed.
    BUXBObject* fits = throughMemory(forge("DUVCList", nestOneDeeper, kDUVTermMaxDepth - 2), &encoded);
    ASSERT_TRUE(encoded);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(static_cast<DUVBTerm*>(fits)->depth(), kDUVTermMaxDepth);
    // One level more makes the depth max + 1, the smallest that must be refused.
    EXPECT_EQ(throughMemory(forge("DUVCList", nestOneDeeper, kDUVTermMaxDepth - 1), &encoded), nullptr);
    EXPECT_EQ(throughMemory(forge("DUVCList", nestOneDeeper, 900), &encoded), nullptr);
}

// Encoding has to check the depth itself, because a list filled through its tuple can grow past
// the bound without being refused when it is built.
TEST(TermCoding, TooDeepListsFilledThroughTuplesRefuseToEncode) {
    DUVBTerm* term = sym("a");
    for (uint32_t i = 0; i < kDUVTermMaxDepth + 5; i++) {
        DUVCList* l = DUVCList::listWithCapacity(1);
        // Each round wraps the previous term once more, so the loop ends with max + 5 lists around
        // the symbol.
        l->terms()->store_atIndex(term, 0);
        term = l;
    }
    // Starts as true so that only the encoder's own answer can turn it false.
    bool encoded = true;
    throughMemory(term, &encoded);
    EXPECT_FALSE(encoded);
}

TEST(TermCoding, BindingTableAndContextRoundTrip) {
    DUVCVariables* table = DUVCVariables::variables();
    table->store_forLabel(num(1), BUX_STR("x"));
    table->store_forLabel(list({sym("a")}), BUX_STR("y_1f"));
    BUXBObject* back = throughMemory(table);
    ASSERT_NE(back, nullptr);
    // The class is checked before the cast below, which checks nothing itself.
    ASSERT_TRUE(back->isSubclassOfClass(DUVCVariables::staticClass()));
    DUVCVariables* decoded = static_cast<DUVCVariables*>(back);
    EXPECT_EQ(decoded->count(), 2u);
    EXPECT_EQ(text(decoded->fetchForLabel(BUX_STR("y_1f"))), "[a]");
    // The pinning isn't carried over: a decoded table gets one of its own, so variables pinned to
    // the original are not tied to the copy.
    EXPECT_NE(decoded->pinning(), table->pinning());

    DUVCContext* context = DUVCContext::contextWithCode(BUXTCode::make(10, 1, 0));
    BUXBObject* sent = throughMemory(context);
    ASSERT_NE(sent, nullptr);
    // Contexts are compared by content here, since the decoded one is a different object.
    EXPECT_EQ(context->compareTo(sent), 0);
    EXPECT_EQ(context->hashCode(), sent->hashCode());
}

}  // namespace
