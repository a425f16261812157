// The typed dictionary, its text file and coder forms, the lexicon and the pointer map.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/deque.h"
#include "bux/dictionary.h"
#include "bux/lexicon.h"
#include "bux/pointer_map.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "bux/values.h"
#include "keyed_support.h"

namespace {

// Short form for the string literals that serve as keys and file paths in these tests.
BUXCString* S(const char* chars) { return BUXCString::stringWithChars(chars); }

// Copies the keys into plain strings so a test can compare their order in one step. A null deque
// gives an empty list. The cast is unchecked, so use this on dictionaries whose keys are strings,
// not on a lexicon holding other classes.
std::vector<std::string> keysOf(BUXCObjectDeque* keys) {
    std::vector<std::string> out;
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        out.push_back(static_cast<BUXCString*>(keys->fetchAtIndex(i))->chars());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Typed access

TEST(Dictionary, EachTypeStoresFetchesAndRefusesTheOthers) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(4);
    BUXCNumber* number = BUXCNumber::numberWithSint(9);
    // Its address stands for a plain pointer value; the dictionary just has to give the same
    // address back.
    int marker = 0;
    BUXTCode code = BUXTCode::make(1, 2, 3);
    ASSERT_EQ(d->storeObject_forKey(number, S("object")), kBUXStatusOK);
    ASSERT_EQ(d->storeVoid_forKey(&marker, S("void")), kBUXStatusOK);
    ASSERT_EQ(d->storeCode_forKey(code, S("code")), kBUXStatusOK);
    ASSERT_EQ(d->storeReal_forKey(2.5, S("real")), kBUXStatusOK);
    ASSERT_EQ(d->storeSint_forKey(-7, S("sint")), kBUXStatusOK);
    ASSERT_EQ(d->storeUint_forKey(UINT64_MAX, S("uint")), kBUXStatusOK);
    ASSERT_EQ(d->storeBool_forKey(true, S("bool")), kBUXStatusOK);
    EXPECT_EQ(d->count(), 7u);
    EXPECT_EQ(d->capacity(), 7u);  // 4 pooled nodes, then 3 allocated

    EXPECT_EQ(d->objectForKey(S("object")), number);
    EXPECT_EQ(d->voidForKey(S("void")), &marker);
    EXPECT_TRUE(d->codeForKey(S("code")) == code);
    EXPECT_EQ(d->realForKey(S("real")), 2.5);
    EXPECT_EQ(d->sintForKey(S("sint")), -7);
    EXPECT_EQ(d->uintForKey(S("uint")), UINT64_MAX);
    EXPECT_TRUE(d->boolForKey(S("bool")));

    // Preset to 99 so the comparison below passes only if contains_type writes the type.
    uint32_t type = 99;
    EXPECT_TRUE(d->contains_type(S("code"), &type));
    EXPECT_EQ(type, kBUXTypedCode);

    // Every typed fetch of an entry of another type reports 20 and leaves the place alone; the
    // value forms give their defaults, absent keys give 5.
    BUXBObject* object = number;
    // The place already holds number, so a refused fetch that cleared or overwrote it would show
    // in the next line.
    EXPECT_EQ(d->fetchObject_forKey(&object, S("sint")), kBUXStatusWrongType);
    EXPECT_EQ(object, number);
    double real = 1.0;
    EXPECT_EQ(d->fetchReal_forKey(&real, S("bool")), kBUXStatusWrongType);
    EXPECT_EQ(real, 1.0);
    int64_t sint = 0;
    EXPECT_EQ(d->fetchSint_forKey(&sint, S("uint")), kBUXStatusWrongType);
    EXPECT_EQ(d->fetchSint_forKey(&sint, S("missing")), kBUXStatusNotFound);
    EXPECT_EQ(d->fetchSint_forKey(&sint, S("sint")), kBUXStatusOK);
    EXPECT_EQ(sint, -7);
    // A real entry is not converted: 2.5 read as an unsigned value gives the default 42, not 2.
    EXPECT_EQ(d->uintForKey_withDefault(S("real"), 42), 42u);
    EXPECT_EQ(d->boolForKey_withDefault(S("missing"), true), true);
    EXPECT_TRUE(d->codeForKey(S("object")).isNull());
    // The address of type is just a convenient non-null default, different from anything stored
    // here.
    EXPECT_EQ(d->voidForKey_withDefault(S("code"), &type), &type);
}

// The value forms return a zero default on a wrong type, so a result of 0 alone cannot tell a
// mismatch from a stored 0. That is why the status form is checked next to it.
TEST(Dictionary, StoringAnotherTypeReplacesInPlace) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(16);
    d->storeSint_forKey(5, S("a"));
    d->storeBool_forKey(false, S("b"));
    // The key "a" changes from signed to real without a new entry: the count stays 2 and "a" keeps
    // its place before "b".
    d->storeReal_forKey(2.5, S("a"));
    EXPECT_EQ(d->count(), 2u);
    EXPECT_EQ(d->sintForKey(S("a")), 0);
    int64_t sint = 0;
    EXPECT_EQ(d->fetchSint_forKey(&sint, S("a")), kBUXStatusWrongType);
    EXPECT_EQ(d->realForKey(S("a")), 2.5);
    EXPECT_EQ(keysOf(d->allKeys()), (std::vector<std::string>{"a", "b"}));
}

