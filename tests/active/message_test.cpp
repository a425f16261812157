// Messages and mail: members, coder forms item by item and through the binary coder, failures
// of writing and reading.
#include <string>
#include <vector>

#include "active/message.h"
#include "bux/binary_coder.h"
#include "bux/number.h"
#include "bux/stream.h"
#include "runtime_support.h"

namespace {

// An encoder that writes down every item it is given ("u:7", "b:1", "o:BUXCString") and refuses
// every call from the `refuseAt`-th on (counting from 0).
class TraceEncoder : public BUXBEncoder {
    BUX_CLASS(TraceEncoder, BUXBEncoder)

public:
    using BUXBEncoder::encodeBool;
    using BUXBEncoder::encodeObject;
    using BUXBEncoder::encodeUint32;
    bool encodeUint32(uint32_t value) override { return note("u:" + std::to_string(value)); }
    bool encodeBool(bool value) override { return note(value ? "b:1" : "b:0"); }
    bool encodeObject(BUXBObject* object) override {
        // Only the class name of a nested object is noted and its own members are not written, so
        // a trace stays one flat list however deep the object goes.
        return note(std::string("o:") + (object ? object->className() : "null"));
    }

    std::vector<std::string> mItems;
    // The default is a count that the list cannot reach, so an encoder left alone accepts
    // everything.
    size_t mRefuseAt = SIZE_MAX;

private:
    // The number of items already accepted serves as the index of the current call. A refused item
    // is not added, so the count stays at the limit and every later call fails too: with a limit
    // of 2, items 0 and 1 are kept and the third call and all after it return false.
    bool note(std::string item) {
        if (mItems.size() >= mRefuseAt) return false;
        mItems.push_back(std::move(item));
        return true;
    }
};

BUX_IMPLEMENT_CLASS(TraceEncoder);

// Calls the object's own encodeWithCoder rather than encodeObject, so the list starts with the
// first member and holds no entry for the object itself. The outcome goes to `result` only if the
// caller asks for it.
std::vector<std::string> trace(BUXBObject* object, bool* result = nullptr, size_t refuseAt = SIZE_MAX) {
    TraceEncoder* encoder = BUXFAutorelease(TraceEncoder::new_());
    encoder->mRefuseAt = refuseAt;
    bool written = object->encodeWithCoder(encoder);
    if (result) *result = written;
    return encoder->mItems;
}

// The object written whole by the binary coder and read back.
BUXBObject* roundTrip(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    // Encoding is ended with cease before the memory is looked at below. A failure in any of the
    // three steps gives null, which callers must check before they use the result.
    if (!encoder->beginWithTarget(memory) || !encoder->encodeObject(object) || !encoder->cease()) return nullptr;
    // The reader gets exactly the bytes up to the write position, so the position has to be taken
    // after the encoder has finished.
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(memory->bytes(), memory->position());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!decoder->beginWithSource(source)) return nullptr;
    return decoder->decodeObject();
}

using Items = std::vector<std::string>;

