// The knowledge writer: the layout of blocks, the forms of values, and text that reads back to
// equal knowledge.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "bux/stream.h"
#include "bux/temp_folder.h"
#include "knowledge_text/knowledge_support.h"

namespace {

// Fixture that sends text through real files. read() puts its argument in in.txt and parses it,
// while both write() overloads go to out.txt and return its content as a string. Each call
// overwrites the file of the one before, so a test must hold on to the returned string or objects
// rather than the path. GoogleTest builds a fresh fixture for each test, so reader and folder are
// not shared between tests.
class WriterTest : public ::testing::Test {
protected:
    // The blocks of a text, through a file.
    BUXCObjectList* read(const std::string& content) {
        std::string path = folder / "in.txt";
        WriteFile(path, content);
        BUXCString* error = nullptr;
        BUXCObjectList* list = reader->readFromPath_error(Str(path), &error);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
        // The test therefore runs on after a failed parse, and callers must check the result for
        // null themselves.
        EXPECT_NE(list, nullptr) << Chars(error) << "\n" << content;
        return list;
    }
    // Gives the first block only, and null both for a failed parse and for a text without blocks.
    DUVCManifesto* readOne(const std::string& content) {
        BUXCObjectList* list = read(content);
        return list && list->count() ? static_cast<DUVCManifesto*>(list->atIndex(0)) : nullptr;
    }
    std::string write(BUXBObjectContainer* manifestos) {
        std::string path = folder / "out.txt";
        EXPECT_TRUE(DUVCWriter::writer()->writeAny_intoPath(manifestos, Str(path)));
        return ReadFile(path);
    }
    std::string write(DUVCManifesto* manifesto) {
        std::string path = folder / "out.txt";
        EXPECT_TRUE(DUVCWriter::writer()->writeOne_intoPath(manifesto, Str(path)));
        return ReadFile(path);
    }
    // The text of one term as the writer writes it.
    std::string termText(DUVBTerm* term) {
        // The stream starts with 64 bytes and grows as needed. The result is cut at position(),
        // the end of what was written, not at a terminator.
        BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(64, 64);
        EXPECT_TRUE(DUVFWriteTerm(memory, 0, term));
        return std::string(reinterpret_cast<const char*>(memory->bytes()), memory->position());
    }

    DUVCReader* reader = DUVCReader::reader();
    TempFolder folder;
};

// A map with one property stays on its line, as in {a = 1}, while one with two or more is opened
// over several lines, one level deeper. Inside a list the map stays inline whatever its size,
// which the last case shows by writing {a = 1, b = 2} both ways. Rules are parted from statements
// by a blank line. A rule's truth has six decimals (0.500000), a statement's has two when these
// suffice (0.50).
TEST_F(WriterTest, BlocksAreLaidOutByLevel) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"likes {(ann, tea); (bob, ale) := 0.5;}", "\nlikes {\n    \n    (ann, tea);\n    (bob, ale) := 0.50;\n\n}\n"},
        {"name", "\nname {}\n"},
        {"name {a = 1}", "\nname {a = 1} {}\n"},
        {"name {a = 1, b = {c = 2, d = 3}} {(x);}",
         "\nname {\n\n    a = 1,\n    b = {\n\n        c = 2,\n        d = 3\n\n    }\n\n} {\n    \n    (x);\n\n}\n"},
        {"r {(:x) :- #likes(:x, bob); (:x) ^ :- p(:x) {k = v} 0.5; (a) {k = [1, {x = 1, y = 2}]};}",
         "\nr {\n    \n"
         "    (:x) :- #likes(:x, bob);\n"
         "    (:x) ^ :- p(:x) {k = v} 0.500000;\n"
         "\n"
         "    (a) {k = [1, {x = 1, y = 2}]};\n"
         "\n}\n"},
        {"f {({a = 1, b = 2}, [{a = 1, b = 2}]);}",
         "\nf {\n    \n    ({\n\n        a = 1,\n        b = 2\n\n    }, [{a = 1, b = 2}]);\n\n}\n"},
    };
    for (const Case& c : cases) {
        DUVCManifesto* manifesto = readOne(c.in);
        ASSERT_NE(manifesto, nullptr) << c.in;
        EXPECT_EQ(write(manifesto), c.out) << c.in;
    }
}