TEST(Dictionary, RemovingAndStoringAgainPutsTheKeyLast) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(2);
    // The third key finds the pool of two empty, so one more node is allocated and the capacity
    // becomes 3.
    for (const char* key : {"a", "b", "c"}) d->storeBool_forKey(true, S(key));
    EXPECT_EQ(d->remove(S("a")), kBUXStatusOK);
    EXPECT_EQ(d->remove(S("a")), kBUXStatusNotFound);
    // Capacity counts nodes in use plus nodes in the pool, here 2 + 1. Freeing the removed node
    // would give 2.
    EXPECT_EQ(d->capacity(), 3u);  // the node went back to the pool
    // Position follows insertion, and the removal gave up the old place, so "a" now comes after
    // "c". Contrast this with replacing a present key, which keeps its position.
    d->storeBool_forKey(true, S("a"));
    EXPECT_EQ(keysOf(d->allKeys()), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_STREQ(d->keyAtIndex(2)->chars(), "a");
    // An index equal to the count is past the end and gives null.
    EXPECT_EQ(d->keyAtIndex(3), nullptr);
}

// Capacity is entries plus pooled nodes, so each resize here changes the number of spare nodes and
// leaves the stored entries alone.
TEST(Dictionary, ResizeKeepsEntriesAndCountsPooledNodes) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(4);
    d->storeUint_forKey(1, S("x"));
    d->storeUint_forKey(2, S("y"));
    EXPECT_EQ(d->capacity(), 4u);
    // The request is below the two entries held. Both spare nodes go, the entries stay, and the
    // capacity stops at 2 although the call reports success.
    EXPECT_EQ(d->resize(1), kBUXStatusOK);
    EXPECT_EQ(d->capacity(), 2u);
    // Two entries stay in use, so eight spare nodes make up the ten.
    EXPECT_EQ(d->resize(10), kBUXStatusOK);
    EXPECT_EQ(d->capacity(), 10u);
    // Clearing moves the two used nodes to the pool, which is why the capacity does not fall.
    d->clear();
    EXPECT_EQ(d->count(), 0u);
    EXPECT_EQ(d->capacity(), 10u);
    // With no entries left nothing holds the capacity up, so unlike the resize to 1 above this one
    // reaches its target.
    EXPECT_EQ(d->resize(0), kBUXStatusOK);
    EXPECT_EQ(d->capacity(), 0u);
}

// Follows retain counts through store, replace, change of type and release. The counts are taken
// before the dictionary exists, so the differences measured are the dictionary's own holds.
TEST(Dictionary, HoldsObjectValuesAndKeysUntilTheyGo) {
    BUXCString* key = BUXCString::stringWithChars("k");
    BUXCNumber* first = BUXCNumber::numberWithSint(1);
    BUXCNumber* second = BUXCNumber::numberWithSint(2);
    uint32_t keyCount = key->retainCount();
    uint32_t firstCount = first->retainCount();
    // Made with alloc and init so that the test owns it and the release below ends it at a known
    // point, before the counts are read.
    BUXCDictionary* d = BUXCDictionary::alloc()->initWithCapacity(1);
    d->storeObject_forKey(first, key);
    EXPECT_EQ(key->retainCount(), keyCount + 1);
    EXPECT_EQ(first->retainCount(), firstCount + 1);
    d->storeObject_forKey(second, key);  // replaces: the first value goes
    EXPECT_EQ(first->retainCount(), firstCount);
    d->storeSint_forKey(3, key);  // another type: the object goes too
    EXPECT_EQ(second->retainCount(), 1u);
    // Stored once more so that the dictionary holds an object when it goes; the release must then
    // give up both key and value.
    d->storeObject_forKey(second, key);
    d->release();
    EXPECT_EQ(key->retainCount(), keyCount);
    EXPECT_EQ(second->retainCount(), 1u);
}

// Storing under a null key is an argument error, while asking for or removing one is treated as a
// key that is not there. The count confirms that the refused store left no entry behind.
TEST(Dictionary, NullKeyIsRefusedWithoutHarm) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(1);
    EXPECT_EQ(d->storeBool_forKey(true, nullptr), kBUXStatusMissingArgument);
    EXPECT_FALSE(d->contains(nullptr));
    EXPECT_EQ(d->remove(nullptr), kBUXStatusNotFound);
    EXPECT_EQ(d->count(), 0u);
}