TEST(ActiveMessage, MembersAndCodeWords) {
    // Three different words, so that an accessor returning the wrong one shows up.
    BUXTCode code = BUXTCode::make(7, 8, 9);
    TUJCActiveMessage* plain = TUJCActiveMessage::messageWithCode(code);
    ASSERT_NE(plain, nullptr);
    // A message made from a code alone gets an empty dictionary as content. The factories further
    // down that take a payload leave the content null instead.
    ASSERT_NE(plain->content(), nullptr);
    EXPECT_EQ(plain->content()->count(), 0u);
    EXPECT_EQ(plain->source(), nullptr);
    EXPECT_EQ(plain->target(), nullptr);
    EXPECT_EQ(plain->payload(), nullptr);
    EXPECT_EQ(plain->context(), nullptr);
    EXPECT_EQ(plain->uid(), 7u);
    EXPECT_EQ(plain->tag(), 8u);
    EXPECT_EQ(plain->ctx(), 9u);
    EXPECT_TRUE(plain->code() == code);

    BUXCString* payload = str("p");
    TUJCActiveMessage* full =
        TUJCActiveMessage::messageWithCode_payload_source_target_andContext(code, payload, str("s"), str("t"), str("c"));
    // Pointers are compared, here and for the content below: the message must hand back the very
    // object it was given, not an equal copy.
    EXPECT_EQ(full->payload(), payload);
    EXPECT_EQ(full->content(), nullptr);
    EXPECT_STREQ(full->context()->toChars(), "c");

    BUXCDictionary* content = BUXCDictionary::dictionaryWithCapacity(2);
    EXPECT_EQ(TUJCActiveMessage::messageWithCode_andContent(code, content)->content(), content);
    EXPECT_EQ(TUJCActiveMessage::messageWithCode_andPayload(code, nullptr)->content(), nullptr);

    TUJCActiveMail* mail = TUJCActiveMail::mailWithCode_payload_source_andTarget(code, payload, str("s"), str("t"));
    EXPECT_EQ(mail->uid(), 7u);
    EXPECT_EQ(mail->tag(), 8u);
    // For mail, context() is the third word of the code, whereas for a message that word is ctx()
    // and context() is an object.
    EXPECT_EQ(mail->context(), 9u);
    EXPECT_EQ(mail->payload(), payload);
    EXPECT_EQ(TUJCActiveMail::mailWithCode(code)->target(), nullptr);
}

