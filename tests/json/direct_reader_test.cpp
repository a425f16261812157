// The reader takes well-formed documents straight from their bytes and leaves everything else to
// its token and rule tables. Both ways must agree on every document: the same tree (kinds, values,
// member order), the same log line on an error, and the same place in the stream afterwards.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bux/release_pool.h"
#include "bux/stream.h"
#include "json/reader.h"
#include "json_support.h"

namespace {

void Describe(YOXBValue* value, std::string* out) {
    char buffer[64];
    if (YOXCFrame* frame = value->asFrame()) {
        *out += "{";
        for (uint64_t i = 0; i < frame->count(); ++i) {
            BUXCString* label = nullptr;
            YOXBValue* member = frame->fetchAtIndex_label(i, &label);
            *out += "<" + std::string(label->chars(), label->length()) + ">:";
            Describe(member, out);
            *out += ",";
        }
        *out += "}";
    } else if (YOXCArray* array = value->asArray()) {
        *out += "[";
        for (uint64_t i = 0; i < array->count(); ++i) {
            Describe(array->atIndex(i), out);
            *out += ",";
        }
        *out += "]";
    } else if (YOXCString* string = value->asAtom()->asString()) {
        *out += "s<" + std::string(string->value()->chars(), string->value()->length()) + ">";
    } else if (YOXCNumber* number = value->asAtom()->asNumber()) {
        BUXCNumber* n = number->value();
        if (n->isBool()) snprintf(buffer, sizeof buffer, "b%d", int(n->bool_()));
        else if (n->isSint()) snprintf(buffer, sizeof buffer, "i%" PRId64, n->sint());
        else if (n->isUint()) snprintf(buffer, sizeof buffer, "u%" PRIu64, n->uint());
        else snprintf(buffer, sizeof buffer, "r%a", n->real());
        *out += buffer;
    } else {
        *out += "null";
    }
}

// What one way of reading makes of the text: the tree, the log and where the stream stops.
std::string Outcome(const std::string& text, bool direct) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    YOXCReader* reader = YOXCReader::reader();
    reader->setReadsDirectly(direct);
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(text.data(), text.size());
    std::string outcome;
    {
        LogCapture log;
        YOXCFrame* frame = reader->readFromStream(memory);
        if (frame) Describe(frame, &outcome);
        else outcome = "nothing";
        for (const std::string& line : log.lines()) outcome += " / " + line;
    }
    outcome += " @" + std::to_string(memory->position());
    pool->release();
    return outcome;
}

void ExpectAgreement(const std::string& text) {
    EXPECT_EQ(Outcome(text, true), Outcome(text, false)) << text;
}

TEST(JsonDirectReaderTest, AgreesWithTheTablesOnEdgeCases) {
    const char* cases[] = {
        "{}", " \t\r\n\f{ } tail", "{\"a\":1}{\"b\":2}", "{\"\":\"\"}", "{\"a\": [], \"b\": {}, \"c\": [[]], \"d\": [{}]}",
        // Numbers: signs, leading zeros, bare fractions and exponents, the edges of each range.
        "{\"n\": [0, -0, +7, 007, 1., 1.5, -2.25e3, 1E+2, 2e-3, .5]}", "{\"n\": 1e}", "{\"n\": 1e+}",
        "{\"n\": 999999999999999999}", "{\"n\": 9223372036854775807}", "{\"n\": 9223372036854775808}",
        "{\"n\": 18446744073709551615}", "{\"n\": 18446744073709551616}", "{\"n\": -9223372036854775808}",
        "{\"n\": -9223372036854775809}", "{\"n\": 1e999}", "{\"n\": 1e-999}", "{\"n\": -}", "{\"n\": +}",
        "{\"n\": 1x}", "{\"n\": 1 2}", "{\"n\": 12", "{\"n\": 0x10}",
        // Texts: escapes, escaped backslashes before the closing quote, line breaks, bytes.
        "{\"t\": \"a\\\"b\\\\\"}", "{\"t\": \"\\\\\\\\\"}", "{\"t\": \"\\n\\t\\q\\u0041\\/\"}", "{\"t\": \"a\nb\"}",
        "{\"t\": \"\xc3\xa9\x01\x7f\"}", "{\"t\": \"\\\"}", "{\"t\": \"open}", "{\"t\": \"\"\"}", "{\"t\": \"\" }",
        // Constants and what may follow them.
        "{\"c\": [true, false, null]}", "{\"c\": tru}", "{\"c\": truex}", "{\"c\": true", "{\"c\": nul}",
        "{\"c\": True}", "{\"c\": null,}",
        // Structure.
        "{\"a\": 1, \"a\": 2, \"b\": 3, \"a\": 4}", "{\"a\" 1}", "{\"a\": 1,}", "{\"a\": [1,]}", "{\"a\": [,1]}",
        "{,}", "{\"a\": 1 \"b\": 2}", "[1]", "", "   ", "{", "}", "{\"a\": {\"b\": [1, {\"c\": []}]}}x",
        "{\"a\"\n:\n[\n1\n,\n2\n]\n}", "{\"a\": \v 1}", "{1: 2}", "{\"a\": ]}",
    };
    for (const char* text : cases) ExpectAgreement(text);
    // A NUL byte in a text, and documents nested around the bound.
    ExpectAgreement(std::string("{\"a\": \"x\0y\"}", 12));
    ExpectAgreement(std::string("{\"a\0\": 1}", 9));
    for (int depth : {126, 127, 128, 129, 140}) {
        std::string frames = "{";
        std::string arrays = "{\"a\": ";
        for (int i = 1; i < depth; ++i) frames += "\"k\": {";
        for (int i = 1; i < depth; ++i) arrays += "[";
        frames += "\"x\": 1" + std::string(size_t(depth), '}');
        arrays += "1" + std::string(size_t(depth - 1), ']') + "}";
        ExpectAgreement(frames);
        ExpectAgreement(arrays);
    }
}

TEST(JsonDirectReaderTest, AgreesWithTheTablesOnEditedDocuments) {
    std::string good = WriteJSON(EveryKindOfValue());
    ExpectAgreement(good);
    std::mt19937 rng(2024);
    const char alphabet[] = "{}[]:,\"\\ \n0123456789.eE+-truefalsn\x00\x80";
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text = good;
        int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % text.size();
            char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
            case 0: text[at] = c; break;
            case 1: text.insert(at, 1, c); break;
            default: text.erase(at, 1); break;
            }
        }
        ExpectAgreement(text);
    }
}

// A file stream is read ahead and put back: after a document the file stands just past it.
TEST(JsonDirectReaderTest, LeavesAFileJustAfterTheDocument) {
    TempFolder folder;
    BUXCString* path = folder.path("two.json");
    FILE* file = fopen(path->chars(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("{\"a\": [1, 2]}  {\"b\": true} rest", file);
    fclose(file);
    BUXCStreamIO* stream = BUXCStreamIO::alloc()->initWithPath_readOnly(path->chars(), true);
    ASSERT_NE(stream, nullptr);
    YOXCReader* reader = YOXCReader::reader();
    YOXCFrame* first = reader->readFromStream(stream);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(stream->position(), 13u);
    YOXCFrame* second = reader->readFromStream(stream);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(stream->position(), 26u);
    {
        LogCapture log;
        EXPECT_EQ(reader->readFromStream(stream), nullptr);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("YOXCReader : parsing error ", 0), 0u);
    }
    stream->release();
}

}  // namespace