TEST(Dictionary, CopiesShareKeysAndCopyValuesOnlyWhenDeep) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(8);
    BUXCString* key = S("n");
    BUXCNumber* number = BUXCNumber::numberWithReal(1.25);
    d->storeObject_forKey(number, key);
    d->storeCode_forKey(BUXTCode::make(4, 5, 6), S("c"));
    d->setTag(77);

    BUXCDictionary* shallow = d->copy();
    ASSERT_NE(shallow, nullptr);
    // The one spare-node setting carries over too: two entries and six pooled nodes give 8 again.
    EXPECT_EQ(shallow->capacity(), 8u);
    EXPECT_EQ(shallow->objectForKey(key), number);
    // Compared by address: the copy refers to the same key object, not to an equal one.
    EXPECT_EQ(shallow->keyAtIndex(0), key);
    EXPECT_EQ(shallow->tag(), 0u);  // the tag is the owner's, not copied

    BUXCDictionary* deep = d->deepCopy();
    ASSERT_NE(deep, nullptr);
    BUXBObject* copied = deep->objectForKey(key);
    // A different address with an equal value shows that the number itself was copied.
    EXPECT_NE(copied, number);
    EXPECT_EQ(copied->compareTo(number), 0);
    // Keys stay shared even in the deep copy, so a change to a key object would be seen through
    // both dictionaries.
    EXPECT_EQ(deep->keyAtIndex(0), key);
    EXPECT_TRUE(deep->codeForKey(S("c")) == BUXTCode::make(4, 5, 6));

    // A value that cannot be copied fails the deep copy only.
    d->storeObject_forKey(BUXFAutorelease(BUXBObject::new_()), S("plain"));
    // The shallow copy still works because it just refers to the plain object. The deep copy gives
    // null as a whole instead of leaving that entry out.
    EXPECT_NE(d->copy(), nullptr);
    EXPECT_EQ(d->deepCopy(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Coder form

TEST(Dictionary, BooleanUnderAEncodesAsTheDocumentedStream) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(16);
    d->storeBool_forKey(true, S("a"));
    std::vector<uint8_t> stream = keyed::encodeRoot(d);

    keyed::Bytes expected;
    // The total of 182 counts this 8-byte start, the 16-byte item header, the 15-byte class name
    // and a body of 143: 8 + 16 + 15 + 143 = 182.
    expected.chars("kmS!", 4).u32(182);
    // The second number is the length of the class name with its NUL, 14 + 1 = 15, and the fourth
    // is the length of the content. The body adds up as 69 for the key, 17 for the tag, 17 for the
    // value and 20 each for count and capacity, which makes 143.
    expected.header(10, 15, 0, 143).chars("BUXCDictionary", 15);
    // The key is an object nested in the dictionary's body. Its content is a length item of 16 + 8
    // bytes and a character item of 16 + 2, together 42.
    expected.header(10, 11, 0, 42).chars("BUXCString", 11);
    // The length is 2 for the one-letter key because the closing NUL is counted.
    expected.header(13, 0, 0, 8).u64(2);
    expected.header(16, 0, 0, 2).chars("a", 2);
    expected.header(12, 0, 0, 1).u8(0);           // the type tag
    expected.header(11, 0, 0, 1).u8(1);           // true
    expected.header(13, 0, 0x779DB13C, 4).u32(1);   // "count"
    expected.header(13, 0, 0x020ACE4D, 4).u32(16);  // "capacity"
    // Checks the hand-built stream against its own stated length first, so a slip in the expected
    // bytes is not taken for an encoder error.
    ASSERT_EQ(expected.v.size(), 182u);
    EXPECT_EQ(stream, expected.v);

    BUXCDictionary* back = static_cast<BUXCDictionary*>(keyed::decodeRoot(stream));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isOfClass(BUXCDictionary::staticClass()));
    EXPECT_EQ(back->count(), 1u);
    // One entry came back, so the other 15 are pooled nodes restored from the capacity item.
    EXPECT_EQ(back->capacity(), 16u);
    EXPECT_TRUE(back->boolForKey(S("a")));
}