TEST(ActiveMessage, CoderFormItemByItem) {
    BUXTCode code = BUXTCode::make(1, 2, 3);
    // A bare base object stands for a member that has no coded form. It is expected to be written
    // like a null one, as a single false.
    BUXBObject* uncodable = BUXFAutorelease(BUXBObject::new_());
    struct Case {
        const char* mName;
        BUXBObject* mObject;
        // Expected items: the three code words, then one boolean per member, followed by the
        // object if the boolean is true. A message writes source, target, content, payload and
        // context in that order; mail writes source, target and payload.
        Items mItems;
    } cases[] = {
        {"payload only, null", TUJCActiveMessage::messageWithCode_andPayload(code, nullptr),
         {"u:1", "u:2", "u:3", "b:0", "b:0", "b:0", "b:0", "b:0"}},
        {"payload but no context",
         TUJCActiveMessage::messageWithCode_payload_source_andTarget(code, str("p"), nullptr, str("t")),
         {"u:1", "u:2", "u:3", "b:0", "b:1", "o:BUXCString", "b:0", "b:1", "o:BUXCString", "b:0"}},
        {"context but no payload",
         TUJCActiveMessage::messageWithCode_payload_source_target_andContext(code, nullptr, nullptr, nullptr,
                                                                             str("c")),
         {"u:1", "u:2", "u:3", "b:0", "b:0", "b:0", "b:0", "b:1", "o:BUXCString"}},
        {"empty content", TUJCActiveMessage::messageWithCode(code),
         {"u:1", "u:2", "u:3", "b:0", "b:0", "b:1", "o:BUXCDictionary", "b:0", "b:0"}},
        {"a member that cannot be coded is absent",
         TUJCActiveMessage::messageWithCode_payload_source_andTarget(code, uncodable, uncodable, str("t")),
         {"u:1", "u:2", "u:3", "b:0", "b:1", "o:BUXCString", "b:0", "b:0", "b:0"}},
        {"mail", TUJCActiveMail::mailWithCode_payload_source_andTarget(code, str("p"), nullptr, uncodable),
         {"u:1", "u:2", "u:3", "b:0", "b:0", "b:1", "o:BUXCString"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        bool written = false;
        EXPECT_EQ(trace(c.mObject, &written), c.mItems);
        // Leaving out a member that cannot be coded does not count as a failure, so every case
        // must report success.
        EXPECT_TRUE(written);
    }
}

TEST(ActiveMessage, WritingStopsAtTheFirstRefusal) {
    TUJCActiveMessage* message =
        TUJCActiveMessage::messageWithCode_payload_source_target_andContext(BUXTCode::make(1, 2, 3), str("p"),
                                                                            str("s"), str("t"), str("c"));
    const Items whole = trace(message);
    // Three code words, two items each for source, target, payload and context, and one false for
    // the content: 3 + 4 * 2 + 1 = 12.
    ASSERT_EQ(whole.size(), 12u);  // the content is absent
    // Each position is refused once, so the failure falls on code words, booleans and objects
    // alike. With refuseAt 4, the three words and the source's boolean are accepted and the source
    // object is refused.
    for (size_t refuseAt = 0; refuseAt < whole.size(); refuseAt++) {
        SCOPED_TRACE(refuseAt);
        // Starts as true, so that only the encoder's refusal passed up through the message can
        // make it false.
        bool written = true;
        Items items = trace(message, &written, refuseAt);
        EXPECT_FALSE(written);
        EXPECT_EQ(items, Items(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(refuseAt)));
    }
}

TEST(ActiveMessage, RoundTripThroughTheBinaryCoder) {
    BUXCDictionary* content = BUXCDictionary::dictionaryWithCapacity(4);
    content->storeUint_forKey(42, str("answer"));
    BUXBObject* uncodable = BUXFAutorelease(BUXBObject::new_());
    TUJCActiveMessage* sent = TUJCActiveMessage::messageWithCode_content_source_andTarget(BUXTCode::make(5, 6, 7),
                                                                                          content, str("from"),
                                                                                          uncodable);
    auto* read = static_cast<TUJCActiveMessage*>(roundTrip(sent));
    ASSERT_NE(read, nullptr);
    // The static cast checks nothing, so the class is confirmed before members are read through
    // the pointer.
    ASSERT_STREQ(read->className(), "TUJCActiveMessage");
    EXPECT_TRUE(read->code() == BUXTCode::make(5, 6, 7));
    EXPECT_STREQ(read->source()->toChars(), "from");
    EXPECT_EQ(read->target(), nullptr);  // could not be coded
    ASSERT_NE(read->content(), nullptr);
    EXPECT_EQ(read->content()->uintForKey(str("answer")), 42u);
    EXPECT_EQ(read->payload(), nullptr);
    EXPECT_EQ(read->context(), nullptr);

    // Absent content stays absent: no empty dictionary is made on reading.
    auto* bare = static_cast<TUJCActiveMessage*>(roundTrip(TUJCActiveMessage::messageWithCode_andPayload(
        BUXTCode::make(1, 0, 0), nullptr)));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->content(), nullptr);
    EXPECT_EQ(bare->source(), nullptr);

    auto* mail = static_cast<TUJCActiveMail*>(roundTrip(TUJCActiveMail::mailWithCode_payload_source_andTarget(
        BUXTCode::make(9, 8, 7), BUXCNumber::numberWithUint(3), nullptr, str("to"))));
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->source(), nullptr);
    EXPECT_STREQ(mail->target()->toChars(), "to");
    ASSERT_NE(mail->payload(), nullptr);
    // The payload comes back as a new object, so its value is compared and not its address.
    EXPECT_EQ(static_cast<BUXCNumber*>(mail->payload())->uint(), 3u);
    EXPECT_EQ(mail->uid(), 9u);
    EXPECT_EQ(mail->context(), 7u);
}

