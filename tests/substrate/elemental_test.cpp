// The elemental base: message dispatch, ticks, property peeks and pokes, the coder form, and
// what attaching and detaching do.
#include <gtest/gtest.h>

#include "active/message.h"
#include "bux/binary_coder.h"
#include "bux/deque.h"
#include "bux/stream.h"
#include "bux/tuple.h"
#include "reasoning/terms/conversions.h"
#include "substrate_support.h"

namespace sub {
namespace {

// The uid that elementals react to. The tests use 7 and 3 as foreign uids, which must reach no
// hook.
constexpr uint32_t kUid = kDUVElementalCodeUid;

// Builds the message by hand with neither target nor context. The third part of the code is 0
// here; in a tick that part carries the timer id.
TUJCActiveMessage* wrapped(uint32_t uid, uint32_t tag, BUXBObject* payload, BUXCGuid* source) {
    return TUJCActiveMessage::messageWithCode_payload_source_target_andContext(BUXTCode::make(uid, tag, 0), payload,
                                                                               source, nullptr, nullptr);
}

// A flash has a functor but no label of its own to test, so the dispatch table gives it an empty
// one.
DUVCFlash* flash(const char* name) {
    return DUVCFlash::flashWithFunctor(DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithValue(str(name)),
                                                                     DUVCList::list()));
}

// One GUID goes in as attached and the detached array stays empty, which is enough of a change for
// the shift hook to be called.
DUVCShift* shift(const char* label) {
    BUXCObjectArray* attached = BUXCObjectArray::arrayWithCapacity(1);
    attached->append(BUXCGuid::staticGuid());
    return DUVCShift::shiftWithLabel_attached_detached_andFlags(str(label), attached,
                                                                BUXCObjectArray::arrayWithCapacity(1), 1);
}

// One delivery to an elemental of label "a" (or alias "a" without label) and the hook it
// reaches ('-' for none).
struct DispatchCase {
    const char* mName;
    uint32_t mUid;
    uint32_t mTag;
    char mPayload;         // q, r, s, x, b, f, h; Q and R: one query or reply sent together
    const char* mLabel;    // the message's label
    bool mFromSelf;        // the source is the elemental's own GUID
    bool mPromiscuous;
    bool mAliasOnly;       // the elemental has alias "a" and no label
    char mExpected;
};

// Neighbouring rows mostly differ in one field, so a failing row points at one rule. Queries pass
// when the label is the elemental's own, squibs when it is another's, and promiscuous lifts both
// limits. An elemental does not get its own squibs back, promiscuous or not, but does get its own
// queries. Replies, scraps and shifts pass with a foreign label.
const DispatchCase kDispatchCases[] = {
    {"other uid", 7, kDUVElementalTagQuery, 'q', "a", false, false, false, '-'},
    {"timer tag", kUid, kDUVElementalTagTimer, 'q', "a", false, false, false, '-'},
    {"unknown tag", kUid, 0xFFFFFFF9u, 'q', "a", false, false, false, '-'},
    {"positive tag", kUid, 5, 'q', "a", false, false, false, '-'},
    {"flash", kUid, kDUVElementalTagFlash, 'f', "", false, false, false, 'f'},
    {"squib of another label", kUid, kDUVElementalTagSquib, 's', "b", false, false, false, 's'},
    {"squib of its own label", kUid, kDUVElementalTagSquib, 's', "a", false, false, false, '-'},
    {"squib of its own label, promiscuous", kUid, kDUVElementalTagSquib, 's', "a", false, true, false, 's'},
    {"its own squib", kUid, kDUVElementalTagSquib, 's', "b", true, false, false, '-'},
    {"its own squib, promiscuous", kUid, kDUVElementalTagSquib, 's', "b", true, true, false, '-'},
    {"query of its label", kUid, kDUVElementalTagQuery, 'q', "a", false, false, false, 'q'},
    {"query of another label", kUid, kDUVElementalTagQuery, 'q', "b", false, false, false, '-'},
    {"query of another label, promiscuous", kUid, kDUVElementalTagQuery, 'q', "b", false, true, false, 'q'},
    {"query of its alias", kUid, kDUVElementalTagQuery, 'q', "a", false, false, true, 'q'},
    {"its own query", kUid, kDUVElementalTagQuery, 'q', "a", true, false, false, 'q'},
    {"reply of another label", kUid, kDUVElementalTagReply, 'r', "b", false, false, false, 'r'},
    // Queries and replies that travel together reach the single hooks as each would alone.
    {"queries of its label together", kUid, kDUVElementalTagQueries, 'Q', "a", false, false, false, 'q'},
    {"queries of another label together", kUid, kDUVElementalTagQueries, 'Q', "b", false, false, false, '-'},
    {"queries of another label together, promiscuous", kUid, kDUVElementalTagQueries, 'Q', "b", false, true, false,
     'q'},
    {"replies of another label together", kUid, kDUVElementalTagReplies, 'R', "b", false, false, false, 'r'},
    {"scrap", kUid, kDUVElementalTagScrap, 'x', "b", false, false, false, 'x'},
    {"bleep", kUid, kDUVElementalTagBleep, 'b', "", false, false, false, 'b'},
    {"shift", kUid, kDUVElementalTagShift, 'h', "b", false, false, false, 'h'},
};

// Calls the dispatch function directly with a null scheduler. No substrate or worker takes part,
// so the recorded events can be read as soon as the call returns.
TEST(ElementalDispatch, EachTagReachesItsHookWhenItShould) {
    for (const DispatchCase& c : kDispatchCases) {
        SCOPED_TRACE(c.mName);
        Recorder* recorder = c.mAliasOnly ? Recorder::make(nullptr, "a") : Recorder::make("a");
        recorder->setPromiscuous(c.mPromiscuous);
        BUXBObject* payload = nullptr;
        switch (c.mPayload) {
            case 'q': payload = query(c.mLabel, "x"); break;
            case 'r': payload = reply(c.mLabel, {"x"}); break;
            // A batch holding a single query. The expected event is the lower-case q of the single
            // hook, since the batch is unpacked before the hook is called.
            case 'Q':
                payload = DUVCQueries::queriesWithLabel_queries(
                    str(c.mLabel), BUXCObjectArray::arrayWithObjects(query(c.mLabel, "x"), nullptr));
                break;
            case 'R':
                payload = DUVCReplies::repliesWithLabel_replies(
                    str(c.mLabel), BUXCObjectArray::arrayWithObjects(reply(c.mLabel, {"x"}), nullptr));
                break;
            case 's': payload = squib(c.mLabel, {"x"}); break;
            case 'x': payload = scrap(c.mLabel, 1); break;
            case 'b': payload = DUVCBleep::bleepWithCode(BUXTCode::make(10, 1, 0)); break;
            case 'f': payload = flash("go"); break;
            case 'h': payload = shift(c.mLabel); break;
        }
        // The switch has no default, so a payload letter mistyped in the table leaves payload null
        // and stops here.
        ASSERT_NE(payload, nullptr);
        BUXCGuid* source = c.mFromSelf ? recorder->guid() : BUXCGuid::staticGuid();
        // The answer is true for dropped messages too, so it can't be used to tell whether a hook
        // ran. The recorded events tell that.
        EXPECT_TRUE(DUVFElementalOnMessaged(nullptr, recorder, recorder->guid(), kNullActiveCode,
                                            wrapped(c.mUid, c.mTag, payload, source), nullptr, nullptr));
        std::vector<Event> events = recorder->events();
        if (c.mExpected == '-') {
            EXPECT_TRUE(events.empty());
        } else {
            // Exactly one event: a message must not reach two hooks, and the hook must be given
            // the sender's GUID unchanged.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].mKind, c.mExpected);
            EXPECT_EQ(events[0].mSource, text(source));
        }
    }
}

// Ticks come in through a function of their own. A message with the timer tag reaches no hook in
// the dispatch table, and here both the uid and the tag must match.
TEST(ElementalDispatch, TickNeedsTheTimerCode) {
    struct TickCase {
        uint32_t mUid;
        uint32_t mTag;
        bool mTicks;
    } cases[] = {
        {kUid, kDUVElementalTagTimer, true},
        {kUid, kDUVElementalTagQuery, false},
        {3, kDUVElementalTagTimer, false},
    };
    for (const TickCase& c : cases) {
        Recorder* recorder = Recorder::make("a");
        // The third part of the code, 42, is the timer id and must arrive as the value of the
        // event.
        DUVFElementalOnTick(nullptr, recorder, nullptr, BUXTCode::make(c.mUid, c.mTag, 42), nullptr, nullptr, nullptr);
        std::vector<Event> events = recorder->events();
        ASSERT_EQ(events.size(), c.mTicks ? 1u : 0u);
        if (c.mTicks) {
            EXPECT_EQ(events[0].mValue, 42u);
        }
    }
}

// --- properties ---

DUVBTerm* poke(DUVBElemental* elemental, const char* name, DUVBTerm* value) {
    // Slot 0 is the name and slot 1 the value; the nullptr closes the argument list. The helper
    // then returns what the properties hold under the name, so null means that the poke stored
    // nothing.
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithObjects(str(name), value, nullptr);
    DUVFElementalOnPoke(nullptr, elemental, nullptr, kNullActiveCode, tuple, nullptr, nullptr);
    return elemental->properties()->fetchForString(str(name));
}

DUVCSymbol* sym(const char* name) { return DUVCSymbol::symbolWithValue(str(name)); }

TEST(ElementalProperties, PokeVerboseSetsTheFlagAndStoresTheValue) {
    Recorder* recorder = Recorder::make("a");
    // Switched on first, so that the poke of "no" has a flag to change.
    recorder->setVerbose(true);
    poke(recorder, "verbose", sym("no"));
    EXPECT_FALSE(recorder->verbose());
    DUVBTerm* stored = recorder->properties()->fetchForString(str("verbose"));
    ASSERT_NE(stored, nullptr);
    // The value is stored as the symbol that was poked, not turned into a boolean.
    EXPECT_EQ(text(stored->asSymbol()->value()), "no");
    // A value that reads as no boolean is stored, and the flag stays as it was.
    poke(recorder, "verbose", sym("maybe"));
    EXPECT_FALSE(recorder->verbose());
    EXPECT_EQ(text(recorder->properties()->fetchForString(str("verbose"))->asSymbol()->value()), "maybe");
    // A number made from a boolean works as well as a symbol that reads as one.
    poke(recorder, "verbose", DUVCNumber::numberWithBool(true));
    EXPECT_TRUE(recorder->verbose());
}

TEST(ElementalProperties, IdentityNamesAreNotPokable) {
    // These names tell who an elemental is. A poke that stored one as a property would leave it
    // saying something else than label() or alias() does.
    for (const char* name : {"label", "class", "guid", "alias"}) {
        SCOPED_TRACE(name);
        Recorder* recorder = Recorder::make("a", "b");
        EXPECT_EQ(poke(recorder, name, sym("z")), nullptr);
        EXPECT_EQ(recorder->properties()->count(), 0u);
        EXPECT_EQ(text(recorder->label()), "a");
        EXPECT_EQ(text(recorder->alias()), "b");
    }
    // The counterpart: an ordinary name goes through the same helper and is stored, so the nulls
    // above come from the names and not from the call.
    Recorder* recorder = Recorder::make("a");
    DUVBTerm* value = DUVCNumber::numberWithSint(3);
    EXPECT_EQ(poke(recorder, "depth", value), value);
}

TEST(ElementalProperties, PeekOfOneAndOfAGroup) {
    Recorder* recorder = Recorder::make("a");
    DUVBTerm* value = DUVCNumber::numberWithSint(5);
    recorder->properties()->store_forString(value, str("depth"));
    for (const char* name : {"depth", "never"}) {
        SCOPED_TRACE(name);
        bool known = std::string(name) == "depth";
        // The form for one elemental: the name in slot 0, and slot 1 left empty for the answer. An
        // unknown name leaves it null.
        BUXCObjectTuple* one = BUXCObjectTuple::tupleWithCapacity(2);
        one->store_atIndex(str(name), 0);
        DUVFElementalOnPeek(nullptr, recorder, nullptr, kNullActiveCode, one, nullptr, nullptr);
        EXPECT_EQ(one->fetchAtIndex(1), known ? value : nullptr);
        BUXCObjectDeque* container = BUXCObjectDeque::dequeWithCapacity(2);
        // The form for a group: slot 1 already holds a container, and the value is added to it
        // instead of taking its place. That way several elementals can answer into one tuple. An
        // unknown name adds nothing.
        BUXCObjectTuple* many = BUXCObjectTuple::tupleWithObjects(str(name), container, nullptr);
        DUVFElementalOnPeek(nullptr, recorder, nullptr, kNullActiveCode, many, nullptr, str("a.p"));
        EXPECT_EQ(container->count(), known ? 1u : 0u);
        if (known) {
            EXPECT_EQ(container->atIndex(0), value);
        }
    }
}

// label() answers with the alias when there is no label, whereas storedLabel() stays null. Code
// that must know whether a real label exists has to ask storedLabel().
TEST(ElementalProperties, LabelFallsBackToTheAlias) {
    Recorder* both = Recorder::make("a", "b");
    EXPECT_EQ(text(both->label()), "a");
    EXPECT_EQ(text(both->storedLabel()), "a");
    Recorder* aliasOnly = Recorder::make(nullptr, "b");
    EXPECT_EQ(text(aliasOnly->label()), "b");
    EXPECT_EQ(aliasOnly->storedLabel(), nullptr);
    // The hash comes from the GUID alone, so it does not depend on the label or the alias.
    EXPECT_EQ(aliasOnly->hashCode(), aliasOnly->guid()->hashCode());
    // The GUID is the one part that can't be left out: without it the initializer returns null,
    // even with a label.
    EXPECT_EQ(Recorder::alloc()->initWithGuid_label_alias_andProperties(nullptr, str("a"), nullptr, nullptr), nullptr);
}

// --- coder form ---

BUXBObject* roundTrip(BUXBObject* object) {
    // Writes the object into memory and reads it back. A step that fails gives null, so callers
    // need one check. The encoder is ceased before its result is looked at, which also ends it
    // after a failed encode.
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!encoder->beginWithTarget(memory)) return nullptr;
    bool written = encoder->encodeObject(object);
    encoder->cease();
    if (!written) return nullptr;
    // Only the bytes up to position() are handed on, so the decoder sees just what was written.
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(memory->bytes(), memory->position());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!decoder->beginWithSource(source)) return nullptr;
    BUXBObject* read = decoder->decodeObject();
    decoder->cease();
    return read;
}