// Two of the eight entries have no stream form: the plain pointer and the object that cannot be
// encoded. They are left out without failing the encoding, and the other six keep their relative
// order.
TEST(Dictionary, CoderRoundTripKeepsTypesAndOrderAndDropsPointers) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(3);
    int marker = 0;
    d->storeReal_forKey(1.5, S("r"));
    d->storeVoid_forKey(&marker, S("p"));
    // The extreme values of both integer types show that the full 64 bits and the sign survive the
    // stream.
    d->storeSint_forKey(INT64_MIN, S("s"));
    d->storeUint_forKey(UINT64_MAX, S("u"));
    d->storeCode_forKey(BUXTCode::make(7, 8, 9), S("c"));
    d->storeObject_forKey(S("text"), S("o"));
    d->storeObject_forKey(BUXFAutorelease(BUXBObject::new_()), S("not encodable"));
    d->storeBool_forKey(false, S("b"));

    BUXCDictionary* back = static_cast<BUXCDictionary*>(keyed::decodeRoot(keyed::encodeRoot(d)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(keysOf(back->allKeys()), (std::vector<std::string>{"r", "s", "u", "c", "o", "b"}));
    EXPECT_EQ(back->realForKey(S("r")), 1.5);
    EXPECT_FALSE(back->contains(S("p")));
    EXPECT_EQ(back->sintForKey(S("s")), INT64_MIN);
    EXPECT_EQ(back->uintForKey(S("u")), UINT64_MAX);
    EXPECT_TRUE(back->codeForKey(S("c")) == BUXTCode::make(7, 8, 9));
    EXPECT_STREQ(static_cast<BUXCString*>(back->objectForKey(S("o")))->chars(), "text");
    uint32_t type = 0;
    EXPECT_TRUE(back->contains_type(S("b"), &type));
    EXPECT_EQ(type, kBUXTypedBool);
    // Three pooled nodes and eight stores give the source a capacity of 8. The decoded dictionary
    // holds six entries, so it needs two spare nodes to match.
    EXPECT_EQ(back->capacity(), d->capacity());
}

// Streams written by hand: entries with unknown tags, and damaged counts.
TEST(Dictionary, DecoderSkipsUnknownTagsAndRefusesDamagedStreams) {
    // Builds a dictionary stream with one entry under the key "x", then the count and capacity
    // exactly as passed in. The caller can thus make these two numbers disagree with the entry
    // that is really there.
    auto stream = [](uint32_t count, uint32_t capacity, bool withUnknownTag, bool truncate) {
        keyed::Bytes body;
        body.header(10, 11, 0, 42).chars("BUXCString", 11).header(13, 0, 0, 8).u64(2).header(16, 0, 0, 2).chars("x", 2);
        // Tag 2 marks a signed value, which the first case below reads back as -4; tag 5 is one
        // the decoder does not know.
        body.header(12, 0, 0, 1).u8(withUnknownTag ? 5 : 2);
        // The unknown tag gets no value item, so the count item follows it directly.
        if (!withUnknownTag) body.header(14, 0, 0, 8).u64(uint64_t(-4));
        body.header(13, 0, 0x779DB13C, 4).u32(count);
        body.header(13, 0, 0x020ACE4D, 4).u32(capacity);
        // The last 60 bytes are the count and capacity items, 20 each, plus 20 of the 24 bytes of
        // the value item before them.
        if (truncate) body.v.resize(body.v.size() - 60);
        keyed::Bytes all;
        // The lengths are worked out after the cut, so the outer sizes still agree with the bytes
        // present and the damage has to be found inside the body.
        all.chars("kmS!", 4).u32(uint32_t(8 + 16 + 15 + body.v.size()));
        all.header(10, 15, 0, uint32_t(body.v.size())).chars("BUXCDictionary", 15).append(body);
        return all.v;
    };
    BUXCDictionary* good = static_cast<BUXCDictionary*>(keyed::decodeRoot(stream(1, 4, false, false)));
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->sintForKey(S("x")), -4);
    EXPECT_EQ(good->capacity(), 4u);

    // The count says 1 and the dictionary ends up with 0 entries, yet decoding succeeds: an entry
    // skipped for its tag still makes up the stated count. An entry that is missing altogether
    // does not, as the next check shows.
    BUXCDictionary* unknown = static_cast<BUXCDictionary*>(keyed::decodeRoot(stream(1, 4, true, false)));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->count(), 0u);

    EXPECT_EQ(keyed::decodeRoot(stream(2, 4, false, false)), nullptr);           // an entry missing
    EXPECT_EQ(keyed::decodeRoot(stream(5, 4, false, false)), nullptr);           // count above capacity
    EXPECT_EQ(keyed::decodeRoot(stream(1, 4, false, true)), nullptr);            // count and capacity cut off
    // Here the count is not above the capacity, so that comparison alone would let it pass; the
    // entries that do not follow are what make it wrong.
    EXPECT_EQ(keyed::decodeRoot(stream(0xFFFFFFFF, 0xFFFFFFFF, false, false)), nullptr);

    // A huge capacity with nothing behind it restores only a bounded number of spare nodes.
    BUXCDictionary* spare = static_cast<BUXCDictionary*>(keyed::decodeRoot(stream(1, 0xFFFFFFFF, false, false)));
    ASSERT_NE(spare, nullptr);
    // The stated capacity is cut down to the one real entry plus the spare limit, so a few bytes
    // of input cannot ask for billions of nodes.
    EXPECT_EQ(spare->capacity(), 1 + kBUXContainerDecodedSpareMax);
}