// A decoder that answers from a script of items and fails once the script runs out.
class ScriptDecoder : public BUXBDecoder {
    BUX_CLASS(ScriptDecoder, BUXBDecoder)

public:
    using BUXBDecoder::decodeBool;
    using BUXBDecoder::decodeObject;
    using BUXBDecoder::decodeUint32;
    bool decodeUint32(uint32_t* value) override {
        // The bounds test must come first, since the item is read right after it. On a wrong kind
        // the position does not move and the output is left untouched.
        if (iNext >= mItems.size() || mItems[iNext].mKind != 'u') return false;
        *value = mItems[iNext++].mValue;
        return true;
    }
    bool decodeBool(bool* value) override {
        if (iNext >= mItems.size() || mItems[iNext].mKind != 'b') return false;
        *value = mItems[iNext++].mValue != 0;
        return true;
    }
    // Hands out the pointer from the script without retaining it, so a reader that wants to keep
    // the object must retain it itself.
    bool decodeObject(BUXBObject** object) override {
        if (iNext >= mItems.size() || mItems[iNext].mKind != 'o') return false;
        *object = mItems[iNext++].mObject;
        return true;
    }

    struct Item {
        // 'u' and 'b' items use mValue, 'o' items use mObject; the other field is ignored.
        char mKind;
        uint32_t mValue;
        BUXBObject* mObject;
    };
    // Bare pointers: the objects named here must outlive the decoder's use of them.
    std::vector<Item> mItems;

private:
    size_t iNext = 0;
};

BUX_IMPLEMENT_CLASS(ScriptDecoder);

TEST(ActiveMessage, ReadingFailsOnAMissingOrWrongItem) {
    BUXCString* text = str("x");
    using Script = std::vector<ScriptDecoder::Item>;
    const Script code = {{'u', 1, nullptr}, {'u', 2, nullptr}, {'u', 3, nullptr}};
    // Works on a copy of the three code words, so each case starts from the same unchanged
    // beginning.
    auto with = [&](std::initializer_list<ScriptDecoder::Item> rest) {
        Script script = code;
        script.insert(script.end(), rest);
        return script;
    };
    struct Case {
        const char* mName;
        Script mScript;
        // Whether reading must succeed. The script with a string as content has all five booleans
        // and the object, so there only the type of the object can cause the failure, not a
        // missing item.
        bool mRead;
    } cases[] = {
        {"complete, all absent", with({{'b', 0, nullptr}, {'b', 0, nullptr}, {'b', 0, nullptr}, {'b', 0, nullptr},
                                       {'b', 0, nullptr}}),
         true},
        {"stream ends after the code", code, false},
        {"code cut short", {{'u', 1, nullptr}, {'u', 2, nullptr}}, false},
        {"present source without its object", with({{'b', 1, nullptr}, {'b', 0, nullptr}}), false},
        {"content that is not a dictionary",
         with({{'b', 0, nullptr}, {'b', 0, nullptr}, {'b', 1, nullptr}, {'o', 0, text}, {'b', 0, nullptr},
               {'b', 0, nullptr}}),
         false},
        {"last boolean missing", with({{'b', 0, nullptr}, {'b', 0, nullptr}, {'b', 0, nullptr}, {'b', 0, nullptr}}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Taken anew for each case, before the decoder runs. Only the script with the wrong
        // content hands out this string, so that is where a reference left behind would show.
        uint32_t held = text->retainCount();
        ScriptDecoder* decoder = BUXFAutorelease(ScriptDecoder::new_());
        decoder->mItems = c.mScript;
        // Built with alloc and init, so a message that was read belongs to this test and is
        // released below. After a failure null comes back and there is nothing to release.
        TUJCActiveMessage* message = TUJCActiveMessage::alloc()->initWithCoder(decoder);
        EXPECT_EQ(message != nullptr, c.mRead);
        if (message) message->release();
        EXPECT_EQ(text->retainCount(), held);  // members read before a failure are let go
    }

    ScriptDecoder* decoder = BUXFAutorelease(ScriptDecoder::new_());
    // Source absent, target present with its string, then the end: mail fails after it has already
    // read one member.
    decoder->mItems = with({{'b', 0, nullptr}, {'b', 1, nullptr}, {'o', 0, text}});
    TUJCActiveMail* mail = TUJCActiveMail::alloc()->initWithCoder(decoder);
    EXPECT_EQ(mail, nullptr);  // the payload's boolean is missing
}

}  // namespace
