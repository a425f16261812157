/*
 * Fixes the exact text the writer produces and what the reader accepts, refuses and logs. Member,
 * NumberOf and TextOf dig single values out of a frame, and ReadJSON and WriteJSON carry documents
 * through memory. Tests that expect errors create a LogCapture before the read, because a failed
 * read gives a null frame and names the error only in the log. The later tests push on nesting, by
 * reading on threads with small stacks, and on damaged input.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <random>
#include <string>

#include "bux/list.h"
#include "bux/release_pool.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_support.h"

namespace {

YOXBValue* Member(YOXCFrame* frame, const char* label) { return frame->fetchForLabel(Str(label)); }

// Any step that gives null ends in null, so a missing member or one of another kind can be caught
// by a single check.
BUXCNumber* NumberOf(YOXBValue* value) {
    YOXBAtom* atom = value ? value->asAtom() : nullptr;
    YOXCNumber* number = atom ? atom->asNumber() : nullptr;
    return number ? number->value() : nullptr;
}

// The length is passed so that NUL bytes stay in the text, and the marker tells a value of another
// kind from an empty string.
std::string TextOf(YOXBValue* value) {
    YOXBAtom* atom = value ? value->asAtom() : nullptr;
    YOXCString* string = atom ? atom->asString() : nullptr;
    return string ? std::string(string->value()->chars(), string->value()->length()) : "<not a string>";
}

TEST(JsonWriterTest, WritesTheOneLayout) {
    YOXCFrame* frame = YOXCFrame::frame();
    frame->storeSint_forLabel(1, Str("a"));
    YOXCArray* b = YOXCArray::arrayWithValues(YOXCNumber::numberWithValue(BUXCNumber::numberWithBool(true)),
                                              YOXCString::stringWithValue(Str("x")), nullptr);
    frame->store_forLabel(b, Str("b"));
    frame->store_forLabel(YOXCFrame::frame(), Str("c"));
    // An array stays on one line and leaves a space after its bracket, hence "] ,". An empty frame
    // closes at the indent its members would have had: 8 spaces for "c", and 4 for the top frame
    // below.
    EXPECT_EQ(WriteJSON(frame),
              "{\n"
              "    \"a\" : 1,\n"
              "    \"b\" : [ true , \"x\" ] ,\n"
              "    \"c\" : {\n"
              "        }\n"
              "}\n");
    EXPECT_EQ(WriteJSON(YOXCFrame::frame()), "{\n    }\n");
}

TEST(JsonWriterTest, AtomsAndDepth) {
    struct Case {
        YOXBValue* value;
        const char* text;
    } cases[] = {
        {YOXCNumber::numberWithValue(BUXCNumber::numberWithReal(0.1)), "0.100000"},
        {YOXCNumber::numberWithValue(BUXCNumber::numberWithReal(1e-7)), "0.000000"},
        {YOXCNumber::numberWithValue(BUXCNumber::numberWithReal(NAN)), "null"},  // no JSON form
        {YOXCNumber::numberWithValue(BUXCNumber::numberWithSint(-42)), "-42"},
        {YOXCNumber::numberWithValue(BUXCNumber::numberWithUint(UINT64_MAX)), "18446744073709551615"},
        {YOXCNumber::numberWithValue(BUXCNumber::numberWithBool(false)), "false"},
        {YOXCNull::null(), "null"},
        {YOXCString::stringWithValue(Str("q\"b\\n\n\a\b\t\v\f\r'?")), "\"q\\\"b\\\\n\\n\\a\\b\\t\\v\\f\\r'?\""},
        {YOXCArray::arrayWithCapacity(0), "[  ] "},
    };
    for (const Case& c : cases) {
        // Each value stands alone under "v", so only its own text varies between cases. Reals are
        // written with six decimals, which turns 1e-7 into 0.000000.
        YOXCFrame* frame = YOXCFrame::frame();
        frame->store_forLabel(c.value, Str("v"));
        EXPECT_EQ(WriteJSON(frame), std::string("{\n    \"v\" : ") + c.text + "\n}\n");
    }
    // Two levels below the top: members indented by 12 spaces, the closing brace by 8.
    YOXCFrame* inner = YOXCFrame::frame();
    inner->storeSint_forLabel(3, Str("z"));
    YOXCFrame* middle = YOXCFrame::frame();
    middle->store_forLabel(inner, Str("y"));
    YOXCFrame* top = YOXCFrame::frame();
    top->store_forLabel(middle, Str("x"));
    EXPECT_EQ(WriteJSON(top),
              "{\n    \"x\" : {\n        \"y\" : {\n            \"z\" : 3\n        }\n    }\n}\n");
}

TEST(JsonReaderTest, Documents) {
    YOXCFrame* empty = ReadJSON("{}");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count(), 0u);
    ASSERT_NE(ReadJSON(" {\n\t} "), nullptr);

    // One reader serves both documents, because the checks at the end compare by pointer what it
    // hands out for each.
    YOXCReader* reader = YOXCReader::reader();
    YOXCFrame* f = reader->readFromString(Str("{\"a\": [], \"b\": [1, 2.5, -3, true, null], \"c\": \"\"}"));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->count(), 3u);
    ASSERT_TRUE(Member(f, "a")->isArray());
    EXPECT_EQ(Member(f, "a")->asArray()->count(), 0u);
    YOXCArray* b = Member(f, "b")->asArray();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->count(), 5u);
    EXPECT_TRUE(NumberOf(b->atIndex(0))->isSint());
    EXPECT_EQ(NumberOf(b->atIndex(0))->sint(), 1);
    EXPECT_TRUE(NumberOf(b->atIndex(1))->isReal());
    EXPECT_EQ(NumberOf(b->atIndex(1))->real(), 2.5);
    EXPECT_EQ(NumberOf(b->atIndex(2))->sint(), -3);
    EXPECT_TRUE(NumberOf(b->atIndex(3))->isBool());
    EXPECT_TRUE(b->atIndex(4)->asAtom()->isNull());
    EXPECT_EQ(TextOf(Member(f, "c")), "");
    // The reader shares one true and one null between documents, and interns texts.
    YOXCFrame* g = reader->readFromString(Str("{\"b\": [true, null]}"));
    ASSERT_NE(g, nullptr);
    YOXCArray* gb = Member(g, "b")->asArray();
    EXPECT_EQ(gb->atIndex(0), b->atIndex(3));
    EXPECT_EQ(gb->atIndex(1), b->atIndex(4));
    BUXCString* labelF = nullptr;
    BUXCString* labelG = nullptr;
    // "b" is the second member of the first document and the only one of the second, so both calls
    // yield the same label.
    f->fetchAtIndex_label(1, &labelF);
    g->fetchAtIndex_label(0, &labelG);
    EXPECT_EQ(labelF, labelG);
}

TEST(JsonReaderTest, LaterMemberReplacesEarlierInPlace) {
    YOXCFrame* f = ReadJSON("{\"a\": 1, \"b\": 2, \"a\": 3}");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->count(), 2u);
    BUXCString* label = nullptr;
    YOXBValue* first = f->fetchAtIndex_label(0, &label);
    EXPECT_STREQ(label->chars(), "a");
    EXPECT_EQ(NumberOf(first)->sint(), 3);
}

TEST(JsonReaderTest, Numbers) {
    struct Case {
        const char* text;
        BUXTValueType type;
        double value;
    } cases[] = {
        {"0", kBUXValueTypeSint, 0},
        {"-7", kBUXValueTypeSint, -7},
        {"+7", kBUXValueTypeSint, 7},
        {"2.5", kBUXValueTypeReal, 2.5},
        {"1.", kBUXValueTypeReal, 1},
        {"-1.5e-3", kBUXValueTypeReal, -1.5e-3},
        {"1e5", kBUXValueTypeReal, 1e5},
        {"2E+3", kBUXValueTypeReal, 2e3},
        {"9223372036854775807", kBUXValueTypeSint, 9223372036854775807.0},
        {"-9223372036854775808", kBUXValueTypeSint, -9223372036854775808.0},
        {"18446744073709551615", kBUXValueTypeUint, 18446744073709551615.0},
        {"1e-310", kBUXValueTypeReal, 1e-310},  // subnormal, still a real of its own
        {"0e-99999", kBUXValueTypeReal, 0},
    };
    for (const Case& c : cases) {
        YOXCFrame* f = ReadJSON(std::string("{\"n\": ") + c.text + "}");
        ASSERT_NE(f, nullptr) << c.text;
        BUXCNumber* n = NumberOf(Member(f, "n"));
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(n->type(), c.type) << c.text;
        // real() converts integers as well, so one column serves every type. A double cannot hold
        // 9223372036854775807 exactly and rounds it to 2 to the power 63, so the type check above
        // and the exact UINT64_MAX check after the loop cover part of what this comparison cannot
        // see.
        EXPECT_DOUBLE_EQ(n->real(), c.value) << c.text;
    }
    EXPECT_EQ(NumberOf(Member(ReadJSON("{\"n\": 18446744073709551615}"), "n"))->uint(), UINT64_MAX);
    // Values that fit no type, and exponents without digits, are syntax errors, never wrapped.
    const char* refused[] = {"18446744073709551616", "-9223372036854775809", "1e999", "-1e400", "1e-400", "-1e-99999",
                              "1e", "2E+"};
    // 1e-400 is refused because it would round to zero although its digits are not zero, while
    // 0e-99999 in the table above really is zero and loads.
    for (const char* text : refused) {
        LogCapture log;
        EXPECT_EQ(ReadJSON(std::string("{\"n\": ") + text + "}"), nullptr) << text;
        ASSERT_EQ(log.lines().size(), 1u) << text;
        // rfind with position 0 succeeds only at the start of the line, so this checks the prefix;
        // the column after it depends on the length of the number.
        EXPECT_EQ(log.lines()[0].rfind("YOXCReader : parsing error 20 at 0:", 0), 0u) << log.lines()[0];
    }
}

// A number that fails to convert fails the read wherever it stands, also as the only element of
// an array, where a mismatch would leave an empty array behind.
TEST(JsonReaderTest, ANumberThatDoesNotConvertFailsTheRead) {
    struct Case {
        const char* json;
        // The column counts the characters up to the end of the bad number: {"v":[1e takes 8, so
        // the line ends in 0:8, and {"a":[1,2e takes 10.
        const char* line;
    } cases[] = {
        {"{\"v\":[1e]}", "YOXCReader : parsing error 20 at 0:8"},
        {"{\"v\":[0.3e]}", "YOXCReader : parsing error 20 at 0:10"},
        {"{\"a\":[1e400]}", "YOXCReader : parsing error 20 at 0:11"},
        {"{\"a\":[1,2e,3]}", "YOXCReader : parsing error 20 at 0:10"},
        {"{\"a\":[[1e]]}", "YOXCReader : parsing error 20 at 0:9"},
        {"{\"a\":{\"b\":[1e]}}", "YOXCReader : parsing error 20 at 0:13"},
        {"{\"a\":1e}", "YOXCReader : parsing error 20 at 0:7"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(ReadJSON(c.json), nullptr) << c.json;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.json;
    }
    EXPECT_EQ(WriteJSON(ReadJSON("{\"v\":[1e0]}")), WriteJSON(ReadJSON("{\"v\":[1.0]}")));
}

TEST(JsonReaderTest, Strings) {
    struct Case {
        // Holds the JSON text with its quotes, escaped once more for C++: the case ending in an
        // escaped backslash is "end\\" in JSON and reads as end followed by one backslash.
        const char* json;
        std::string text;
    } cases[] = {
        {"\"tab\\there\"", "tab\there"},
        {"\"q\\\"q\"", "q\"q"},
        {"\"keep\\q\"", "keep\\q"},            // a backslash before another character stays
        {"\"end\\\\\"", "end\\"},              // ends in an escaped backslash
        {"\"\\\\\\\"\"", "\\\""},              // an escaped backslash, then an escaped quote
        {"\"\\a\\b\\f\\n\\r\\v\\'\\?\"", "\a\b\f\n\r\v'?"},
        {"\"two\nlines\"", "two\nlines"},
        {"\"\"", ""},
        {"\"\\\"\"", "\""},
    };
    for (const Case& c : cases) {
        YOXCFrame* f = ReadJSON(std::string("{\"s\": ") + c.json + "}");
        ASSERT_NE(f, nullptr) << c.json;
        EXPECT_EQ(TextOf(Member(f, "s")), c.text) << c.json;
    }
}

TEST(JsonReaderTest, ErrorsAreLoggedWithTheirPosition) {
    struct Case {
        const char* json;
        // The two numbers are the line breaks passed and the characters since the last one. In the
        // third case the y, the quote, the space and the 5 follow the second break, which gives
        // 2:4.
        const char* line;
    } cases[] = {
        {"[1, 2]", "YOXCReader : parsing error 20 at 0:1"},
        {"{\"a\": 1", "YOXCReader : parsing error 10 at 0:7"},
        {"{\"a\":\n\"x\ny\" 5}", "YOXCReader : parsing error 20 at 2:4"},  // the line break in the string counts
        {"", "YOXCReader : parsing error 10 at 0:0"},
        {"{\"a\" 1}", "YOXCReader : parsing error 20 at 0:6"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(ReadJSON(c.json), nullptr) << c.json;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.json;
    }
    // Text after the document is not read.
    LogCapture log;
    EXPECT_NE(ReadJSON("{} and then words"), nullptr);
    EXPECT_TRUE(log.lines().empty());
    // A file that cannot be opened gives nothing, quietly.
    EXPECT_EQ(YOXCReader::reader()->readFromPath(Str("/nonexistent/quor/file.json")), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(JsonReaderTest, ReadsBackWhatTheWriterWrites) {
    YOXCFrame* original = EveryKindOfValue();
    std::string text = WriteJSON(original);
    YOXCFrame* read = ReadJSON(text);
    ASSERT_NE(read, nullptr) << text;
    // Equal text stands in for comparing the trees: labels, order and values all show in it, but
    // the kinds of numbers do not fully, hence the checks below.
    EXPECT_EQ(WriteJSON(read), text);
    // Kinds survive, the unsigned one included.
    EXPECT_TRUE(NumberOf(Member(read, "yes"))->isBool());
    EXPECT_TRUE(NumberOf(Member(read, "sint"))->isSint());
    EXPECT_EQ(NumberOf(Member(read, "sint"))->sint(), INT64_MIN);
    EXPECT_TRUE(NumberOf(Member(read, "uint"))->isUint());
    EXPECT_TRUE(NumberOf(Member(read, "real"))->isReal());
    EXPECT_EQ(TextOf(Member(read, "string")), "quote\" backslash\\ \a\b\t\n\v\f\r end\\");
    EXPECT_TRUE(Member(read, "null")->asAtom()->isNull());
    EXPECT_TRUE(Member(read, "frame")->isFrame());
    EXPECT_TRUE(Member(read, "\"label\\")->isArray());
}

TEST(JsonReaderTest, ReadsFilesAndData) {
    TempFolder folder;
    BUXCString* path = folder.path("doc.json");
    ASSERT_TRUE(YOXCWriter::writer()->write_intoPath(EveryKindOfValue(), path));
    YOXCFrame* fromFile = YOXCReader::reader()->readFromPath(path);
    ASSERT_NE(fromFile, nullptr);
    std::string text = WriteJSON(fromFile);
    EXPECT_EQ(text, WriteJSON(EveryKindOfValue()));
    BUXCData* data = BUXCData::dataWithBytes_length(text.data(), text.size());
    YOXCFrame* fromData = YOXCReader::reader()->readFromData(data);
    ASSERT_NE(fromData, nullptr);
    EXPECT_EQ(WriteJSON(fromData), text);
    // The writer cannot open a path in a folder that does not exist.
    EXPECT_FALSE(YOXCWriter::writer()->write_intoPath(EveryKindOfValue(), folder.path("missing/doc.json")));
}

// The containers sit inside the "top" frame, so the real depth is one more than asked: Nested(2,
// true) gives {"top": [[1]]}, three levels. Callers who want the limit itself pass
// kYOXReaderMaxNesting - 1.
std::string Nested(uint32_t depth, bool arrays) {
    std::string open, close;
    for (uint32_t i = 0; i < depth; ++i) {
        open += arrays ? "[" : "{\"a\": ";
        close += arrays ? "]" : "}";
    }
    return "{\"top\": " + open + "1" + close + "}";
}

// Reads documents nested at the limit and far beyond it.
void* ReadNested(void* out) {
    // Strings made here live in the current pool, so the thread sets up its own and releases it
    // before it ends.
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    int* results = static_cast<int*>(out);
    YOXCReader* reader = YOXCReader::reader();
    results[0] = reader->readFromString(Str(Nested(kYOXReaderMaxNesting - 1, true).c_str())) != nullptr;
    results[1] = reader->readFromString(Str(Nested(kYOXReaderMaxNesting - 1, false).c_str())) != nullptr;
    results[2] = reader->readFromString(Str(Nested(200000, true).c_str())) != nullptr;
    results[3] = reader->readFromString(Str(Nested(200000, false).c_str())) != nullptr;
    std::string mixed;
    // Each round opens an array and a frame, 200000 levels in all, and nothing closes them. The
    // nesting error has to come before the end of the text is reached.
    for (int i = 0; i < 100000; ++i) mixed += "[{\"k\": ";
    results[4] = reader->readFromString(Str(("{\"m\": " + mixed).c_str())) != nullptr;
    pool->release();
    return nullptr;
}

// Sanitizers make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFrameScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports sanitizers through __has_feature. The test sits on its own line because a compiler
// without __has_feature could not parse the call in the #elif.
constexpr size_t kFrameScale = 4;
#else
constexpr size_t kFrameScale = 1;
#endif
#else
constexpr size_t kFrameScale = 1;
#endif

void RunWithStack(size_t bytes, int* results) {
    bytes *= kFrameScale;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    // ASSERT_EQ leaves only this function, so if no thread starts the results keep their -1 and
    // the caller's checks fail.
    ASSERT_EQ(pthread_create(&thread, &attr, ReadNested, results), 0);
    // Waits for the thread, which writes into the caller's array; reading the results before this
    // would be a race.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonReaderTest, DeepNestingIsAParsingErrorEvenOnASmallStack) {
    {
        // A worker with 256 KiB of stack reads documents up to the nesting limit (ThreadSanitizer
        // makes every frame bigger: it gets four times as much).
#if defined(__SANITIZE_THREAD__)
        const size_t roomy = 1024 * 1024;
#else
        const size_t roomy = 256 * 1024;
#endif
        LogCapture log;
        int results[5] = {-1, -1, -1, -1, -1};
        RunWithStack(roomy, results);
        EXPECT_EQ(std::vector<int>(results, results + 5), (std::vector<int>{1, 1, 0, 0, 0}));
        std::vector<std::string> lines = log.lines();
        // One line for each of the three documents beyond the limit; the two at the limit log
        // nothing.
        ASSERT_EQ(lines.size(), 3u);
        for (const std::string& line : lines) EXPECT_EQ(line.rfind("YOXCReader : parsing error 13 at ", 0), 0u) << line;
    }
    {
        // On a tiny stack even the limit is too deep: the reader runs out of room before the stack
        // does, and says so.
        LogCapture log;
        int results[5] = {-1, -1, -1, -1, -1};
        RunWithStack(64 * 1024, results);
        // Whether the first two fit depends on the stack left over, so they are not checked. The
        // other three must be refused either way.
        EXPECT_EQ(std::vector<int>(results + 2, results + 5), (std::vector<int>{0, 0, 0}));
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.rfind("YOXCReader : parsing error 13 at ", 0), 0u) << line;
    }
}

TEST(JsonReaderTest, BadInputNeverCrashes) {
    LogCapture log;
    std::string good = WriteJSON(EveryKindOfValue());
    // A fixed seed repeats the same edits on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    // Each read makes a reader and its buffers: a pool per read lets them go at once rather than
    // piling up thousands until the test ends.
    struct Pool {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        ~Pool() { pool->release(); }
    };
    // Every truncation of a good document, then random edits of it, then random bytes.
    for (size_t n = 0; n + 2 < good.size(); ++n) {
        Pool pool;
        // Without the closing brace no prefix is complete, so none may load, whereas dropping only
        // the final newline would still leave a whole document.
        EXPECT_EQ(ReadJSON(good.substr(0, n)), nullptr) << n;  // up to "}\n"
    }
    for (int trial = 0; trial < 2000; ++trial) {
        Pool pool;
        std::string text = good;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) text[rng() % text.size()] = char(rng() % 256);
        YOXCFrame* f = ReadJSON(text);
        // An edit may leave a valid document, so both outcomes are allowed. The first write brings
        // numbers and spacing into the writer's form, so from then on reading and writing must
        // change nothing.
        if (f) {
            std::string once = WriteJSON(f);
            YOXCFrame* again = ReadJSON(once);
            ASSERT_NE(again, nullptr) << once;
            EXPECT_EQ(WriteJSON(again), once);
        }
    }
    for (int trial = 0; trial < 500; ++trial) {
        Pool pool;
        std::string text(rng() % 200, '\0');
        for (char& c : text) c = char(rng() % 256);
        ReadJSON(text);
        // Random bytes seldom begin with a brace, so this second read gets past the opening and
        // reaches the rules for members.
        ReadJSON("{" + text);
    }
    const char* odd[] = {"{\"a\": \"\\", "{\"a\": \"\\u0041\"}", "{\"a\": 1e99999999999999999999}", "{\"\0\": 1}",
                         "{\"a\": --1}", "{\"a\": 1.2.3}", "{,}", "{\"a\": [,]}", "{\"a\": [1,]}", "}{"};
    for (const char* text : odd) ReadJSON(text);
}

}  // namespace