// ---------------------------------------------------------------------------------------------
// Text file

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value's type is carried by its written form: s, u, f or c after a number, the words yes and
// no, or quotes around a string. This lets the load restore the same types with no other record of
// them.
TEST(DictionaryText, SavesEveryTypeAndLoadsItBack) {
    keyed::TempFile file("save");
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(16);
    int marker = 0;
    d->storeBool_forKey(true, S("flag"));
    d->storeSint_forKey(-3, S("n"));
    d->storeUint_forKey(7, S("u"));
    d->storeVoid_forKey(&marker, S("pointer"));
    d->storeReal_forKey(1.5, S("r"));
    d->storeCode_forKey(BUXTCode::make(1, 2, 3), S("code"));
    d->storeObject_forKey(S("x y"), S("name"));
    // A null object is a valid entry in memory but has no text form.
    d->storeObject_forKey(nullptr, S("nothing"));
    d->storeObject_forKey(BUXFAutorelease(BUXBObject::new_()), S("plain"));
    ASSERT_TRUE(d->saveIntoFile(S(file.path())));
    // Nine entries give six lines. The pointer, the null object and the plain object are left out,
    // and the save still reports success.
    EXPECT_EQ(readFile(file.path()),
              "flag = yes\nn = -3s\nu = 7u\nr = 1.500000f\ncode = 1.2.3c\nname = \"x y\"\n");

    BUXCDictionary* back = BUXCDictionary::dictionaryFromFile(S(file.path()));
    ASSERT_NE(back, nullptr);
    // Keys come back in the order of the lines, which is the order in which they were first
    // stored.
    EXPECT_EQ(keysOf(back->allKeys()), (std::vector<std::string>{"flag", "n", "u", "r", "code", "name"}));
    uint32_t type = 0;
    struct Expect { const char* key; uint32_t type; } types[] = {
        {"flag", kBUXTypedBool}, {"n", kBUXTypedSint}, {"u", kBUXTypedUint},
        {"r", kBUXTypedReal},    {"code", kBUXTypedCode}, {"name", kBUXTypedObject},
    };
    for (const Expect& e : types) {
        EXPECT_TRUE(back->contains_type(S(e.key), &type)) << e.key;
        EXPECT_EQ(type, e.type) << e.key;
    }
    EXPECT_TRUE(back->boolForKey(S("flag")));
    EXPECT_EQ(back->sintForKey(S("n")), -3);
    EXPECT_EQ(back->uintForKey(S("u")), 7u);
    EXPECT_EQ(back->realForKey(S("r")), 1.5);
    EXPECT_TRUE(back->codeForKey(S("code")) == BUXTCode::make(1, 2, 3));
    EXPECT_STREQ(static_cast<BUXCString*>(back->objectForKey(S("name")))->chars(), "x y");
}