TEST(ElementalCoder, RoundTripKeepsIdentityPropertiesAndFlags) {
    struct CoderCase {
        const char* mLabel;
        const char* mAlias;
        bool mProperties;
    } cases[] = {{"a", "b", true}, {"a", nullptr, false}, {nullptr, "b", true}, {nullptr, nullptr, false}};
    for (const CoderCase& c : cases) {
        SCOPED_TRACE(std::string(c.mLabel ? c.mLabel : "-") + "/" + (c.mAlias ? c.mAlias : "-"));
        Recorder* recorder = Recorder::make(c.mLabel, c.mAlias);
        // 0xA5 is 1010 0101 in binary, with set and clear bits in both halves, so a flag that is
        // lost, added or shifted shows.
        recorder->setFlags(0xA5u);
        recorder->setPromiscuous(true);
        // Setting the flag also stores it as a property. That is where the one property expected
        // below comes from.
        if (c.mProperties) recorder->setVerbose(true);
        BUXBObject* read = roundTrip(recorder);
        ASSERT_NE(read, nullptr);
        ASSERT_TRUE(read->isSubclassOfClass(Recorder::staticClass()));
        auto* back = static_cast<Recorder*>(read);
        EXPECT_EQ(back->guid()->compareTo(recorder->guid()), 0);
        // A missing label is compared as the empty text, so the null of storedLabel() and "" count
        // as equal here.
        EXPECT_EQ(text(back->storedLabel()), c.mLabel ? c.mLabel : "");
        EXPECT_EQ(text(back->alias()), c.mAlias ? c.mAlias : "");
        EXPECT_EQ(back->flags(), 0xA5u);
        EXPECT_FALSE(back->promiscuous());  // not part of the coder form
        EXPECT_FALSE(back->verbose());      // read from the properties when attached
        // Must be asked before properties() is called: that call makes the frame, and afterwards
        // existingProperties() could no longer tell that there was none.
        EXPECT_EQ(back->existingProperties() != nullptr, c.mProperties);
        // Without properties the first access makes an empty frame.
        ASSERT_NE(back->properties(), nullptr);
        EXPECT_EQ(back->properties()->count(), c.mProperties ? 1u : 0u);
    }
}

