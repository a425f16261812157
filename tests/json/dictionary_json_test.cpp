/*
 * Saves dictionaries as JSON and loads them back, checking the exact text, the loaded entries and
 * what is refused. An entry becomes a member named by its key that holds a "type" and its "data",
 * while the dictionary's own tag goes under "_tag". The tests send this form through a file,
 * through a frame written to text, or start from literal JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "bux/code.h"
#include "bux/dictionary.h"
#include "bux/pointer.h"
#include "json/dictionary_json.h"
#include "json_support.h"

namespace {

// A file that does not open gives an empty text, which then fails the comparison with the expected
// layout. Binary mode keeps the line breaks exactly as they were written.
std::string FileText(BUXCString* path) {
    std::string text;
    if (FILE* f = fopen(path->chars(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
    }
    return text;
}

// ASSERT_NE returns from this function only, which is why it returns void, and the calling test
// goes on after a failure here.
void WriteText(BUXCString* path, const std::string& text) {
    FILE* f = fopen(path->chars(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

TEST(JsonDictionaryTest, SavesTheDocumentedFormAndLoadsItBack) {
    TempFolder folder;
    BUXCString* path = folder.path("dict.json");
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(8);
    d->setTag(3);
    d->storeBool_forKey(true, Str("b"));
    d->storeSint_forKey(-4, Str("s"));
    d->storeUint_forKey(5, Str("u"));
    d->storeReal_forKey(0.5, Str("r"));
    d->storeObject_forKey(Str("text"), Str("t"));
    ASSERT_TRUE(BUXCDictionaryJSON::saveIntoJSON(d, path));
    // The whole text is compared, so the order counts too: the tag comes first, then the entries
    // in the order they were stored. The real 0.5 is written with six decimals.
    EXPECT_EQ(FileText(path),
              "{\n"
              "    \"_tag\" : 3,\n"
              "    \"b\" : {\n        \"type\" : \"bool\",\n        \"data\" : true\n    },\n"
              "    \"s\" : {\n        \"type\" : \"sint\",\n        \"data\" : -4\n    },\n"
              "    \"u\" : {\n        \"type\" : \"uint\",\n        \"data\" : 5\n    },\n"
              "    \"r\" : {\n        \"type\" : \"real\",\n        \"data\" : 0.500000\n    },\n"
              "    \"t\" : {\n        \"type\" : \"string\",\n        \"data\" : \"text\"\n    }\n"
              "}\n");
    BUXCDictionary* back = BUXCDictionaryJSON::dictionaryFromJSON(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->tag(), 3u);
    ASSERT_EQ(back->count(), 5u);
    EXPECT_STREQ(back->keyAtIndex(4)->chars(), "t");
    EXPECT_TRUE(back->boolForKey(Str("b")));
    EXPECT_EQ(back->sintForKey(Str("s")), -4);
    EXPECT_EQ(back->uintForKey(Str("u")), 5u);
    EXPECT_EQ(back->realForKey(Str("r")), 0.5);
    EXPECT_STREQ(static_cast<BUXCString*>(back->objectForKey(Str("t")))->chars(), "text");
    // The plain functions and loading into a dictionary that already holds entries.
    BUXCDictionary* other = BUXCDictionary::dictionaryWithCapacity(2);
    // Loading replaces the old content instead of merging with it: "gone" disappears and the count
    // is 5, not 6. Five entries also exceed the capacity of 2 asked for here, which must not limit
    // the load.
    other->storeSint_forKey(1, Str("gone"));
    EXPECT_TRUE(YOXFLoadFromJSON(other, path));
    EXPECT_FALSE(other->contains(Str("gone")));
    EXPECT_EQ(other->count(), 5u);
    EXPECT_TRUE(YOXFSaveIntoJSON(other, folder.path("again.json")));
    EXPECT_EQ(FileText(folder.path("again.json")), FileText(path));
}

TEST(JsonDictionaryTest, NestedCodesAndObjects) {
    BUXCDictionary* inner = BUXCDictionary::dictionaryWithCapacity(2);
    inner->setTag(7);
    inner->storeSint_forKey(1, Str("one"));
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(4);
    d->storeObject_forKey(inner, Str("inner"));
    d->storeCode_forKey(BUXTCode::make(10, 1, 7), Str("code"));
    d->storeObject_forKey(BUXCNumber::numberWithReal(-2.5), Str("number"));
    YOXCFrame* frame = BUXCDictionaryJSON::encodeJSON(d);
    ASSERT_NE(frame, nullptr);
    // A code is written as a frame inside "data", so it takes two steps down to reach it. The
    // arguments of make(10, 1, 7) come back as "uid", "tag" and "ctx" in that order.
    YOXCFrame* code = frame->fetchForLabel(Str("code"))->asFrame()->fetchForLabel(Str("data"))->asFrame();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->uintForLabel(Str("uid")), 10u);
    EXPECT_EQ(code->uintForLabel(Str("tag")), 1u);
    EXPECT_EQ(code->uintForLabel(Str("ctx")), 7u);

    // Goes through text instead of reusing the frame, so the types have to survive the writer and
    // the reader too.
    BUXCDictionary* back = BUXCDictionaryJSON::dictionaryFromFrame(ReadJSON(WriteJSON(frame)));
    ASSERT_NE(back, nullptr);
    BUXBObject* nested = back->objectForKey(Str("inner"));
    ASSERT_NE(nested, nullptr);
    EXPECT_STREQ(nested->className(), "BUXCDictionary");
    EXPECT_EQ(static_cast<BUXCDictionary*>(nested)->tag(), 7u);
    EXPECT_EQ(static_cast<BUXCDictionary*>(nested)->sintForKey(Str("one")), 1);
    BUXTCode c = back->codeForKey(Str("code"));
    EXPECT_EQ(c.mUid, 10u);
    EXPECT_EQ(c.mTag, 1u);
    EXPECT_EQ(c.mCtx, 7u);
    EXPECT_EQ(back->objectForKey(Str("number"))->compareTo(BUXCNumber::numberWithReal(-2.5)), 0);
}

TEST(JsonDictionaryTest, LoadingChecksEveryMember) {
    // A failed load is not undone: where a good "a" is followed by "b": [], the entry "a" is
    // already stored when "b" is refused, so the count stays 1. A bad first member leaves 0.
    struct Case {
        const char* json;
        bool loads;
        uint64_t count;  // entries in the dictionary afterwards
    } cases[] = {
        {"{}", true, 0},
        {"{\"_TAG\": 4, \"x\": {\"type\": \"SINT\", \"data\": 2}}", true, 1},  // case does not matter
        {"{\"a\": {\"type\": \"uint\", \"data\": 1}, \"b\": []}", false, 1},     // an array member
        {"{\"a\": {\"type\": \"uint\", \"data\": 1}, \"b\": 3}", false, 1},      // an atom other than _tag
        {"{\"a\": {\"type\": \"blob\", \"data\": 1}}", false, 0},
        {"{\"a\": {\"data\": 1}}", false, 0},
        {"{\"a\": {\"type\": \"real\"}}", false, 0},
        {"{\"a\": {\"type\": \"real\", \"data\": \"x\"}}", false, 0},
        {"{\"a\": {}}", false, 0},  // what a raw pointer is written as
        {"{\"_tag\": \"x\"}", false, 0},
    };
    for (const Case& c : cases) {
        BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(2);
        EXPECT_EQ(BUXCDictionaryJSON::decodeJSON(d, ReadJSON(c.json)), c.loads) << c.json;
        EXPECT_EQ(d->count(), c.count) << c.json;
    }
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(2);
    BUXCDictionaryJSON::decodeJSON(d, ReadJSON("{\"_TAG\": 4}"));
    EXPECT_EQ(d->tag(), 4u);

    TempFolder folder;
    EXPECT_EQ(BUXCDictionaryJSON::dictionaryFromJSON(folder.path("missing.json")), nullptr);
    BUXCString* bad = folder.path("bad.json");
    WriteText(bad, "{\"a\": {\"type\": \"uint\", \"data\": 1}, \"b\": []}");
    // decodeJSON would leave "a" in its dictionary for this text, but here a failed load gives
    // nothing at all instead of a half-filled dictionary.
    EXPECT_EQ(BUXCDictionaryJSON::dictionaryFromJSON(bad), nullptr);
    EXPECT_FALSE(BUXCDictionaryJSON::loadFromJSON(d, folder.path("missing.json")));
}

TEST(JsonDictionaryTest, EntriesWithoutAJSONFormAreEmptyMembers) {
    BUXCDictionary* d = BUXCDictionary::dictionaryWithCapacity(2);
    int here = 0;
    d->storeVoid_forKey(&here, Str("p"));
    YOXCFrame* frame = BUXCDictionaryJSON::encodeJSON(d);
    ASSERT_NE(frame, nullptr);
    // The key is kept, but the address has no JSON form, so the member holds neither "type" nor
    // "data".
    EXPECT_EQ(WriteJSON(frame), "{\n    \"_tag\" : 0,\n    \"p\" : {\n        }\n}\n");
    // Encoding such a dictionary succeeds while loading it fails, because a member without a type
    // is refused.
    EXPECT_EQ(BUXCDictionaryJSON::dictionaryFromFrame(frame), nullptr);
}

}  // namespace