// Covers the two bracketed forms: braces hold a guid as readable text, and square brackets hold
// any other encodable object as a Base64 coder stream.
TEST(DictionaryText, GuidAndEncodedObjectsRoundTrip) {
    keyed::TempFile file("objects");
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(4);
    BUXCGuid* guid = BUXCGuid::guidFromChars("01234567-89ab-cdef-0123-456789abcdef");
    ASSERT_NE(guid, nullptr);
    BUXCDictionary* inner = BUXCDictionary::dictionaryWithCapacity(0);
    // One entry keeps the line loadable. By the layout checked above, the stream takes 39 bytes
    // around a body of 150, so 189 bytes. That is 252 Base64 characters, or 254 with the brackets,
    // just within the limit of 255.
    inner->storeSint_forKey(12, S("n"));
    d->storeObject_forKey(guid, S("id"));
    d->storeObject_forKey(BUXCNumber::numberWithReal(0.25), S("number"));
    d->storeObject_forKey(inner, S("inner"));
    ASSERT_TRUE(d->saveIntoFile(S(file.path())));
    std::string text = readFile(file.path());
    EXPECT_NE(text.find("id = {01234567-89ab-cdef-0123-456789abcdef}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("number = ["), std::string::npos);

    BUXCDictionary* back = BUXCDictionary::dictionaryFromFile(S(file.path()));
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(back->objectForKey(S("id"))->compareTo(guid), 0);
    EXPECT_EQ(static_cast<BUXCNumber*>(back->objectForKey(S("number")))->real(), 0.25);
    BUXBObject* innerBack = back->objectForKey(S("inner"));
    ASSERT_NE(innerBack, nullptr);
    // The class is checked before the cast in the next line, which has no check of its own.
    ASSERT_TRUE(innerBack->isOfClass(BUXCDictionary::staticClass()));
    EXPECT_EQ(static_cast<BUXCDictionary*>(innerBack)->sintForKey(S("n")), 12);
}

// Values are limited to 255 characters when read, not when written: an object whose stream
// is longer is written but stops the load.
TEST(DictionaryText, AnEncodedObjectTooLongForALineIsRefusedOnLoad) {
    keyed::TempFile file("wide");
    BUXCDictionary* inner = BUXCDictionary::dictionaryWithCapacity(0);
    // A single short entry already comes close to the limit, so four of them go well past it.
    for (const char* key : {"one", "two", "three", "four"}) inner->storeSint_forKey(1, S(key));
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(2);
    // Stored first so that it stands before the line that stops the load.
    d->storeBool_forKey(true, S("first"));
    d->storeObject_forKey(inner, S("inner"));
    ASSERT_TRUE(d->saveIntoFile(S(file.path())));
    // Loads into a dictionary made here, since dictionaryFromFile hands back nothing to inspect
    // when loading fails.
    BUXCDictionary* back = BUXCDictionary::dictionaryWithCapacity(2);
    EXPECT_FALSE(back->loadFromFile(S(file.path())));
    // The entry read before the failure remains: a failed load is not undone, and a caller must
    // expect a partly filled dictionary.
    EXPECT_EQ(back->count(), 1u);
}

// What one line of a file stores: the type (or nothing when the line is skipped) and the value
// as the dictionary holds it.
struct LineCase {
    const char* line;
    const char* key;  // null: the line stores nothing
    uint32_t type;
    const char* value;  // the value's text form, as the test prints it
};

// Reads the value with the getter that belongs to the type, because another getter would return
// its default and hide the real content. A null object prints as "null", and an object without
// text or an unlisted type as "?".
std::string valueText(BUXCDictionary* d, BUXCString* key, uint32_t type) {
    char buffer[128];
    switch (type) {
        case kBUXTypedBool: return d->boolForKey(key) ? "yes" : "no";
        // The casts match the argument to the format on platforms where int64_t is not long long.
        // Returning the local buffer is fine because it is copied into the string result.
        case kBUXTypedSint: snprintf(buffer, sizeof buffer, "%lld", (long long)d->sintForKey(key)); return buffer;
        case kBUXTypedUint: snprintf(buffer, sizeof buffer, "%llu", (unsigned long long)d->uintForKey(key)); return buffer;
        case kBUXTypedReal: snprintf(buffer, sizeof buffer, "%g", d->realForKey(key)); return buffer;
        case kBUXTypedCode: {
            BUXTCode c = d->codeForKey(key);
            snprintf(buffer, sizeof buffer, "%u.%u.%u", c.mUid, c.mTag, c.mCtx);
            return buffer;
        }
        case kBUXTypedObject: {
            BUXBObject* o = d->objectForKey(key);
            if (!o) return "null";
            BUXCString* text = o->toString();
            return text ? text->chars() : "?";
        }
    }
    return "?";
}

TEST(DictionaryText, ClassifiesEachLine) {
    // Three rules explain most rows. The last character of a number picks its type, so ffx is
    // hexadecimal ff, or 255, and 0x10x is 16. The first equals sign splits the line, so a later
    // one inside quotes belongs to the value. Blanks around key and value are dropped, but blanks
    // inside a key stay. A code with missing parts is filled with zeros, and braces around a bad
    // guid still store an entry, with a null object.
    const LineCase cases[] = {
        {"   port   =   8080u   \n", "port", kBUXTypedUint, "8080"},
        {"port = 8080\n", nullptr, 0, nullptr},  // no suffix letter
        {"; port = 1u\n", nullptr, 0, nullptr},  // comment
        {"=5u\n", "", kBUXTypedUint, "5"},       // the empty key
        {"no equals sign 5u\n", nullptr, 0, nullptr},
        {"empty =    \n", nullptr, 0, nullptr},
        {"mask = ffx\n", "mask", kBUXTypedUint, "255"},
        {"big = 0x10x\n", "big", kBUXTypedUint, "16"},
        {"neg = -12s\n", "neg", kBUXTypedSint, "-12"},
        {"ratio = -0.5f\n", "ratio", kBUXTypedReal, "-0.5"},
        {"c = 10.20.30c\n", "c", kBUXTypedCode, "10.20.30"},
        {"partial = 10c\n", "partial", kBUXTypedCode, "10.0.0"},
        {"yes = yes\n", "yes", kBUXTypedBool, "yes"},
        {"off = no\n", "off", kBUXTypedBool, "no"},
        {"Off = No\n", nullptr, 0, nullptr},  // only the exact words
        {"s = \"a = b\"\n", "s", kBUXTypedObject, "a = b"},
        {"e = \"\"\n", "e", kBUXTypedObject, ""},
        {"q = \"\n", nullptr, 0, nullptr},  // a lone quote is no string
        {"g = {not a guid}\n", "g", kBUXTypedObject, "null"},
        {"b = [!!!!]\n", nullptr, 0, nullptr},  // not Base64
        {"b = [QUJD]\n", nullptr, 0, nullptr},  // Base64, but no coder stream
        {"word = abcs\n", nullptr, 0, nullptr},  // no number before the suffix
        {"other = 12z\n", nullptr, 0, nullptr},
        {"spaces inside = 1u\n", "spaces inside", kBUXTypedUint, "1"},
        {"last = 3u", "last", kBUXTypedUint, "3"},  // no newline at the end of the file
    };
    // A new file and dictionary for each row keep one line's result from affecting the next.
    for (const LineCase& c : cases) {
        keyed::TempFile file("line");
        file.write(c.line);
        BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(1);
        // Expected to be true for skipped lines as well: a line that cannot be understood is
        // passed over and does not fail the load.
        ASSERT_TRUE(d->loadFromFile(S(file.path()))) << c.line;
        // Null means no entry, which differs from the empty string, the real key of the line that
        // starts with the equals sign.
        if (!c.key) {
            EXPECT_EQ(d->count(), 0u) << c.line;
            continue;
        }
        ASSERT_EQ(d->count(), 1u) << c.line;
        uint32_t type = 99;
        EXPECT_TRUE(d->contains_type(S(c.key), &type)) << c.line;
        EXPECT_EQ(type, c.type) << c.line;
        EXPECT_EQ(valueText(d, S(c.key), c.type), c.value) << c.line;
    }
}

// Loading does not clear first. "a" changes from signed 1 to unsigned 2 in its old place, "b" is
// not in the file and stays, and "c" is added at the end.
TEST(DictionaryText, LoadingAddsToTheEntriesAndReplacesKeys) {
    keyed::TempFile file("merge");
    file.write("a = 2u\nc = yes\n");
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(4);
    d->storeSint_forKey(1, S("a"));
    d->storeSint_forKey(1, S("b"));
    ASSERT_TRUE(d->loadFromFile(S(file.path())));
    EXPECT_EQ(keysOf(d->allKeys()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(d->uintForKey(S("a")), 2u);
}

// Tests both sides of the 255-character limit. Unlike a line that is merely not understood, one
// that is too long ends the load, so the "z" after it is not stored.
TEST(DictionaryText, OverlongKeysOrValuesStopTheLoad) {
    std::string value256(256, '7');
    std::string key256(256, 'k');
    // Exactly at the limit: 254 digits and the suffix make 255. So many digits are far beyond 64
    // bits, so the test looks at the count and not at the number.
    std::string value255 = std::string(254, '7') + "u";
    struct Case {
        std::string text;
        bool result;
        uint64_t count;  // entries stored before the load ended
    } cases[] = {
        {"a = 1u\nv =" + value256 + "\nz = 2u\n", false, 1},
        {key256 + "= 1u\nz = 2u\n", false, 0},
        {"v =" + value255 + "\n", true, 1},
        // A line longer than 511 characters is read in pieces; the second piece has no '='.
        {"x = 1u " + std::string(600, ' ') + "\nz = 2u\n", false, 0},
    };
    for (const Case& c : cases) {
        keyed::TempFile file("long");
        file.write(c.text);
        BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(1);
        // The case is named by its first 40 characters, to keep hundreds of filler characters out
        // of a failure message.
        EXPECT_EQ(d->loadFromFile(S(file.path())), c.result) << c.text.substr(0, 40);
        EXPECT_EQ(d->count(), c.count) << c.text.substr(0, 40);
    }
}

// The folder does not exist, so reading and writing both fail. The save reports false and does not
// create the folder, and dictionaryFromFile gives null instead of an empty dictionary.
TEST(DictionaryText, MissingFilesFail) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(1);
    EXPECT_FALSE(d->loadFromFile(S("/nonexistent-folder/settings.txt")));
    EXPECT_EQ(BUXCDictionary::dictionaryFromFile(S("/nonexistent-folder/settings.txt")), nullptr);
    EXPECT_FALSE(d->saveIntoFile(S("/nonexistent-folder/settings.txt")));
}

// ---------------------------------------------------------------------------------------------
// Lexicon

TEST(Lexicon, KeysOfAnyClassWithEqualHashCodesAreOneKey) {
    // Sixteen characters, because a guid is made of 16 bytes: the string and the guid then hold
    // the same bytes.
    const char* text = "0123456789abcdef";
    BUXCString* string = S(text);
    BUXCGuid* guid = BUXCGuid::guidWithBytes(reinterpret_cast<const uint8_t*>(text));
    // The rest of the test depends on this equality, so it stops here if the two classes ever hash
    // differently.
    ASSERT_EQ(string->hashCode(), guid->hashCode());
    BUXCLexicon* lexicon = BUXCLexicon::lexiconWithCapacity(2);
    lexicon->storeSint_forKey(1, guid);
    // The string finds the guid's entry, since keys are matched by hash code and not by class. The
    // value becomes 2, while the guid stays as the stored key.
    lexicon->storeSint_forKey(2, string);
    EXPECT_EQ(lexicon->count(), 1u);
    EXPECT_EQ(lexicon->sintForKey(guid), 2);
    EXPECT_EQ(lexicon->keyAtIndex(0), guid);
}

TEST(Lexicon, CoderRoundTripGivesKeysBackInTheirClasses) {
    BUXCLexicon* lexicon = BUXCLexicon::lexiconWithCapacity(2);
    lexicon->storeBool_forKey(true, BUXCNumber::numberWithSint(5));
    lexicon->storeReal_forKey(1.5, S("name"));
    lexicon->storeCode_forKey(BUXTCode::make(1, 1, 1), BUXCGuid::guidFromChars("01234567-89ab-cdef-0123-456789abcdef"));
    int marker = 0;
    lexicon->storeVoid_forKey(&marker, S("pointer"));

    BUXCLexicon* back = static_cast<BUXCLexicon*>(keyed::decodeRoot(keyed::encodeRoot(lexicon)));
    ASSERT_NE(back, nullptr);
    // Four entries were stored; the plain pointer has no stream form and is left out.
    ASSERT_EQ(back->count(), 3u);
    EXPECT_TRUE(back->keyAtIndex(0)->isOfClass(BUXCNumber::staticClass()));
    EXPECT_TRUE(back->keyAtIndex(1)->isOfClass(BUXCString::staticClass()));
    EXPECT_TRUE(back->keyAtIndex(2)->isOfClass(BUXCGuid::staticClass()));
    EXPECT_TRUE(back->boolForKey(BUXCNumber::numberWithSint(5)));
    EXPECT_EQ(back->realForKey(S("name")), 1.5);
    // Looks up with the decoded guid itself, which must hash to the entry it came from.
    EXPECT_TRUE(back->codeForKey(back->keyAtIndex(2)) == BUXTCode::make(1, 1, 1));

    // A key without a coder form cannot be written.
    lexicon->storeBool_forKey(true, BUXFAutorelease(BUXBObject::new_()));
    // The whole encoding fails and gives no bytes. This is stricter than for a value that cannot
    // be encoded, which is left out of the stream by itself.
    EXPECT_TRUE(keyed::encodeRoot(lexicon).empty());
}

// ---------------------------------------------------------------------------------------------
// Pointer map

TEST(PointerMap, KeysWithEqualHashCodesShareOneEntry) {
    const char* text = "0123456789abcdef";
    BUXCString* first = S(text);
    BUXCGuid* second = BUXCGuid::guidWithBytes(reinterpret_cast<const uint8_t*>(text));
    int p = 0, q = 0;
    BUXCPointerMap* map = BUXCPointerMap::mapWithCapacity(1);
    EXPECT_EQ(map->store_forKey(&p, first), kBUXStatusOK);
    // The second key has another class but the same bytes, so it overwrites the pointer under the
    // first key and adds no entry.
    EXPECT_EQ(map->store_forKey(&q, second), kBUXStatusOK);
    EXPECT_EQ(map->count(), 1u);
    EXPECT_EQ(map->fetchForKey(first), &q);
    EXPECT_EQ(map->fetchForKey(second), &q);
    EXPECT_EQ(map->keyAtIndex(0), first);
    BUXBObject* key = nullptr;
    EXPECT_EQ(map->fetchAtIndex_key(0, &key), &q);
    EXPECT_EQ(key, first);
    // Index 1 is past the single entry. The call returns null and must leave the key place as it
    // was set here.
    key = first;
    EXPECT_EQ(map->fetchAtIndex_key(1, &key), nullptr);
    EXPECT_EQ(key, first);
}

TEST(PointerMap, NullPointersAreValuesAndAbsentKeysAreNot) {
    BUXCPointerMap* map = BUXCPointerMap::mapWithCapacity(1);
    map->store_forKey(nullptr, S("k"));
    // Starts out pointing at itself, so it is not null and the null checked below must have been
    // written by the fetch.
    void* value = &value;
    EXPECT_EQ(map->fetchForKey(S("k")), nullptr);
    EXPECT_EQ(map->fetch_forKey(&value, S("k")), kBUXStatusOK);
    EXPECT_EQ(value, nullptr);
    // The short form gives null for an absent key as well as for a stored null. Code that must
    // tell them apart needs the status form or contains.
    EXPECT_EQ(map->fetchForKey(S("missing")), nullptr);
    EXPECT_EQ(map->fetch_forKey(&value, S("missing")), kBUXStatusNotFound);
    EXPECT_TRUE(map->contains(S("k")));
}

TEST(PointerMap, RemoveLogsItsDeprecationAndRemoves) {
    BUXCPointerMap* map = BUXCPointerMap::mapWithCapacity(2);
    int p = 0;
    map->store_forKey(&p, S("a"));
    map->store_forKey(&p, S("b"));
    // The notice goes to standard output, so both calls run inside the capture.
    testing::internal::CaptureStdout();
    EXPECT_EQ(map->remove(S("a")), kBUXStatusOK);
    // This call finds nothing, yet it must log as well, which gives the two notices looked for
    // below.
    EXPECT_EQ(map->remove(S("a")), kBUXStatusNotFound);
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("BUXCPointerMap-remove: is deprecated");
    ASSERT_NE(first, std::string::npos);
    // Searching from one past the first match makes sure that a second notice is found, not the
    // same one again.
    EXPECT_NE(out.find("BUXCPointerMap-remove: is deprecated", first + 1), std::string::npos);
    EXPECT_EQ(map->removeForKey(S("b")), kBUXStatusOK);
    EXPECT_EQ(map->count(), 0u);
    // Both nodes went back to the pool, so the capacity is unchanged by the removals.
    EXPECT_EQ(map->capacity(), 2u);
}

TEST(PointerMap, CopiesHoldTheSamePointersAndKeysInOrder) {
    BUXCPointerMap* map = BUXCPointerMap::mapWithCapacity(4);
    // The numbers are never set or read; their addresses are the values in the map.
    int values[3];
    BUXCString* keys[3] = {S("a"), S("b"), S("c")};
    for (int i = 0; i < 3; ++i) map->store_forKey(&values[i], keys[i]);
    // Taking "a" out and storing it again changes the order to b, c, a. Copies must follow this
    // order and not the one in which the keys were first stored.
    map->removeForKey(keys[0]);
    map->store_forKey(&values[0], keys[0]);
    // The same checks hold for both kinds of copy: the values are bare pointers, so even the deep
    // copy has the same addresses.
    for (BUXCPointerMap* copy : {map->copy(), map->deepCopy()}) {
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->capacity(), 4u);
        BUXCObjectDeque* all = copy->allKeys();
        ASSERT_EQ(all->count(), 3u);
        EXPECT_EQ(all->fetchAtIndex(0), keys[1]);
        EXPECT_EQ(all->fetchAtIndex(2), keys[0]);
        EXPECT_EQ(copy->fetchForKey(keys[0]), &values[0]);
        EXPECT_EQ(copy->fetchForKey(keys[2]), &values[2]);
    }
}

}  // namespace