TEST(ElementalCoder, NoGuidNoElemental) {
    // A decoder that was given no source holds no GUID to read, and an elemental without GUID must
    // not come into being.
    BUXBDecoder* empty = BUXFAutorelease(BUXBDecoder::new_());
    EXPECT_EQ(Recorder::alloc()->initWithCoder(empty), nullptr);
}

TEST(ElementalManifesto, InitializerTakesLabelAliasAndProperties) {
    DUVCFrame* properties = DUVCFrame::frame();
    // The alias travels as an ordinary property of the manifesto, whereas the label comes from its
    // knowledge block.
    properties->store_forString(DUVCSymbol::symbolWithValue(str("nick")), str("alias"));
    properties->store_forString(DUVCNumber::numberWithBool(true), str("verbose"));
    DUVCManifesto* manifesto = DUVCManifesto::manifestoWithKnowledge_andProperties(
        DUVCKnowledge::knowledgeWithLabel(str("likes")), properties);
    auto* recorder = static_cast<Recorder*>(BUXFAutorelease(Recorder::alloc()->initWithManifesto(manifesto)));
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(text(recorder->storedLabel()), "likes");
    EXPECT_EQ(text(recorder->alias()), "nick");
    // The frame is taken over and not copied, so a later change to the elemental's properties
    // changes the very frame the manifesto was built from.
    EXPECT_EQ(recorder->properties(), properties);
    auto* other = static_cast<Recorder*>(BUXFAutorelease(Recorder::alloc()->initWithManifesto(manifesto)));
    // Nothing in the manifesto gives a GUID, so making a second elemental from it yields another
    // identity.
    EXPECT_NE(other->guid()->compareTo(recorder->guid()), 0);
}