TEST_F(WriterTest, TruthValuesKeepTheir32Bits) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, ""},
        {0.5f, " := 0.50"},
        {0.0f, " := 0.00"},
        {0.1f, " := 0.10"},
        {0.333f, " := 0.333"},
        {0.123456f, " := 0.123456"},
        {1e-7f, " := 1e-07"},
        {std::nextafter(1.0f, 0.0f), " := 0.99999994"},
        {1.0f + FLT_EPSILON, " := 1.0000001"},
        {-0.25f, " := -0.25"},
        {INFINITY, " := 1e39"},
    };
    for (const Case& c : cases) {
        DUVCStatement* statement = DUVCStatement::statementWithLabel_terms_andValue(
            Str("p"), DUVCList::listWithTerms(DUVCSymbol::symbolWithChars("a"), nullptr), c.value);
        BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(64, 64);
        // Level 1 accounts for the four spaces expected in front of the statement.
        ASSERT_TRUE(DUVFWriteStatement(memory, 1, statement));
        std::string line(reinterpret_cast<const char*>(memory->bytes()), memory->position());
        EXPECT_EQ(line, std::string("    (a)") + c.text + ";\n") << c.value;

        // Phrased as a negated range test, so a NaN added to the table would also land here. Of
        // the present cases, 1.0000001, -0.25 and 1e39 do.
        if (!(c.value >= 0.0f && c.value <= 1.0f)) {
            // Written as it stands, but no truth outside [0, 1] reads back.
            std::string path = folder / "out.txt";
            WriteFile(path, "p {" + line + "}");
            BUXCString* error = nullptr;
            EXPECT_EQ(reader->readFromPath_error(Str(path), &error), nullptr) << line;
            // rfind with position 0 can only match at the start, so this is a prefix test;
            // whatever follows "1:" in the message is left open.
            EXPECT_EQ(Chars(error).rfind("syntax error (12) near 1:", 0), 0u) << Chars(error);
            continue;
        }
        DUVCManifesto* back = readOne("p {" + line + "}");
        ASSERT_NE(back, nullptr) << line;
        float read = static_cast<DUVCStatement*>(back->knowledge()->statements()->fetchAtIndex(0))->value();
        // Compares bits, not values: == would accept -0.0 for 0.0. For the case with no written
        // truth, this also shows that a missing truth reads as 1.
        EXPECT_EQ(memcmp(&read, &c.value, sizeof(float)), 0) << line;
    }
}

