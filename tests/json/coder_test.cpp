/*
 * Checks the JSON encoder and decoder, which store an object's fields in a frame with an ordered
 * "seqs" list for unkeyed values and a "keys" map for keyed ones. Unkeyed reads follow an index
 * that moves on through "seqs", so they must come in the order of the writes, while keyed reads
 * leave the index alone. An encoder or decoder has one document open at a time, from its begin
 * call to cease; the one-call forms need neither. The last test compares the JSON round trip with
 * the binary coder's, using re-encoded bytes as the measure of equality.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bux/array.h"
#include "bux/binary_coder.h"
#include "bux/code.h"
#include "bux/data.h"
#include "bux/deque.h"
#include "bux/dictionary.h"
#include "bux/guid.h"
#include "bux/list.h"
#include "bux/nugget_deque.h"
#include "bux/number.h"
#include "bux/object_map.h"
#include "bux/tuple.h"
#include "json/decoder.h"
#include "json/encoder.h"
#include "json_support.h"

namespace {

// An encodable class of the test: a string and a number unkeyed, a nested object keyed.
class CoderProbe : public BUXBObject {
    BUX_CLASS(CoderProbe, BUXBObject)

public:
    BUXTRef<BUXCString> name;
    uint32_t count = 0;
    BUXTRef<BUXBObject> inner;

    // The order here is the format: name, count, a flag, then the keyed object. initWithCoder must
    // read in the same order, since unkeyed values carry no names.
    bool encodeWithCoder(BUXBEncoder* coder) override {
        if (!coder->encodeString(name.get()) || !coder->encodeUint32(count)) return false;
        // The flag records whether an inner object follows, so the decoder can tell a probe
        // without one from a failed keyed read.
        if (!coder->encodeBool(inner.get() != nullptr)) return false;
        return !inner || coder->encodeObject_forKey(inner.get(), BUX_STR("inner"));
    }
    // On any failed read the half-made object releases itself and returns null, so the caller must
    // use the returned pointer and not the one it called this on.
    CoderProbe* initWithCoder(BUXBDecoder* coder) override {
        BUXCString* s = nullptr;
        bool hasInner = false;
        if (!coder->decodeString(&s) || !coder->decodeUint32(&count) || !coder->decodeBool(&hasInner)) {
            release();
            return nullptr;
        }
        name.reset(s);
        if (hasInner) {
            BUXBObject* o = nullptr;
            if (!coder->decodeObject_forKey(&o, BUX_STR("inner"))) {
                release();
                return nullptr;
            }
            inner.reset(o);
        }
        return this;
    }
};
// Naming BUXPEncodable here is what lets decoders make this class from file data. NotEncodable
// below is registered without it.
BUX_IMPLEMENT_CLASS(CoderProbe, &BUXPEncodable);

// A class that does not adopt the coding protocol, though it answers initWithCoder.
class NotEncodable : public BUXBObject {
    BUX_CLASS(NotEncodable, BUXBObject)

public:
    // Succeeds without reading anything, so when decoding this class yields null, the refusal
    // comes from the missing protocol and not from a failed init.
    NotEncodable* initWithCoder(BUXBDecoder*) override { return this; }
};
BUX_IMPLEMENT_CLASS(NotEncodable);

// The binary coder's bytes of an object: two objects whose bytes agree made the same coder calls
// with the same values.
std::string BinaryForm(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(64, 1024);
    BUXCBinaryEncoder* encoder = BUXFAutorelease(BUXCBinaryEncoder::new_());
    if (!encoder->beginWithTarget(memory) || !encoder->encodeObject(object) || !encoder->cease()) return "<failed>";
    // Takes only the bytes up to the write position, because the memory may be larger than what
    // was written and spare bytes would spoil the comparison.
    return std::string(reinterpret_cast<const char*>(memory->bytes()), memory->position());
}

// The object read back from its binary form.
BUXBObject* BinaryRoundTrip(BUXBObject* object) {
    // The string stays in scope until decoding is finished, so the bytes outlive the memory
    // object's use of them whether or not it copies them.
    std::string bytes = BinaryForm(object);
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
    BUXCBinaryDecoder* decoder = BUXFAutorelease(BUXCBinaryDecoder::new_());
    if (!decoder->beginWithSource(memory)) return nullptr;
    BUXBObject* back = decoder->decodeObject();
    decoder->cease();
    return back;
}

// Opens in binary mode so that line ends are compared exactly as written. A file that cannot be
// opened gives a marker text, which shows up in the failed expectation.
std::string ReadFile(BUXCString* path) {
    std::string text;
    FILE* f = fopen(path->chars(), "rb");
    if (!f) return "<missing>";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

TEST(JsonEncoderTest, DocumentsAndScopes) {
    TempFolder folder;
    BUXCString* path = folder.path("empty.json");
    YOXCEncoder* encoder = YOXCEncoder::encoder();
    ASSERT_TRUE(encoder->beginIntoPath(path));
    EXPECT_FALSE(encoder->beginIntoPath(folder.path("other.json")));  // one document at a time
    EXPECT_FALSE(encoder->beginIntoFrame(YOXCFrame::frame()));
    ASSERT_TRUE(encoder->cease());
    EXPECT_FALSE(encoder->cease());
    // Even a document with nothing stored has both "seqs" and "keys", so a reader can count on
    // finding them.
    EXPECT_EQ(ReadFile(path), "{\n    \"seqs\" : [  ] ,\n    \"keys\" : {\n        }\n}\n");
    EXPECT_FALSE(encoder->encodeUint32(1));  // no document open: nothing is stored

    YOXCFrame* root = YOXCFrame::frame();
    // The same encoder is used again after cease, now into a frame. The refused 1 above must leave
    // no trace: the list below starts with 7.
    ASSERT_TRUE(encoder->beginIntoFrame(root));
    EXPECT_TRUE(encoder->encodeUint32(7));
    EXPECT_TRUE(encoder->encodeUint32(8));
    EXPECT_TRUE(encoder->encodeString_forKey(Str("v"), Str("k")));
    EXPECT_TRUE(encoder->encodeString_forKey(Str("w"), Str("k")));  // replaces
    EXPECT_TRUE(encoder->encodeReal32(0.1f));
    EXPECT_TRUE(encoder->encodeSint16(-2));
    EXPECT_TRUE(encoder->encodeBuffer_length("abc", 3));
    EXPECT_TRUE(encoder->encodeByte_forKey(200, nullptr));  // no key: unkeyed
    ASSERT_TRUE(encoder->cease());
    // The null-keyed byte 200 lands at the end of "seqs". The three buffer bytes "abc" become the
    // four Base64 characters YWJj, and the key k holds only its second value.
    EXPECT_EQ(WriteJSON(root),
              "{\n"
              "    \"seqs\" : [ 7 , 8 , 0.100000 , -2 , \"YWJj\" , 200 ] ,\n"
              "    \"keys\" : {\n"
              "        \"k\" : \"w\"\n"
              "    }\n"
              "}\n");
    YOXCArray* seqs = root->fetchForLabel(Str("seqs"))->asArray();
    EXPECT_TRUE(seqs->atIndex(0)->asAtom()->asNumber()->value()->isUint());
    // The text shows 0.100000, but the frame itself keeps the float widened to double without
    // rounding. The kind is kept as well: 7 stays unsigned and -2 signed.
    EXPECT_EQ(seqs->atIndex(2)->asAtom()->asNumber()->value()->real(), double(0.1f));
    EXPECT_TRUE(seqs->atIndex(3)->asAtom()->asNumber()->value()->isSint());
}

TEST(JsonEncoderTest, NestedObjectsCarryTheirClassName) {
    CoderProbe* outer = BUXFAutorelease(CoderProbe::new_());
    outer->name.reset(Str("outer"));
    outer->count = 2;
    CoderProbe* inner = BUXFAutorelease(CoderProbe::new_());
    inner->name.reset(Str("inner"));
    outer->inner.reset(inner);
    YOXCFrame* frame = YOXCFrame::frame();
    // The one-call form makes the frame the object itself, so "className" stands at the top. A
    // document opened with a begin call, as in the test above, has no class name of its own.
    ASSERT_TRUE(YOXCEncoder::encoder()->encodeObject_intoFrame(outer, frame));
    // The third unkeyed value is the probe's flag: true in the outer object, which has an "inner"
    // key, and false in the inner one, whose "keys" is empty.
    EXPECT_EQ(WriteJSON(frame),
              "{\n"
              "    \"className\" : \"CoderProbe\",\n"
              "    \"seqs\" : [ \"outer\" , 2 , true ] ,\n"
              "    \"keys\" : {\n"
              "        \"inner\" : {\n"
              "            \"className\" : \"CoderProbe\",\n"
              "            \"seqs\" : [ \"inner\" , 0 , false ] ,\n"
              "            \"keys\" : {\n"
              "                }\n"
              "        }\n"
              "    }\n"
              "}\n");
    // The class is chosen from "className" in the frame, and the caller casts to what it expects.
    CoderProbe* back = static_cast<CoderProbe*>(YOXCDecoder::decoder()->decodeObjectFromFrame(frame));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name->chars(), "outer");
    EXPECT_EQ(back->count, 2u);
    ASSERT_NE(back->inner.get(), nullptr);
    EXPECT_STREQ(static_cast<CoderProbe*>(back->inner.get())->name->chars(), "inner");
}

// A decoder open on a document whose "seqs" and "keys" are given as JSON text.
YOXCDecoder* DecoderOn(const char* seqs, const char* keys) {
    YOXCFrame* root = ReadJSON(std::string("{\"seqs\": ") + seqs + ", \"keys\": " + keys + "}");
    YOXCDecoder* decoder = YOXCDecoder::decoder();
    // Null covers both unreadable JSON and a refused begin, so each test asserts the decoder
    // before reading from it.
    if (!root || !decoder->beginFromFrame(root)) return nullptr;
    return decoder;
}

TEST(JsonDecoderTest, ChecksWhatItFinds) {
    YOXCDecoder* d = DecoderOn("[7, \"s\", 9]", "{}");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->beginFromFrame(YOXCFrame::frame()));
    uint32_t v = 0;
    EXPECT_TRUE(d->decodeUint32(&v));
    EXPECT_EQ(v, 7u);
    // A value of the wrong kind fails without moving the index, so "s" is still there for the
    // string read that follows.
    EXPECT_FALSE(d->decodeUint32(&v));
    EXPECT_EQ(d->index(), 1u);
    EXPECT_STREQ(d->decodeString()->chars(), "s");
    EXPECT_EQ(d->decodeUint32WithDefault(5), 9u);
    // The 9 was the last value. Reading past the end gives the default and is not an error, so
    // cease still succeeds.
    EXPECT_EQ(d->decodeUint32WithDefault(5), 5u);  // past the end
    EXPECT_TRUE(d->cease());

    d = DecoderOn("[1, true]", "{\"one\": 1, \"t\": true}");
    ASSERT_NE(d, nullptr);
    bool b = false;
    // The failed read leaves the index on the 1, which decodeSint64 takes below before the real
    // boolean is read. The keyed form is more lenient and accepts the number 1 as true.
    EXPECT_FALSE(d->decodeBool(&b));  // unkeyed booleans must be booleans
    EXPECT_TRUE(d->decodeBool_forKey(&b, Str("one")));
    EXPECT_TRUE(b);
    EXPECT_TRUE(d->containsValueForKey(Str("t")));
    EXPECT_FALSE(d->containsValueForKey(Str("none")));
    EXPECT_EQ(d->decodeSint64(), 1);
    EXPECT_TRUE(d->decodeBool());
}

TEST(JsonDecoderTest, ClampsToTheRequestedWidth) {
    // The values are read in list order, each with a narrower or different type than it needs. 300
    // as a byte gives 255 and -40000 as Sint16 gives -32768, but -1 as Uint32 gives the largest
    // value, 4294967295, and not 0.
    YOXCDecoder* d = DecoderOn("[300, -40000, -1, 70000, 3000000000, 0, -1.5, 1e300, -1e300, 2.9]", "{}");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->decodeByte(), 255);
    EXPECT_EQ(d->decodeSint16(), -32768);
    EXPECT_EQ(d->decodeUint32(), 4294967295u);
    EXPECT_EQ(d->decodeUint16(), 65535);
    EXPECT_EQ(d->decodeSint32(), 2147483647);
    EXPECT_EQ(d->decodeReal32(), 0.0f);
    EXPECT_EQ(d->decodeReal32(), -1.5f);
    // 1e300 is a valid double but far beyond a float, so it stops at FLT_MAX instead of becoming
    // infinity; -1e300 does the same on the negative side.
    EXPECT_EQ(d->decodeReal32(), FLT_MAX);
    EXPECT_EQ(d->decodeReal32(), -FLT_MAX);
    EXPECT_EQ(d->decodeUint64(), 2u);  // a real read as an integer is truncated
}

TEST(JsonDecoderTest, ObjectsAndBuffers) {
    YOXCDecoder* d = DecoderOn(
        "[{\"className\": \"NoSuchClass\", \"seqs\": [], \"keys\": {}},"
        " {\"className\": \"NotEncodable\", \"seqs\": [], \"keys\": {}},"
        " \"YWJj\", 4, \"!!\"]",
        "{\"buf\": \"eHl6\"}");
    ASSERT_NE(d, nullptr);
    // Starts with a real object so that the null checked below proves the failed decode cleared
    // the output.
    BUXBObject* object = BUX_STR("x");
    EXPECT_FALSE(d->decodeObject(&object));
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(d->index(), 0u);
    // A failed object read does not move the index, so this meets the same unknown class again and
    // falls back to the default.
    EXPECT_EQ(d->decodeObjectWithDefault(BUX_STR("default")), BUX_STR("default"));
    ASSERT_NE(d->decodeFrame(), nullptr);  // taken as a plain frame, it moves the index on
    // Only classes that adopt the coding protocol are made from file data.
    EXPECT_EQ(d->decodeObject(), nullptr);
    EXPECT_EQ(d->index(), 1u);
    ASSERT_NE(d->decodeFrame(), nullptr);
    EXPECT_EQ(d->index(), 2u);
    char buffer[8] = {};
    // Keyed buffers are Base64 too: eHl6 decodes to the three bytes xyz, and the return value is
    // the decoded length, not the buffer size.
    EXPECT_EQ(d->decodeBuffer_length_forKey(buffer, sizeof buffer, Str("buf")), 3u);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
    EXPECT_EQ(d->index(), 2u);  // the keyed read left the index alone
    EXPECT_EQ(d->decodeBuffer_length(buffer, sizeof buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // A result of 0 has two meanings that only the index tells apart. The number 4 is no string,
    // so it stays at index 3 for the next read; "!!" is a string but not Base64, so it is consumed
    // and the index goes from 4 to 5.
    EXPECT_EQ(d->decodeBuffer_length(buffer, sizeof buffer), 0u);  // not a string: stays
    EXPECT_EQ(d->index(), 3u);
    EXPECT_EQ(d->decodeUint32(), 4u);
    EXPECT_EQ(d->decodeBuffer_length(buffer, sizeof buffer), 0u);  // not Base64: moves on
    EXPECT_EQ(d->index(), 5u);
}

// Ignores the object it is given and returns the context, so whatever is passed as context must be
// a BUXBObject. One function serves both the encoder's and the decoder's proxy.
BUXBObject* SwapForNumber(BUXBObject*, void* context) { return static_cast<BUXBObject*>(context); }

// Reads only the first unkeyed field and leaves the count and the flag unread. The decoder passed
// in must therefore be positioned inside the nested object, not at the root.
bool ReadName(const char* className, BUXBDecoder* decoder, void* context) {
    *static_cast<std::string*>(context) = std::string(className) + ":" + decoder->decodeString()->chars();
    return true;
}

TEST(JsonCoderTest, ProxiesAndDecodeCallbacks) {
    CoderProbe* probe = BUXFAutorelease(CoderProbe::new_());
    probe->name.reset(Str("probe"));
    BUXCNumber* number = BUXCNumber::numberWithSint(12);
    // The encoder writes what its proxy gives in place of the object.
    YOXCEncoder* encoder = YOXCEncoder::encoder();
    encoder->setObjectProxyCallback_withContext(SwapForNumber, number);
    YOXCFrame* root = YOXCFrame::frame();
    ASSERT_TRUE(encoder->beginIntoFrame(root));
    ASSERT_TRUE(encoder->encodeObject(probe));
    // Removes the proxy before the second write, so "p" holds the probe itself while the unkeyed
    // place holds the number.
    encoder->setObjectProxyCallback_withContext(nullptr, nullptr);
    ASSERT_TRUE(encoder->encodeObject_forKey(probe, Str("p")));
    ASSERT_TRUE(encoder->cease());

    YOXCDecoder* decoder = YOXCDecoder::decoder();
    ASSERT_TRUE(decoder->beginFromFrame(root));
    BUXBObject* first = decoder->decodeObject();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->compareTo(number), 0);
    // The callback form reads the object's fields itself.
    std::string seen;
    EXPECT_TRUE(decoder->decodeObjectForKey_withCallback_context(Str("p"), ReadName, &seen));
    EXPECT_EQ(seen, "CoderProbe:probe");
    // The decoder's proxy replaces what it made.
    decoder->setObjectProxyCallback_withContext(SwapForNumber, number);
    // Compares pointers, not values: the decoder must return the very object its proxy gave. It
    // also shows that a key can be read again after the callback has used it.
    EXPECT_EQ(decoder->decodeObjectForKey(Str("p")), number);
    // Only the first decodeObject was unkeyed; the two reads of "p" did not count.
    EXPECT_EQ(decoder->index(), 1u);
    EXPECT_TRUE(decoder->cease());
}

// Every encodable class of the foundation, written to a JSON file and read back, comes back as the
// binary coder brings it back: the two make the same coder calls with the same values.
TEST(JsonCoderTest, FoundationClassesRoundTripThroughFiles) {
    // The name serves both as the file name and as the label in failure messages, so it has to be
    // unique in the list.
    std::vector<std::pair<std::string, BUXBObject*>> objects;
    // The text ends in a backslash on purpose: if it were not escaped, it would swallow the
    // closing quote in the file.
    objects.push_back({"string", Str("text with \"quotes\"\n and \\ backslashes \\")});
    objects.push_back({"bool", BUXCNumber::numberWithBool(true)});
    objects.push_back({"sint", BUXCNumber::numberWithSint(-5)});
    // The largest unsigned 64-bit value does not fit a double exactly, so a path through a real
    // number would change it.
    objects.push_back({"uint", BUXCNumber::numberWithUint(UINT64_MAX)});
    objects.push_back({"real", BUXCNumber::numberWithReal(-2.718281828459045)});
    // Includes a zero byte, the values 254 and 255, which never occur in UTF-8, and the quote and
    // backslash that JSON gives a meaning.
    uint8_t bytes[] = {0, 1, 2, 254, 255, '"', '\\'};
    objects.push_back({"data", BUXCData::dataWithBytes_length(bytes, sizeof bytes)});
    objects.push_back({"guid", BUXCGuid::staticGuid()});
    objects.push_back({"code", BUXCCode::codeWithData(BUXTCode::make(10, 1, 7))});
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(4);
    deque->append(Str("a"));
    deque->append(BUXCNumber::numberWithReal(0.5));
    objects.push_back({"deque", deque});
    BUXCObjectList* list = BUXCObjectList::listWithCapacity(3);
    list->append(Str("b"));
    // The containers are nested step by step: the deque goes into the list, the list into the map
    // and the map into the tuple, so the tuple tests four levels at once.
    list->append(deque);
    objects.push_back({"list", list});
    BUXCObjectArray* array = BUXCObjectArray::arrayWithCapacity(2);
    array->append(Str("c"));
    objects.push_back({"array", array});
    BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(2);
    map->store_forKey(BUXCNumber::numberWithSint(1), Str("one"));
    map->store_forKey(list, Str("list"));
    objects.push_back({"map", map});
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithCapacity(3);
    tuple->store_atIndex(Str("t"), 0);
    // Place 1 is left unset, so the round trip also has to bring a gap in the tuple through.
    tuple->store_atIndex(map, 2);
    objects.push_back({"tuple", tuple});
    BUXCDictionary* dictionary = BUXCDictionary::dictionaryWithCapacity(8);
    dictionary->setTag(99);
    dictionary->storeBool_forKey(true, Str("b"));
    dictionary->storeSint_forKey(-3, Str("s"));
    dictionary->storeUint_forKey(3, Str("u"));
    dictionary->storeReal_forKey(1.25, Str("r"));
    dictionary->storeObject_forKey(Str("x"), Str("o"));
    dictionary->storeCode_forKey(BUXTCode::make(1, 2, 3), Str("c"));
    objects.push_back({"dictionary", dictionary});
    objects.push_back({"frame", EveryKindOfValue()});
    // More spare places than a decoder restores: both decoders keep the same bounded capacity.
    BUXCNuggetDeque* nuggets = BUXCNuggetDeque::dequeWithLength_andCapacity(3, 2 + kBUXContainerDecodedSpareMax + 7);
    nuggets->append("ab");
    nuggets->append("cd");
    objects.push_back({"nugget deque", nuggets});

    TempFolder folder;
    for (auto& [name, object] : objects) {
        ASSERT_NE(object, nullptr) << name;
        BUXCString* path = folder.path((name + ".json").c_str());
        ASSERT_TRUE(YOXCEncoder::encoder()->encodeObject_intoPath(object, path)) << name;
        BUXBObject* back = YOXCDecoder::decoder()->decodeObjectFromPath(path);
        ASSERT_NE(back, nullptr) << name << "\n" << ReadFile(path);
        EXPECT_STREQ(back->className(), object->className()) << name;
        BUXBObject* binary = BinaryRoundTrip(object);
        ASSERT_NE(binary, nullptr) << name;
        // Both sides have been through one decode. Comparing with the original instead would fail
        // for the nugget deque, whose spare capacity is cut down on reading.
        EXPECT_EQ(BinaryForm(back), BinaryForm(binary)) << name << "\n" << ReadFile(path);
    }
}

}  // namespace