// --- attach and detach on a substrate ---

class ElementalAttach : public SubstrateTest {};

TEST_F(ElementalAttach, AttachDisclosesTheLabelAndRegistersTheAlias) {
    ASSERT_NE(make(), nullptr);
    Recorder* recorder = Recorder::make("likes", "fan");
    // Stored as a property and not through setVerbose(), so the flag seen after the attach must
    // have been read from the properties by the attach itself.
    recorder->properties()->store_forString(DUVCSymbol::symbolWithValue(str("yes")), str("verbose"));
    ASSERT_TRUE(mSubstrate->attach_async(recorder, false));
    EXPECT_EQ(recorder->substrate(), mSubstrate.get());
    EXPECT_TRUE(recorder->verbose());
    EXPECT_EQ(recorder->count('a'), 1u);
    // The provider group of a label exists while it has a member. After the detach below the
    // lookup gives null, not an empty group.
    EXPECT_NE(mSubstrate->groupOfLabel_kind(str("likes"), kDUVShiftProvider).get(), nullptr);
    // The scheduler keeps the alias and resolves it to the GUID. The detach must take it out
    // again, or the name would go on pointing at an elemental that has left.
    BUXBObject* identifier = mSubstrate->scheduler()->dealias(str("fan"));
    ASSERT_NE(identifier, nullptr);
    EXPECT_EQ(identifier->compareTo(recorder->guid()), 0);

    ASSERT_TRUE(mSubstrate->detach_async(recorder, false));
    EXPECT_EQ(recorder->count('d'), 1u);
    // The link back to the substrate is cleared by the detach, so an elemental can use substrate()
    // to tell whether it is attached.
    EXPECT_EQ(recorder->substrate(), nullptr);
    EXPECT_EQ(mSubstrate->groupOfLabel_kind(str("likes"), kDUVShiftProvider).get(), nullptr);
    EXPECT_EQ(mSubstrate->scheduler()->dealias(str("fan")), nullptr);
}

TEST_F(ElementalAttach, AnAliasWithoutLabelIsNoProvider) {
    ASSERT_NE(make(), nullptr);
    Recorder* recorder = attached(nullptr, "fan");
    // label() would answer "fan" here, but what an elemental provides goes by its stored label.
    // Disclosing the fallback would make it a target for statements about its own alias.
    EXPECT_EQ(mSubstrate->groupOfLabel_kind(str("fan"), kDUVShiftProvider).get(), nullptr);
    // Detaching must cope with an elemental that disclosed nothing when it was attached.
    ASSERT_TRUE(mSubstrate->detach_async(recorder, false));
    EXPECT_EQ(recorder->count('d'), 1u);
}

}  // namespace
}  // namespace sub