// Whole reals lose their decimals (2.0 gives 2), others get six unless more are needed, as with
// 0.1234567. An unsigned number has the u suffix only when it is too big for a signed one: 3 stays
// 3, but 2^63 becomes 9223372036854775808u.
TEST_F(WriterTest, NumbersReadBackToTheSameValue) {
    struct Case {
        DUVBTerm* term;
        const char* text;
    } cases[] = {
        {DUVCNumber::numberWithReal(2.0), "2"},
        {DUVCNumber::numberWithReal(2.5), "2.500000"},
        {DUVCNumber::numberWithReal(0.1), "0.100000"},
        {DUVCNumber::numberWithReal(-1.5e-3), "-0.001500"},
        {DUVCNumber::numberWithReal(1e-7), "1e-07"},
        {DUVCNumber::numberWithReal(0.1234567), "0.1234567"},
        {DUVCNumber::numberWithReal(1.0 / 3.0), "0.3333333333333333"},
        {DUVCNumber::numberWithReal(9223372036854775808.0), "9.223372036854776e+18"},
        {DUVCNumber::numberWithReal(1e300), "1e+300"},
        {DUVCNumber::numberWithSint(-5), "-5"},
        {DUVCNumber::numberWithSint(INT64_MIN), "-9223372036854775808"},
        {DUVCNumber::numberWithUint(3), "3"},
        {DUVCNumber::numberWithUint(9223372036854775808ull), "9223372036854775808u"},
        {DUVCNumber::numberWithBool(true), "true"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(termText(c.term), c.text);
        DUVBTerm* back = reader->readTermFromString_error(Str(c.text), nullptr);
        ASSERT_NE(back, nullptr) << c.text;
        if (c.term->asNumber()->value()->isBool()) continue;  // booleans come back as symbols
        // Compared as reals, so a number may come back as another kind, such as the unsigned 3
        // written without its suffix.
        EXPECT_EQ(back->asNumber()->value()->real(), c.term->asNumber()->value()->real()) << c.text;
    }
    // The comparison through real() can't tell kinds apart, so the unsigned kind is checked here.
    // 2^63 is one more than INT64_MAX.
    EXPECT_TRUE(reader->readTermFromString_error(Str("9223372036854775808u"), nullptr)->asNumber()->value()->isUint());
}

// The texts are already in the writer's own form, spacing included, so the output must equal the
// input character for character. A new entry has to be spelled that way too.
TEST_F(WriterTest, StringsAndOtherTermsReadBack) {
    const char* texts[] = {
        "\"line\\nbreak \\\"quoted\\\" back\\\\slash\"",
        "\"ends in a backslash\\\\\"",
        "\"\\a\\b\\t\\v\\f\\r\"",
        "[1, 2| :t]",
        "f(g(:x ? [gt(1)]), _, %now, $pi, \\:y, <1|:max>, {a = [], b = \"\"})",
        "'guid(\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\")",
        "'binary(\"AAEC/w==\")",
        "'binary(\"\")",
    };
    for (const char* text : texts) {
        DUVBTerm* term = reader->readTermFromString_error(Str(text), nullptr);
        ASSERT_NE(term, nullptr) << text;
        std::string written = termText(term);
        EXPECT_EQ(written, text);
        DUVBTerm* back = reader->readTermFromString_error(Str(written), nullptr);
        ASSERT_NE(back, nullptr) << written;
        EXPECT_EQ(back->hashCode(), term->hashCode()) << written;
    }
}

TEST_F(WriterTest, GoalsKeepTheirMarks) {
    DUVCManifesto* manifesto =
        readOne("r {(:x) :- &p(:x), @q, !#s(:x)^ {w = 1} :v, t <0.2|0.8>, u <0|1>;}");
    ASSERT_NE(manifesto, nullptr);
    std::string text = write(manifesto);
    // The range <0.2|0.8> is written with six decimals, while the full range <0|1> is dropped,
    // leaving a bare u.
    EXPECT_EQ(text, "\nr {\n    \n    (:x) :- &p(:x), @q, !#s(:x)^ {w = 1} :v, t <0.200000|0.800000>, u;\n\n}\n");
    DUVCManifesto* back = readOne(text);
    ASSERT_NE(back, nullptr);
    DUVCPrototype* rule = static_cast<DUVCPrototype*>(back->knowledge()->prototypes()->fetchAtIndex(0));
    DUVCPrototype* original = static_cast<DUVCPrototype*>(manifesto->knowledge()->prototypes()->fetchAtIndex(0));
    // Must hold before the loop, which indexes both rules up to 5.
    ASSERT_EQ(rule->predicates()->count(), 5u);
    for (uint64_t i = 0; i < 5; ++i)
        EXPECT_EQ(rule->predicates()->fetchAtIndex(i)->flags(), original->predicates()->fetchAtIndex(i)->flags()) << i;
    EXPECT_EQ(rule->hashCode(), original->hashCode());
}

// The source has a comment and free spacing, so the first output can't be compared with it.
// Instead the output is read and written again, and the two outputs must agree; then both sets of
// objects are compared item by item, in order.
TEST_F(WriterTest, WrittenKnowledgeReadsBackEqual) {
    // The last string ends in the UTF-8 bytes of an accented e. A hex escape takes in every hex
    // digit after it, so a letter from a to f placed right behind \xa9 would change the byte.
    const char* text =
        "\n// a little of everything\n"
        "people {class = fact.holder, alias = folk, limits = <0|1>} {\n"
        "    (:x) :- #likes(:x, :y), !#hates(:y, :x) 0.5;\n"
        "    (:a, :b) ^ :- #knows(:a, :b) {via = \"mail\"};\n"
        "    (ann, 42, -7, 3u, 0.25, 1e-9, \"two\\nlines\", [a, [b]], f(x)) {since = 2010, note = \"\"} := 0.333;\n"
        "    (bob, <1|2>, {k = v}, \\:z) := 0.1;\n"
        "    () := 0;\n"
        "}\n"
        "empty\n"
        "props {a = 1}\n"
        "catalogue {index = 0} {\n"
        "    (k0, \"\", 0);\n"
        "    (k1, \"tab\\there \\\"q\\\" back\\\\slash\\a\\r\\v\", 1, 2, \"caf\xc3\xa9\") := 0.5;\n"
        "}\n";
    BUXCObjectList* first = read(text);
    ASSERT_NE(first, nullptr);
    std::string once = write(first);
    BUXCObjectList* second = read(once);
    ASSERT_NE(second, nullptr) << once;
    EXPECT_EQ(write(second), once);
    // The counts are asserted first because the loops below use the first side's count to index
    // the second.
    ASSERT_EQ(second->count(), first->count());
    for (uint64_t i = 0; i < first->count(); ++i) {
        DUVCKnowledge* a = static_cast<DUVCManifesto*>(first->atIndex(i))->knowledge();
        DUVCKnowledge* b = static_cast<DUVCManifesto*>(second->atIndex(i))->knowledge();
        ASSERT_EQ(a->statements()->count(), b->statements()->count());
        for (uint64_t k = 0; k < a->statements()->count(); ++k) {
            DUVCStatement* x = static_cast<DUVCStatement*>(a->statements()->fetchAtIndex(k));
            DUVCStatement* y = static_cast<DUVCStatement*>(b->statements()->fetchAtIndex(k));
            EXPECT_EQ(x->hashCode(), y->hashCode()) << Text(x);
            EXPECT_EQ(x->value(), y->value()) << Text(x);
            EXPECT_EQ(x->hasAncillary(), y->hasAncillary()) << Text(x);
        }
        ASSERT_EQ(a->prototypes()->count(), b->prototypes()->count());
        for (uint64_t k = 0; k < a->prototypes()->count(); ++k)
            EXPECT_EQ(a->prototypes()->fetchAtIndex(k)->hashCode(), b->prototypes()->fetchAtIndex(k)->hashCode());
    }
}

// Before a file is begun, store() gives 0 for a manifesto, and write() and cease() fail; store()
// of null gives 2. Once begun, a second begin is refused, store() gives 1, and cease() succeeds
// just once.
TEST_F(WriterTest, AWriterOpenOnAFile) {
    DUVCWriter* writer = DUVCWriter::writer();
    DUVCManifesto* a = readOne("a {(1);}");
    DUVCManifesto* b = readOne("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(writer->store(a), 0u);
    EXPECT_EQ(writer->store(nullptr), 2u);
    EXPECT_FALSE(writer->write(a));
    EXPECT_FALSE(writer->cease());

    std::string path = folder / "saved.txt";
    ASSERT_TRUE(writer->beginIntoPath(Str(path)));
    EXPECT_FALSE(writer->beginIntoPath(Str(path)));
    EXPECT_EQ(writer->store(a), 1u);
    EXPECT_TRUE(writer->write(b));
    EXPECT_TRUE(writer->cease());
    EXPECT_FALSE(writer->cease());
    // Blocks already start and end with a newline. A file written through begin and cease has one
    // more at each end, which writeAny_intoPath does not add.
    EXPECT_EQ(ReadFile(path), "\n\na {\n    \n    (1);\n\n}\n\nb {}\n\n");

    // The writer has ceased by now, so the refusal comes from the missing folder and not from a
    // file still open.
    EXPECT_FALSE(writer->beginIntoPath(Str(folder / "no/such/folder.txt")));
    EXPECT_FALSE(writer->writeOne_intoPath(a, Str(folder / "no/such/folder.txt")));
}

// An empty collection is a success and gives an empty file. With two blocks the texts simply
// follow each other, the blank line between them coming from their own newlines.
TEST_F(WriterTest, WritingAnyCollection) {
    std::string path = folder / "none.txt";
    EXPECT_TRUE(DUVCWriter::writer()->writeAny_intoPath(BUXCObjectDeque::deque(), Str(path)));
    EXPECT_EQ(ReadFile(path), "");
    BUXCObjectList* two = read("a b {x = 1}");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(write(two), "\na {}\n\nb {x = 1} {}\n");
}

TEST_F(WriterTest, AFailedWriteIsReported) {
    DUVCManifesto* manifesto = readOne("likes {(ann, tea); (bob, ale) := 0.5;}");
    ASSERT_NE(manifesto, nullptr);
    // The whole block takes 57 bytes, so each room is too small and stops the write elsewhere:
    // before the first byte, within the label, in the first statement and in the second. Any room
    // added must stay below 57.
    for (uint64_t room : {0, 5, 20, 40}) {
        // A stream of fixed room that cannot grow.
        void* bytes = malloc(room + 1);
        // The stream works directly on bytes, without a copy. The extra byte in the allocation
        // matters for room 0, as malloc(0) may return null.
        BUXCMemoryIO* memory = BUXCMemoryIO::alloc()->initWithBytesNoCopy_length(bytes, room);
        ASSERT_NE(memory, nullptr);
        EXPECT_FALSE(DUVFWriteKnowledge(memory, 0, manifesto->label(), manifesto->knowledge(),
                                        manifesto->properties()))
            << room;
        // The stream goes before the buffer it points into; the buffer remains the test's to free.
        memory->release();
        free(bytes);
    }
}

// All calls share one stream, so the final text shows which of them wrote something. False need
// not mean a full stream: an empty string, zero spaces and a rule without goals also return false,
// whereas an empty list returns true and writes nothing.
TEST_F(WriterTest, SingleWrites) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(64, 64);
    EXPECT_FALSE(DUVFWriteString(memory, ""));
    EXPECT_TRUE(DUVFWriteString(memory, "ab"));
    EXPECT_FALSE(DUVFWriteSpace(memory, 0, 4));
    // The two counts multiply: 2 times 4 gives the eight spaces after "ab".
    EXPECT_TRUE(DUVFWriteSpace(memory, 2, 4));
    EXPECT_TRUE(DUVFWriteFormat(memory, "%s=%d", "n", 3));
    std::string long600(600, 'x');
    EXPECT_TRUE(DUVFWriteFormat(memory, "[%s]", long600.c_str()));  // nothing is cut
    EXPECT_TRUE(DUVFWriteList(memory, 0, DUVCList::list()));
    // The predicates have capacity for one goal but hold none.
    EXPECT_FALSE(DUVFWritePrototype(memory, 0, DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(
                                                   DUVCList::list(), DUVCPredicates::predicatesWithCapacity(1), 0)));
    std::string text(reinterpret_cast<const char*>(memory->bytes()), memory->position());
    EXPECT_EQ(text, "ab        n=3[" + long600 + "]");
}

}  // namespace
