// The knowledge reader: terms, questions and statements from lines, and knowledge files whole or
// block by block, with the messages of its failures.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cinttypes>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "bux/release_pool.h"
#include "bux/temp_folder.h"
#include "knowledge_text/knowledge_support.h"

// Sets how long each part of a block read in parts is at least.
struct DUVTReaderProbe {
    static void setPartBytes(DUVCReader* reader, uint64_t bytes) { reader->iState.partBytesMin = bytes; }
    // How many blocks the direct path has read.
    static uint64_t directBlocks(DUVCReader* reader) { return reader->iDirectBlocks; }
};

namespace {

class ReaderTest : public ::testing::Test {
protected:
    DUVBTerm* term(const std::string& text, std::string* error = nullptr) {
        BUXCString* message = nullptr;
        DUVBTerm* read = reader->readTermFromString_error(Str(text), &message);
        if (error) *error = message ? message->chars() : "";
        return read;
    }
    DUVCPredicates* question(const std::string& text, std::string* error = nullptr) {
        BUXCString* message = nullptr;
        DUVCPredicates* read = reader->readInquiringFromString_error(Str(text), &message);
        if (error) *error = message ? message->chars() : "";
        return read;
    }
    // The labels of the blocks of a file, or the error message.
    std::string blocks(const std::string& content) {
        std::string path = folder / "kb.txt";
        WriteFile(path, content);
        BUXCString* error = nullptr;
        BUXCObjectList* list = reader->readFromPath_error(Str(path), &error);
        if (!list) return "error: " + Chars(error);
        std::string labels;
        for (uint64_t i = 0; i < list->count(); ++i) {
            if (i) labels += " ";
            labels += static_cast<DUVCManifesto*>(list->atIndex(i))->label()->chars();
        }
        return labels;
    }

    DUVCReader* reader = DUVCReader::reader();
    TempFolder folder;
};

// ---------------------------------------------------------------------------------------------
// Terms

TEST_F(ReaderTest, TermsReadAsTheirKindAndPrintBack) {
    struct Case {
        const char* text;
        uint32_t ttid;
        const char* printed;
    } cases[] = {
        {"foo", kDUVTtidSymbol, "foo"},
        {"console.puts", kDUVTtidSymbol, "console.puts"},
        {"a-b+c*", kDUVTtidSymbol, "a-b+c*"},
        {"foo(1, x)", kDUVTtidFunc, "foo(1, x)"},
        {"foo()", kDUVTtidFunc, "foo()"},
        {"f(g(:x), [a])", kDUVTtidFunc, "f(g(:x), [a])"},
        {"_x", kDUVTtidVariable, "_"},  // a wildcard; the x after it is not read
        {":who", kDUVTtidVariable, ":who"},
        {":x ? [1, 2]", kDUVTtidVariable, ":x ? [1, 2]"},
        {":x ? :v", kDUVTtidVariable, ":x ? :v"},
        {"_ ? [gt(0)]", kDUVTtidVariable, "_ ? [gt(0)]"},
        {"[ ]", kDUVTtidList, "[]"},
        {"[a, [b, c], \"d\"]", kDUVTtidList, "[a, [b, c], \"d\"]"},
        {"[1, 2| :t]", kDUVTtidSplitList, "[1, 2| :t]"},
        {"{ }", kDUVTtidFrame, "{}"},
        {"{a = 1, b = [x], a = 2}", kDUVTtidFrame, "{a = 2, b = [x]}"},
        {"<0.5|1>", kDUVTtidRange, "<0.500000|1>"},
        {"<:lo|:hi>", kDUVTtidRange, "<:lo|:hi>"},
        {"%now", kDUVTtidVolatile, "%now"},
        {"$pi", kDUVTtidConstant, "$pi"},
        {"\\:x", kDUVTtidEscaper, "\\:x"},
        {"\"\"", kDUVTtidString, "\"\""},
        {"\"two words\"", kDUVTtidString, "\"two words\""},
        {"foo(1) bar", kDUVTtidFunc, "foo(1)"},  // the rest of the line is not examined
        {"'guid(\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\")", kDUVTtidGuid,
         "'guid(\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\")"},
        {"'binary(\"aGk=\")", kDUVTtidBinary, "'binary(\"aGk=\")"},
    };
    for (const Case& c : cases) {
        std::string error;
        DUVBTerm* read = term(c.text, &error);
        ASSERT_NE(read, nullptr) << c.text << ": " << error;
        EXPECT_EQ(read->ttid(), c.ttid) << c.text;
        EXPECT_EQ(Text(read), c.printed) << c.text;
    }
}

TEST_F(ReaderTest, NumeralsReadAsTheKindTheyWrite) {
    struct Case {
        const char* text;
        BUXTValueType type;
        double value;
    } cases[] = {
        {"12", kBUXValueTypeSint, 12},
        {"-3", kBUXValueTypeSint, -3},
        {"+7", kBUXValueTypeSint, 7},
        {"12u", kBUXValueTypeUint, 12},
        {"12f", kBUXValueTypeReal, 12},
        {"12.0", kBUXValueTypeReal, 12},
        {"1.", kBUXValueTypeReal, 1},
        {"1.5e3", kBUXValueTypeReal, 1500},
        {"1e5", kBUXValueTypeReal, 100000},
        {"2E+3", kBUXValueTypeReal, 2000},
        {"-1.5e-3", kBUXValueTypeReal, -0.0015},
        {"0.1f", kBUXValueTypeReal, 0.1},
    };
    for (const Case& c : cases) {
        DUVBTerm* read = term(c.text);
        ASSERT_NE(read, nullptr) << c.text;
        ASSERT_NE(read->asNumber(), nullptr) << c.text;
        BUXCNumber* number = read->asNumber()->value();
        EXPECT_EQ(number->type(), c.type) << c.text;
        EXPECT_DOUBLE_EQ(number->real(), c.value) << c.text;
    }
    DUVBTerm* big = term("18446744073709551615u");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->asNumber()->value()->uint(), UINT64_MAX);
    DUVBTerm* least = term("-9223372036854775808");
    ASSERT_NE(least, nullptr);
    EXPECT_EQ(least->asNumber()->value()->sint(), INT64_MIN);
}

TEST_F(ReaderTest, NumeralsThatDoNotFitTheirKindAreRefused) {
    for (const char* text : {"1.5u", "-3u", "-0u", "9223372036854775808", "18446744073709551616u", "1e400", "-1e400",
                             "1e", "1e+"}) {
        std::string error;
        EXPECT_EQ(term(text, &error), nullptr) << text;
        EXPECT_EQ(error.rfind("syntax error (12) near character", 0), 0u) << text << ": " << error;
    }
    // Inside a list, too: the number is not dropped with the list read as empty.
    for (const char* text : {"p([1e400])", "p([1, 2, 99999999999999999999])"}) {
        EXPECT_EQ(question(text), nullptr) << text;
        EXPECT_EQ(term(text), nullptr) << text;
    }
    EXPECT_EQ(blocks("facts {\n    ([1e400]);\n}\n"), "error: syntax error (12) near 2:11");
}

TEST_F(ReaderTest, StringsTakeTheirEscapes) {
    struct Case {
        const char* text;
        const char* value;
    } cases[] = {
        {"\"a\\\"b\"", "a\"b"},
        {"\"a\\qb\"", "a\\qb"},          // an unknown escape keeps its backslash
        {"\"ends in \\\\\"", "ends in \\"},  // an escaped backslash before the closing quote
        {"\"\\\\\\\\n\"", "\\\\n"},      // two escaped backslashes, then a plain n
        {"\"tab\\tline\\nbell\\a\"", "tab\tline\nbell\a"},
        {"\"quote ' and ?\"", "quote ' and ?"},
        {"\"\\'\\?\"", "'?"},
    };
    for (const Case& c : cases) {
        DUVBTerm* read = term(c.text);
        ASSERT_NE(read, nullptr) << c.text;
        ASSERT_NE(read->asString(), nullptr) << c.text;
        EXPECT_STREQ(read->asString()->chars(), c.value) << c.text;
    }
}

TEST_F(ReaderTest, LabelsAreInternedInTheCache) {
    BUXCStringCache* cache = BUXCStringCache::cache();
    DUVCReader* one = DUVCReader::readerWithCache(cache);
    DUVCReader* two = DUVCReader::readerWithCache(cache);
    DUVBTerm* a = one->readTermFromString_error(Str("likes(ann)"), nullptr);
    DUVBTerm* b = two->readTermFromString_error(Str("ann"), nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->asFunc()->terms()->head()->asSymbol()->value(), b->asSymbol()->value());
    EXPECT_EQ(cache->fetch("likes"), a->asFunc()->label()->value());
    // One symbol term for a name, whichever reader read it, and it outlives the readers.
    EXPECT_EQ(a->asFunc()->terms()->head(), b);
    DUVBTerm* again = DUVCReader::readerWithCache(cache)->readTermFromString_error(Str("ann"), nullptr);
    EXPECT_EQ(again, b);
}

TEST_F(ReaderTest, DirectivesMakeGuidsAndBinariesOrSayWhyNot) {
    DUVBTerm* binary = term("'binary(\"aGk=\", ignored)");
    ASSERT_NE(binary, nullptr);
    ASSERT_EQ(binary->asBinary()->value()->length(), 2u);
    EXPECT_EQ(memcmp(binary->asBinary()->value()->bytes(), "hi", 2), 0);
    DUVBTerm* empty = term("'binary(\"\")");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->asBinary()->value()->length(), 0u);

    struct Case {
        const char* text;
        const char* console;
    } cases[] = {
        {"'guid(\"not a guid\")", "parser : term for directive .guid must be a valid GUID string\n"},
        {"'guid(12)", "parser : term for directive .guid must be a string\n"},
        {"'guid()", "parser : term for directive .guid must be a string\n"},
        {"'binary(x)", "parser : term for directive .binary must be a string\n"},
        {"'blob(1)", "parser : directive .blob is unknown!\n"},
        {"'binary(\"!!\")", ""},
        {"'guid", ""},  // a quote without arguments has no value
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        DUVBTerm* read = term(c.text);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(read, nullptr) << c.text;
        EXPECT_EQ(printed, c.console) << c.text;
    }
}

TEST_F(ReaderTest, AConstraintIsAListOrAPlainVariable) {
    LogCapture log;
    EXPECT_NE(term(":x ? :v"), nullptr);
    EXPECT_EQ(log.lines(), "");
    EXPECT_EQ(term(":x ? 5"), nullptr);
    EXPECT_EQ(term(":x ? f(1)"), nullptr);
    EXPECT_EQ(log.lines(), "");
    std::string error;
    EXPECT_EQ(question("p(:x ? :v ? [1])", &error), nullptr);
    EXPECT_NE(log.lines().find("error: a variable as constraint cannot be constrained!"), std::string::npos);
    EXPECT_EQ(error.rfind("syntax error (12)", 0), 0u) << error;
}

struct SharedCacheRun {
    BUXCStringCache* cache;
    std::string path;
    BUXCString* likes = nullptr;  // the label each thread's last read interned
    bool ok = true;
};

void* ReadWithSharedCache(void* argument) {
    SharedCacheRun* run = static_cast<SharedCacheRun*>(argument);
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCReader* reader = DUVCReader::readerWithCache(run->cache);
    for (int i = 0; i < 50 && run->ok; ++i) {
        BUXCAutoreleasePool* inner = BUXCAutoreleasePool::new_();
        BUXCObjectList* list = reader->readFromPath_error(BUXCString::stringWithChars(run->path.c_str()), nullptr);
        run->ok = list && list->count() == 2;
        if (run->ok) run->likes = static_cast<DUVCManifesto*>(list->atIndex(0))->label();
        inner->release();
    }
    pool->release();
    return nullptr;
}

TEST_F(ReaderTest, ReadersOnSeveralThreadsShareOneCache) {
    std::string path = folder / "shared.txt";
    std::string text = "likes {\n";
    for (int i = 0; i < 200; ++i) text += "    (p" + std::to_string(i) + ", t" + std::to_string(i % 7) + ");\n";
    WriteFile(path, text + "}\nother\n");
    BUXCStringCache* cache = BUXCStringCache::cache();
    SharedCacheRun runs[4] = {{cache, path}, {cache, path}, {cache, path}, {cache, path}};
    pthread_t threads[4];
    for (int t = 0; t < 4; ++t) ASSERT_EQ(pthread_create(&threads[t], nullptr, ReadWithSharedCache, &runs[t]), 0);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    for (const SharedCacheRun& run : runs) {
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.likes, cache->fetch("likes"));  // one string for every reader's label
    }
}

// ---------------------------------------------------------------------------------------------
// Questions and statements

TEST_F(ReaderTest, GoalsTakeTheirMarks) {
    struct Case {
        const char* text;
        uint8_t flags;
        const char* limit;
        bool frame;
        uint64_t terms;
    } cases[] = {
        {"p", kDUVPredicatePrimitive, "<0|1>", false, 0},
        {"p(a, :x)", kDUVPredicatePrimitive, "<0|1>", false, 2},
        {"#p(:x)", 0, "<0|1>", false, 1},
        {"@p(a)", kDUVPredicateTrigger, "<0|1>", false, 1},
        {"&p", kDUVPredicatePrimitive | kDUVPredicateOffload, "<0|1>", false, 0},
        {"!#p(:x) ^ <0.5|1>", kDUVPredicateNegate | kDUVPredicateCut, "<0.500000|1>", false, 1},
        {"#p {a = 1} 0.5", 0, "0.500000", true, 0},
        {"#p(:x) :v", 0, ":v", false, 1},
        {"#p _", 0, "_", false, 0},
        {"!@q^", kDUVPredicateNegate | kDUVPredicateTrigger | kDUVPredicateCut, "<0|1>", false, 0},
    };
    for (const Case& c : cases) {
        std::string error;
        DUVCPredicates* goals = question(c.text, &error);
        ASSERT_NE(goals, nullptr) << c.text << ": " << error;
        ASSERT_EQ(goals->count(), 1u) << c.text;
        DUVCPredicate* goal = goals->fetchAtIndex(0);
        EXPECT_STREQ(goal->label()->chars(), c.text[strspn(c.text, "!#@&")] == 'p' ? "p" : "q") << c.text;
        EXPECT_EQ(goal->flags(), c.flags) << c.text;
        EXPECT_EQ(Text(goal->limit()), c.limit) << c.text;
        EXPECT_EQ(goal->ancillary() != nullptr, c.frame) << c.text;
        EXPECT_EQ(goal->terms()->count(), c.terms) << c.text;
    }
}

TEST_F(ReaderTest, AQuestionIsAListOfGoals) {
    DUVCPredicates* goals = question("likes(:x, bob), #age(:x, :a) <18|:max>, !#sad(:x)");
    ASSERT_NE(goals, nullptr);
    EXPECT_EQ(Text(goals), "likes(:x, bob), #age(:x, :a) <18|:max>, !#sad(:x)");

    std::string error;
    EXPECT_EQ(question(":x", &error), nullptr);
    EXPECT_EQ(error, "mistmatched token near character 1");
    EXPECT_EQ(question("", &error), nullptr);
    EXPECT_EQ(error, "syntax error (10) near character 1");
}

// A console question is the whole line: a question whose prefix reads (a label without its
// arguments, the first of two goals, the first of three words) is refused where the reader stood
// in the text left over.
TEST_F(ReaderTest, AWholeLineQuestionLeavesNothingUnread) {
    struct Case {
        std::string text;
        std::string read;   // the goals read, or empty when refused
        std::string error;  // the message when refused
    } cases[] = {
        {"#ancestor(ann, :who)", "#ancestor(ann, :who)", ""},
        {"  #ancestor(ann, :who)   ", "#ancestor(ann, :who)", ""},
        {"#p(:x), #q(:x) // why", "#p(:x), #q(:x)", ""},
        {"#p(:x) /* x */", "#p(:x)", ""},
        {"#ancestor(ann, :who", "", "mistmatched token near character 20"},
        {"#parent(ann, :x) #parent(:x, :y)", "", "mistmatched token near character 18"},
        {"a b c", "", "mistmatched token near character 3"},
        {"#p(:x),", "", "mistmatched token near character 8"},
        {"#p(:x) )", "", "mistmatched token near character 8"},
    };
    for (const Case& c : cases) {
        BUXCString* message = nullptr;
        DUVCPredicates* goals = reader->readWholeInquiringFromString_error(Str(c.text), &message);
        EXPECT_EQ(goals ? Text(goals) : "", c.read) << c.text;
        EXPECT_EQ(message ? message->chars() : "", c.error) << c.text;
        // The same line read as a prefix still gives its first goals.
        EXPECT_NE(question(c.text), nullptr) << c.text;
    }
    // A token refused in the text left over is told as such.
    BUXCString* message = nullptr;
    EXPECT_EQ(reader->readWholeInquiringFromString_error(Str("#p(:x) 1e400"), &message), nullptr);
    EXPECT_STREQ(message ? message->chars() : "", "syntax error (12) near character 13");
}

// Question lines of plain goals are read straight from their text; the rules read every line
// alike. Both ways give the same goals (the same interned labels and symbols, variables, flags and
// limit) or the same refusal, with the direct path on and off, over one cache.
TEST(QuestionLines, ReadDirectlyAsTheRulesReadThem) {
    BUXCStringCache* cache = BUXCStringCache::cache();
    DUVCReader* direct = DUVCReader::readerWithCache(cache);
    DUVCReader* rules = DUVCReader::readerWithCache(cache);
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(rules, nullptr);
    rules->setDirectReading(false);
    std::string many, wide = "#p(a";
    for (int k = 0; k < 17; ++k) many += std::string(k ? ", " : "") + "#p" + std::to_string(k) + "(:x)";
    for (int k = 1; k < 17; ++k) wide += ", a" + std::to_string(k);
    wide += ")";
    const std::string lines[] = {
        "#e(k1, :y)", "  #e( k1 ,:y )  ", "\t#e(k1,\t:y)\t", "e", "#e", "e()", "#e( )", "#e(k1, k1, :y, :y)",
        "!#e(a), @f(:x, b), &g(c)", "! # e(a)", "!e(a)", "#a.b-c+d*e_f(x.y, :v_1, Z9)", "#p(:x),#q(:x)",
        "#p(:x) ,  #q(:x) , r", many, wide, "#p(" + std::string(300, 'a') + ")",
        // Lines the rules read and the direct path leaves to them.
        "#p(f(x))", "#p(f (x))", "#p(:x ? [1])", "#p(_)", "#p(1)", "#p(-1)", "#p(\"s\")", "#p(\"\")", "#p(:x) ^",
        "#p(:x) {a = 1}", "#p(:x) <0|1>", "#p(:x) 0.5", "#p(:x) :y", "#p(: x)", "#p('a)", "#p($c)", "#p(%v)",
        "#p(\\x)", "#p([a])", "#p(<1|2>)", "#p({a = 1})", "#p(:x) // c", "#p(:x) /* c */", "/* c */ #p(:x)",
        // Lines that do not read.
        "", "   ", ",", "#(x)", "##p(x)", "#p(x", "#p(x,)", "#p(,x)", "#p(:x),", "#p(:x) #q(:x)", "p(x))",
        "#p(:-x)", "#p(:=x)", "#p(:x)\n", "#p(:x)\r", "#p(\xc3\xa9)", "\xc3\xa9(x)", "#p(x) !", "#p(x);",
    };
    for (const std::string& line : lines) {
        BUXCString* directError = nullptr;
        BUXCString* rulesError = nullptr;
        DUVCPredicates* fast = direct->readWholeInquiringFromString_error(Str(line), &directError);
        DUVCPredicates* slow = rules->readWholeInquiringFromString_error(Str(line), &rulesError);
        ASSERT_EQ(fast != nullptr, slow != nullptr) << line;
        EXPECT_EQ(Chars(directError), Chars(rulesError)) << line;
        if (!fast) continue;
        EXPECT_EQ(Text(fast), Text(slow)) << line;
        ASSERT_EQ(fast->count(), slow->count()) << line;
        for (uint64_t i = 0; i < fast->count(); ++i) {
            DUVCPredicate* a = fast->fetchAtIndex(i);
            DUVCPredicate* b = slow->fetchAtIndex(i);
            EXPECT_EQ(a->label(), b->label()) << line;
            EXPECT_EQ(a->flags(), b->flags()) << line;
            // Both share the one default limit, or neither does.
            EXPECT_EQ(a->limit() == DUVFPredicateDefaultLimit(), b->limit() == DUVFPredicateDefaultLimit()) << line;
            EXPECT_EQ(Text(a->limit()), Text(b->limit())) << line;
            EXPECT_EQ(Text(a->ancillary()), Text(b->ancillary())) << line;
            ASSERT_EQ(a->terms()->count(), b->terms()->count()) << line;
            for (uint64_t k = 0; k < a->terms()->count(); ++k) {
                DUVBTerm* x = a->terms()->fetchAtIndex(k);
                DUVBTerm* y = b->terms()->fetchAtIndex(k);
                EXPECT_EQ(x->ttid(), y->ttid()) << line;
                // Symbols are the cache's own terms; variables are made for each place.
                if (x->asSymbol()) {
                    EXPECT_EQ(x, y) << line;
                }
                if (x->asVariable()) {
                    EXPECT_NE(x, y) << line;
                    // A wildcard's name is made up for it ("_" and letters).
                    if (Chars(x->asVariable()->label())[0] != '_') {
                        EXPECT_EQ(Chars(x->asVariable()->label()), Chars(y->asVariable()->label())) << line;
                    }
                }
            }
        }
    }
}

TEST_F(ReaderTest, StandAloneStatements) {
    BUXCString* error = nullptr;
    DUVCStatement* statement =
        reader->readStatementFromString_error(Str("likes(ann, bob) {since = 2010} := 0.8"), &error);
    ASSERT_NE(statement, nullptr) << Chars(error);
    EXPECT_STREQ(statement->label()->chars(), "likes");
    EXPECT_EQ(Text(statement->terms()), "[ann, bob]");
    EXPECT_FLOAT_EQ(statement->value(), 0.8f);
    EXPECT_EQ(Text(statement->ancillary()), "{since = 2010}");

    DUVCStatement* plain = reader->readStatementFromString_error(Str("ready()"), nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->value(), 1.0f);
    EXPECT_FALSE(plain->hasAncillary());

    EXPECT_EQ(reader->readStatementFromString_error(Str("ready"), &error), nullptr);
    EXPECT_STREQ(Chars(error).c_str(), "syntax error (10) near character 6");
}

TEST_F(ReaderTest, FuncReadsGiveFunctorsOnly) {
    BUXCString* error = nullptr;
    DUVCFunc* func = reader->readFuncFromString_error(Str("f(42)"), &error);
    ASSERT_NE(func, nullptr);
    EXPECT_EQ(Text(func), "f(42)");
    EXPECT_EQ(reader->readFuncFromString_error(Str("42"), &error), nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(reader->readFromString_error(Str("a {}"), &error), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(ReaderTest, AFileIsASequenceOfBlocks) {
    std::string path = folder / "kb.txt";
    WriteFile(path,
              "// people and what they like\n"
              "likes {class = fact.holder} {\n"
              "    (:x, tea) :- #drinks(:x, tea), !#hates(:x, tea);\n"
              "    (ann, tea);\n"
              "    (bob, ale) {since = 2010} := 0.5;\n"
              "}\n"
              "empty\n"
              "props {alias = p}\n");
    BUXCString* error = nullptr;
    BUXCObjectList* list = reader->readFromPath_error(Str(path), &error);
    ASSERT_NE(list, nullptr) << Chars(error);
    ASSERT_EQ(list->count(), 3u);

    DUVCManifesto* likes = static_cast<DUVCManifesto*>(list->atIndex(0));
    EXPECT_STREQ(likes->label()->chars(), "likes");
    EXPECT_EQ(Text(likes->properties()), "{class = fact.holder}");
    DUVCKnowledge* knowledge = likes->knowledge();
    EXPECT_STREQ(Chars(knowledge->source()).c_str(), path.c_str());
    ASSERT_EQ(knowledge->prototypes()->count(), 1u);
    EXPECT_EQ(Text(knowledge->prototypes()->fetchAtIndex(0)), "(:x, tea) :- #drinks(:x, tea), !#hates(:x, tea);");
    ASSERT_EQ(knowledge->statements()->count(), 2u);
    EXPECT_EQ(Text(knowledge->statements()->fetchAtIndex(0)), "likes(ann, tea) := 1.00");
    EXPECT_EQ(Text(knowledge->statements()->fetchAtIndex(1)), "likes(bob, ale) {since = 2010} := 0.50");

    DUVCManifesto* empty = static_cast<DUVCManifesto*>(list->atIndex(1));
    EXPECT_EQ(Text(empty->properties()), "{}");
    EXPECT_EQ(empty->knowledge()->statements()->count() + empty->knowledge()->prototypes()->count(), 0u);
    EXPECT_EQ(Text(static_cast<DUVCManifesto*>(list->atIndex(2))->properties()), "{alias = p}");
}

TEST_F(ReaderTest, PrototypesMarkTheirCut) {
    std::string path = folder / "rules.txt";
    WriteFile(path, "r {\n    (:x) ^ :- #p(:x);\n    () :- hush;\n}\n");
    BUXCObjectList* list = reader->readFromPath_error(Str(path), nullptr);
    ASSERT_NE(list, nullptr);
    BUXCObjectDeque* rules = static_cast<DUVCManifesto*>(list->atIndex(0))->knowledge()->prototypes();
    ASSERT_EQ(rules->count(), 2u);
    DUVCPrototype* cut = static_cast<DUVCPrototype*>(rules->fetchAtIndex(0));
    EXPECT_TRUE(cut->isCutting());
    EXPECT_EQ(Text(cut), "(:x) ^ :- #p(:x);");
    EXPECT_FALSE(static_cast<DUVCPrototype*>(rules->fetchAtIndex(1))->isCutting());
    // A list after the body means nothing and is refused rather than taken for the body.
    EXPECT_EQ(blocks("r {\n    (:x) :- #p(:x) [a];\n}\n"), "error: syntax error (12) near 2:23");
}

TEST_F(ReaderTest, FailuresNameTheRowAndColumn) {
    struct Case {
        const char* content;
        const char* result;
    } cases[] = {
        {"", ""},
        {"  \n\n", ""},
        {"a {(1);}\n!\n", "error: mistmatched token near 2:1"},
        {"first {\n    (1);\n}\nsecond {\n    (2) x;\n}\n", "error: mistmatched token near 5:9"},
        {"a {(1) := x;}", "error: mistmatched token near 1:11"},
        {"a {(\"open);}", "error: mistmatched token near 1:12"},
        // A truth value outside [0, 1] is an error where it stands, as in a statement's frame.
        {"a {(1);}\nb {\n    (2) := 1.5;\n}\n", "error: syntax error (12) near 3:14"},
        {"b {(x) {k = 1} := -1;}", "error: syntax error (12) near 1:20"},
    };
    for (const Case& c : cases) EXPECT_EQ(blocks(c.content), c.result) << c.content;
}

TEST_F(ReaderTest, CommentsCloseWhereTheyEnd) {
    struct Case {
        const char* content;
        const char* result;
    } cases[] = {
        {"/* x */ a /* y */", "a"},
        {"/**/ a", "a"},  // an empty comment closes itself
        {"/***/ a", "a"},
        {"/** doc **/ a", "a"},
        {"/* a * / b */ c", "c"},
        {"//\nb", "b"},  // so does an empty line comment
        {"// c\r\nd", "d"},
        {"a // x", "a"},
        {"a // x\nb // y\n", "a b"},
        {"a */ b", "a b"},  // a stray closing mark is dropped
        {"a /* not closed", "error: syntax error (7) near 1:4"},
        {"a\n/*/ b", "error: syntax error (7) near 2:2"},
        {"a\n~ b", "error: syntax error (7) near 2:0"},  // text no token accepts
    };
    for (const Case& c : cases) EXPECT_EQ(blocks(c.content), c.result) << c.content;
}

TEST_F(ReaderTest, BlockByBlock) {
    std::string path = folder / "kb.txt";
    WriteFile(path, "a {(1);}\nb {(2);}\n!\n");
    DUVCManifesto* manifesto = nullptr;
    BUXCString* error = nullptr;
    EXPECT_EQ(reader->fetch_error(&manifesto, &error), kBUXStatusRefused);
    EXPECT_FALSE(reader->cease());
    ASSERT_TRUE(reader->beginFromPath(Str(path)));
    EXPECT_FALSE(reader->beginFromPath(Str(path)));

    // While a file is open, the shared tokenizer is not lent to other reads.
    EXPECT_EQ(term("foo"), nullptr);
    EXPECT_EQ(question("foo"), nullptr);
    EXPECT_EQ(reader->readFromPath_error(Str(path), &error), nullptr);

    ASSERT_EQ(reader->fetch_error(&manifesto, &error), kBUXStatusOK);
    EXPECT_STREQ(manifesto->label()->chars(), "a");
    EXPECT_STREQ(Chars(manifesto->knowledge()->source()).c_str(), path.c_str());
    DUVCManifesto* second = reader->read();
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->label()->chars(), "b");
    EXPECT_EQ(second->knowledge()->source(), nullptr);
    EXPECT_EQ(reader->fetch_error(&manifesto, &error), kBUXStatusWrongType);
    EXPECT_STREQ(Chars(error).c_str(), "mistmatched token near 3:1");
    EXPECT_STREQ(manifesto->label()->chars(), "a");  // untouched on failure
    EXPECT_TRUE(reader->cease());
    EXPECT_FALSE(reader->cease());
    EXPECT_NE(term("foo"), nullptr);

    std::string emptyPath = folder / "empty.txt";
    WriteFile(emptyPath, "");
    ASSERT_TRUE(reader->beginFromPath(Str(emptyPath)));
    EXPECT_EQ(reader->fetch(&manifesto), kBUXStatusFull);
    EXPECT_EQ(reader->read(), nullptr);
    EXPECT_TRUE(reader->cease());

    // A file that cannot be read gives nothing, with its cause; only regular files are read.
    EXPECT_FALSE(reader->beginFromPath(Str(folder / "missing.txt")));
    struct Unreadable {
        std::string path;
        const char* cause;
    } unreadable[] = {
        {folder / "missing.txt", "No such file or directory"},
        {folder.path(), "Is a directory"},
    };
    for (const Unreadable& u : unreadable) {
        SCOPED_TRACE(u.path);
        error = nullptr;
        EXPECT_EQ(reader->readFromPath_error(Str(u.path), &error), nullptr);
        EXPECT_STREQ(Chars(error).c_str(), u.cause);
        error = nullptr;
        EXPECT_FALSE(reader->beginFromPath_error(Str(u.path), &error));
        EXPECT_STREQ(Chars(error).c_str(), u.cause);
    }
}

// A stop check ends a file read within the block it is in, whichever path reads the block; a
// read without one goes to the end.
bool NameSeen(void* context) {
    // Asked by every thread that reads a part of a large block, while others intern names.
    BUXCStringCache* cache = static_cast<DUVCReader*>(context)->cache();
    BUXTObjectLockGuard guard(cache);
    return cache->fetch("n10") != nullptr;
}

TEST_F(ReaderTest, AStopCheckEndsTheReadWithinTheBlock) {
    auto block = [](int count) {
        std::string facts = "big {\n";
        for (int i = 0; i < count; i++) facts += "    (n" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
        return facts + "}\n";
    };
    const std::string facts = block(1000);
    struct Case {
        const char* name;
        std::string text;
        bool direct;
        int count;
    } cases[] = {
        {"plain facts", facts, true, 1000},
        {"plain facts through the rules", facts, false, 1000},
        {"after a first block", "first {(1);}\n" + facts, true, 1000},
        {"a block with a rule", "r {\n    (:x) :- #big(:x);\n" + facts.substr(6), true, 1000},
        // Read in parts on several threads: names of later parts may be interned by then.
        {"a large block", block(40000), true, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder / "kb.txt";
        WriteFile(path, c.text);
        DUVCReader* stopped = DUVCReader::reader();
        stopped->setDirectReading(c.direct);
        stopped->setStopCheck(NameSeen, stopped);
        BUXCString* error = nullptr;
        EXPECT_EQ(stopped->readFromPath_error(Str(path), &error), nullptr);
        EXPECT_EQ(Chars(error), "interrupted");
        if (c.count == 1000) {
            EXPECT_EQ(stopped->cache()->fetch("n999"), nullptr);
        }

        ASSERT_TRUE(stopped->beginFromPath(Str(path)));
        DUVCManifesto* manifesto = nullptr;
        uint32_t status;
        while ((status = stopped->fetch_error(&manifesto, &error)) == kBUXStatusOK) {
        }
        EXPECT_EQ(status, kBUXStatusRefused);
        EXPECT_TRUE(stopped->cease());

        stopped->setStopCheck(nullptr, nullptr);
        BUXCObjectList* all = stopped->readFromPath_error(Str(path), &error);
        ASSERT_NE(all, nullptr);
        auto* last = static_cast<DUVCManifesto*>(all->atIndex(all->count() - 1));
        EXPECT_EQ(last->knowledge()->statements()->count(), uint64_t(c.count));
    }
}

// A file is taken into memory in steps of a megabyte, which takes long for a file of hundreds
// of them on a loaded machine: a stop asked meanwhile ends the read at the next step, before any
// of it is read as knowledge.
TEST_F(ReaderTest, AStopCheckEndsTheReadOfALargeFile) {
    std::string path = folder / "kb.txt";
    WriteFile(path, "likes {\n  (" + std::string(size_t(3) << 20, 'a'));
    DUVCReader* reader = DUVCReader::reader();
    int asked = 0;
    reader->setStopCheck([](void* context) { return ++*static_cast<int*>(context) > 0; }, &asked);
    BUXCString* error = nullptr;
    EXPECT_FALSE(reader->beginFromPath_error(Str(path), &error));
    EXPECT_EQ(Chars(error), "interrupted");
    EXPECT_EQ(asked, 1);
    reader->setStopCheck(nullptr, nullptr);
    EXPECT_TRUE(reader->beginFromPath(Str(path)));
    EXPECT_TRUE(reader->cease());
}

// ---------------------------------------------------------------------------------------------
// Plain blocks of facts are read directly: the same objects, errors and places as the rules give

// Everything a read gives, down to the kinds of the terms, the exact values and which terms are
// one object: the blocks read one by one from a file, then the whole text from a memory stream
// (and where that stream is left).
std::string Describe(DUVCReader* reader, const std::string& path, const std::string& content) {
    std::string out;
    std::unordered_map<BUXBObject*, size_t> seen;
    auto describe = [&](DUVCManifesto* manifesto) {
        out += std::string(manifesto->label()->chars()) + " " + Text(manifesto->properties()) + "\n";
        DUVCKnowledge* knowledge = manifesto->knowledge();
        for (uint64_t i = 0; i < knowledge->prototypes()->count(); ++i)
            out += "  " + Text(knowledge->prototypes()->fetchAtIndex(i)) + "\n";
        for (uint64_t i = 0; i < knowledge->statements()->count(); ++i) {
            DUVCStatement* statement = static_cast<DUVCStatement*>(knowledge->statements()->fetchAtIndex(i));
            char value[64];
            snprintf(value, sizeof value, "%a", double(statement->value()));
            out += "  " + Text(statement) + " " + value + " " + statement->label()->chars() + ":";
            DUVCList* terms = statement->terms();
            for (uint64_t k = 0; k < terms->count(); ++k) {
                DUVBTerm* term = terms->fetchAtIndex(k);
                size_t same = seen.emplace(term, seen.size()).first->second;
                out += std::string(" ") + term->class_()->className() + "#" + std::to_string(same);
                if (DUVCNumber* number = term->asNumber()) {
                    snprintf(value, sizeof value, "%a/%d", number->value()->real(), int(number->value()->type()));
                    out += std::string("=") + value;
                }
            }
            out += "\n";
        }
    };
    WriteFile(path, content);
    if (reader->beginFromPath(Str(path))) {
        for (;;) {
            DUVCManifesto* manifesto = nullptr;
            BUXCString* error = nullptr;
            uint32_t status = reader->fetch_error(&manifesto, &error);
            out += "fetch " + std::to_string(status) + " " + Chars(error) + "\n";
            if (status != kBUXStatusOK) break;
            describe(manifesto);
        }
        reader->cease();
    }
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(content.data(), content.size());
    BUXCString* error = nullptr;
    BUXCObjectList* list = reader->readFromStream_source_error(memory, nullptr, &error);
    out += "whole " + (list ? std::to_string(list->count()) : "error " + Chars(error)) + " left at " +
           std::to_string(memory->position()) + "\n";
    return out;
}

class PlainBlocksTest : public ReaderTest {
protected:
    void expectSame(const std::string& content) {
        direct->setDirectReading(true);
        rules->setDirectReading(false);
        std::string path = folder / "kb.txt";
        EXPECT_EQ(Describe(direct, path, content), Describe(rules, path, content)) << content;
    }
    DUVCReader* direct = DUVCReader::reader();
    DUVCReader* rules = DUVCReader::reader();
};

TEST_F(PlainBlocksTest, ReadAsTheRulesReadThem) {
    const char* cases[] = {
        "",
        "  \n",
        "p {\n    (a, 1) := 0.5;\n    (b, -2) := 1;\n    (c);\n    ();\n    ( );\n}\n",
        "p{(a,1):=0.25;(a,2);}q{(a,3);}",
        "p {(a);}\r\nq {\r\n(b);\r\n}\r\n",
        "p {(a);}\f\tq {(b);}\n",
        "p {(12, -3, +4, 1.5, 1e5, 2E+3, 3u, 2f, 1., 7.e2, 0.1234567, 1e-7, 18446744073709551615u);}",
        "p {(a-b.c+d*e, x_1, Z) := -0.125;}",
        "p {(a) := 3u;}\nq {(b) := 2f;}\nr {(c) := +1e-1;}",
        // Truth values outside [0, 1].
        "p {(a) := 0;}\nq {(b) := 1.5;}",
        "p {(a) := -0.5;}",
        "p {(a) := 1.0000001;}",
        "p {(a) := 0.5; (b) := 2u;}",
        // Blocks the rules read among plain ones, and plain ones after them.
        "p {(a);}\nr {(:x) :- #p(:x);}\nq {(b);}\nf {class = x} {(c);}\nz {(d);}\n",
        "p {(a);}\nsolo\nq {(b);}\n",
        "p {(a);}\nsolo",
        "p {(a);}\nsolo\n~ b",
        "a b {(1);}",
        "p { }\nq {}\nr {(x);}\n",
        "p {(a) {since = 2} := 0.5; (b);}\nq {(f(x), [1, 2], \"s\", <1|2>, _, :v, 'a);}\nr {(c);}",
        // Properties before the block: plain ones are read directly, the others by the rules.
        "e {index = 0} {\n    (k0, k1);\n    (k1, k2);\n}\nhop2 {\n    (:x, :z) :- #e(:x, :y), #e(:y, :z);\n}\n",
        "f {a = 1, b = x, a = -2.5, c = 3u} {(c);}\ng {(d);}",
        "f { } {(c);}",
        "f {a = 1}{(c);}",
        "f /* p */ {a /* q */ = // r\n 1 , b=y} /* s */ {(c);}",
        "f {a = 1,} {(c);}",
        "f {a = } {(c);}",
        "f {= 1} {(c);}",
        "f {a 1} {(c);}",
        "f {a = 1}",
        "f {a = 1} (c);",
        "f {a = 1} {}",
        "f {a = 1} {(c) x;}",
        "f {a = f(x)} {(c);}",
        "f {a = \"s\", b = 1} {(c);}",
        "f {a = [1]} {(c);}",
        "hyp {index = [0, 1]} {\n    (k0, k1);\n    (k1, k2);\n}\n",
        "f {a = [ ], b = [x, \"s\", -2.5, 3u], a = [y]} {(c);}",
        "f {a = [1,]} {(c);}",
        "f {a = [,1]} {(c);}",
        "f {a = [1 2]} {(c);}",
        "f {a = [1 | x]} {(c);}",
        "f {a = [f(x)]} {(c);}",
        "f {a = [[1]]} {(c);}",
        "f {a = [:x]} {(c);}",
        "f {a = [1} {(c);}",
        "f {a = [1]]} {(c);}",
        "f {a = [1] b = 2} {(c);}",
        "f {a = 1} {(c);} {(d);}",
        "f {a = 1} {b = 2} {(c);}",
        // Comments between any two tokens.
        "// head\np /* x */ { // y\n (a /**/, /***/ 1) /* z\n w */ := // v\n 0.5 ; } // end",
        "p {(a);} /* not closed",
        "p {(a);} //",
        "p {(a);}\n// no line end",
        "p {(a);} */ q {(b);}",
        // Failures, in plain blocks and after them: the same messages at the same places.
        "p {(a);}\nq {\n  (b) x;\n}\n",
        "p {(a);}\n  q {(1) := x;}",
        "p {(a);} q {(b)}",
        "p {(a,);}",
        "p {(,a);}",
        "p {(a) : = 1;}",
        "p {(a) := ;}",
        "p {(a);",
        "p {(a);}\n!\n",
        "p {(a);}\n~",
        "p {(-3u, 1.5u, 99999999999999999999, 1e999);}",
        "p {(1e5u);}",
        "p {(1e);}",
        "p {(1e+);}",
        "p {(12abc);}",
        "p {(a)(b);}",
        "p {(a);}\nq {(b", 
        "p {(a\x01);}",
        "p {(\xc3\xa9t\xc3\xa9);}",
        "p {(caf\xc3\xa9);}",
        // Strings: empty, short, long, escapes, tabs and UTF-8 are read directly; line ends,
        // control bytes and bytes that are not UTF-8 send the block to the rules.
        "s {index = 0} {\n    (k0, \"item number 0 of the catalogue\", 0);\n    (k1, \"\", 1) := 0.5;\n}\n",
        "s {(\"a\", \"a\", \"b\");}\nt {(\"a\");}",
        "s {(\"\\\"q\\\"\", \"\\\\\", \"x\\\\\\\"y\", \"\\n\\t\\a\\b\\f\\r\\v\\?\\'\", \"\\x41\\q\\0\");}",
        "s {(\"tab\there\", \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\", \"\\\xc3\xa9\");}",
        "s {(\"a\nb\");}\nt {(c);}",
        "s {(\"a\rb\");}",
        "s {(\"a\\\nb\");}",
        "s {(\"a\x01" "b\", \"\x7f\");}",
        "s {(\"\xff\", \"\xc3\", \"\xc0\x80\", \"\xed\xa0\x80\", \"\xf4\x90\x80\x80\");}",
        "s {(\"\xc3\");}",
        "s {(\"a\" \"b\");}",
        "s {(\"\"\"\");}",
        "s {(\"a\"(b));}",
        "s {(\"open);}",
        "s {(\"open\\\");}",
        "s {(\"a\");}\nt {(b) x;}\n",
        "s {a = \"v\"} {(\"w\");}",
    };
    for (const char* content : cases) expectSame(content);
    // Names as long as the direct path takes them, and one byte longer.
    for (size_t length : {254, 255, 256, 300})
        expectSame("p {(" + std::string(length, 'n') + ", a" + std::string(length - 1, '1') + ");}");
    // A string longer than the direct path takes, and a NUL byte in a string.
    expectSame("s {(\"" + std::string(5000, 'x') + "\", \"" + std::string(4094, 'y') + "\");}");
    expectSame(std::string("s {(\"a\0b\");}\nt {(c);}", 21));
    // A NUL byte, in a comment and between tokens.
    expectSame(std::string("p {(a);}\n// x\0y\nq {(b);}", 22));
    expectSame(std::string("p {(a);}\nq {(b,\0 c);}", 21));
}

// The blocks of facts that large knowledge files hold are read directly, not by the rules: the
// rules cost a file of a million facts some twenty times as long to load.
TEST_F(PlainBlocksTest, CommonBlocksOfFactsAreReadDirectly) {
    const char* cases[] = {
        "p {\n    (a, 1) := 0.5;\n    (\"s\", -2.5);\n}\n",
        "hyp {index = [0, 1]} {\n    (k0, k1);\n    (k1, k2);\n}\n",
        "hyp {index = 0, class = DUVCLettered} {(k0, k1);}",
        "f {a = [ ], b = [x, \"s\", -2.5, 3u]} {(c);}",
        "f /* p */ {a = // q\n [0 /* r */, 1] } {(c);}",
    };
    for (const char* content : cases) {
        direct->setDirectReading(true);
        std::string path = folder / "kb.txt";
        WriteFile(path, content);
        BUXCString* error = nullptr;
        const uint64_t before = DUVTReaderProbe::directBlocks(direct);
        BUXCObjectList* read = direct->readFromPath_error(Str(path), &error);
        ASSERT_NE(read, nullptr) << content << ": " << Chars(error);
        EXPECT_EQ(read->count(), 1u) << content;
        EXPECT_EQ(DUVTReaderProbe::directBlocks(direct) - before, 1u) << content;
    }
}

// Plain blocks make each fact in one block with its term list, the rules make them apart; either
// way a term list held past everything else read keeps its statement and its terms.
TEST_F(PlainBlocksTest, TermListsOfFactsOutliveTheirKnowledge) {
    const std::string content =
        "p {(a, 1) := 0.5; (); (b, c, d);}\n"
        "q {(f(x), [1, 2], \"s\", <1|2>, _, :v); (g) {since = 2} := 0.25;}\n";
    for (DUVCReader* reader : {direct, rules}) {
        direct->setDirectReading(true);
        rules->setDirectReading(false);
        std::vector<std::pair<DUVCList*, std::string>> held;
        {
            BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
            BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(content.data(), content.size());
            BUXCString* error = nullptr;
            BUXCObjectList* all = reader->readFromStream_source_error(memory, nullptr, &error);
            ASSERT_NE(all, nullptr) << Chars(error);
            for (uint64_t m = 0; m < all->count(); ++m) {
                DUVCKnowledge* knowledge = static_cast<DUVCManifesto*>(all->atIndex(m))->knowledge();
                for (uint64_t i = 0; i < knowledge->statements()->count(); ++i) {
                    auto* statement = static_cast<DUVCStatement*>(knowledge->statements()->fetchAtIndex(i));
                    DUVCList* terms = statement->terms();
                    EXPECT_NE(terms->isOfClass(DUVCList::staticClass()), nullptr) << Text(statement);
                    EXPECT_EQ(statement->class_(), DUVCStatement::staticClass()) << Text(statement);
                    held.emplace_back(static_cast<DUVCList*>(terms->retain()), Text(terms));
                }
            }
            pool->release();
        }
        ASSERT_EQ(held.size(), 5u);
        for (auto& [terms, text] : held) {
            EXPECT_EQ(Text(terms), text);
            terms->release();
        }
    }
}

// Fragments put together at random: whatever they make, both ways read it alike.
TEST_F(PlainBlocksTest, RandomTextsReadAsTheRulesReadThem) {
    const char* pieces[] = {
        "p", "q0", "a.b", " ", "\n", "\r\n", "\t", "{", "}", "(", ")", ",", ";", ":=", ":", "=", "0.5", "-1",
        "12", "3u", "2f", "1e3", "x", "f(y)", "\"s\"", ":v", "/*c*/", "//c\n", "/*", "*/", "{k = 1}", ":- #p",
        "p {(a, 1) := 0.5;}\n", "q {(b);}", "^", "_", "[1]", "~", "-", "\x01", "\xc3\xa9",
        "\"", "\\", "\"\"", "(\"t\", ", "\\\"", "\\n",
    };
    const uint32_t n = sizeof pieces / sizeof pieces[0];
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int round = 0; round < 250; ++round) {
        std::string content;
        uint32_t length = 1 + next() % 24;
        for (uint32_t k = 0; k < length; ++k) content += pieces[next() % n];
        expectSame(content);
        expectSame("p {(a, 1);}\n" + content);
    }
}

// A large block is read in parts on several threads, each from a line's start. Whatever lies
// where a part begins (a comment over many lines, a "}" in a string or a comment, CR LF line
// ends) and wherever a block fails, both ways read it alike: the same facts in the same order,
// the same messages at the same places, and the same blocks after it. Parts of 2 kB rather than
// 64 kB: the blocks of some 16 kB here are read in four parts, as blocks of 256 kB are.
TEST_F(PlainBlocksTest, LargeBlocksReadInPartsAsTheRulesReadThem) {
    DUVTReaderProbe::setPartBytes(direct, 2048);
    // Facts of about 30 bytes: 125 of them make some 4 kB.
    auto facts = [](int from, int count, const char* end = "\n") {
        std::string text;
        for (int i = from; i < from + count; ++i)
            text += "    (k" + std::to_string(i) + ", \"item " + std::to_string(i) + "\", " + std::to_string(i) +
                    ") := 0.5;" + end;
        return text;
    };
    const int n = 125;
    const std::string tail = "}\nr {(:x) :- #s(:x, :y, :z);}\nt {(a, b);}\n";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"facts", "s {index = 0} {\n" + facts(0, 4 * n) + tail},
        {"comments over the places parts begin",
         "s {\n" + facts(0, n / 2) + "/*\n" + facts(n, 2 * n) + "*/\n" + facts(3 * n, n / 2) + "// x\n/* y\n" +
             facts(4 * n, n) + " */ " + tail},
        {"a comment that opens and closes again in a part's first lines",
         "s {\n" + facts(0, 2 * n) + "/*\n /*\n" + facts(2 * n, 20) + "*/ /*\n" + facts(3 * n, 2 * n) + "*/\n" +
             facts(5 * n, 10) + tail},
        {"a brace in a string and in a comment",
         "s {\n" + facts(0, 10) + "    (b, \"}\", 0);\n    /* } */\n" + facts(10, 4 * n) + tail},
        {"CR LF line ends", "s {\r\n" + facts(0, 4 * n, "\r\n") + "}\r\nt {(a);}\r\n"},
        {"no line ends", "s {" + facts(0, 2 * n, " ") + tail},
        {"a failure late in the block", "s {\n" + facts(0, 3 * n) + "    (a) x;\n" + facts(3 * n, n) + tail},
        {"a failure early in the block", "s {\n" + facts(0, 10) + "    (a, f(b));\n" + facts(10, 4 * n) + tail},
        {"a truth out of range in the last fact", "s {\n" + facts(0, 4 * n) + "    (z) := 2;\n" + tail},
        {"a string over two lines", "s {\n" + facts(0, 2 * n) + "    (\"a\nb\");\n" + facts(2 * n, 2 * n) + tail},
        {"a failure after the block", "s {\n" + facts(0, 4 * n) + "}\nq {\n  (b) x;\n}\n"},
        {"no end", "s {\n" + facts(0, 4 * n)},
        {"two large blocks", "s {\n" + facts(0, 2 * n) + "}\nu {\n" + facts(2 * n, 3 * n) + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        direct->setDirectReading(true);
        rules->setDirectReading(false);
        std::string path = folder / "kb.txt";
        std::string read = Describe(direct, path, c.text);
        EXPECT_TRUE(read == Describe(rules, path, c.text)) << read.substr(0, 2000);
    }
}

// ---------------------------------------------------------------------------------------------
// Nesting

std::string Nested(uint32_t depth, const char* open, const char* inner, const char* close) {
    std::string text;
    for (uint32_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (uint32_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST_F(ReaderTest, NestingIsBoundedByTheDepthOfTerms) {
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {Nested(kDUVTermMaxDepth - 1, "[", "a", "]"), true},  // the symbol is one level more
        {Nested(kDUVTermMaxDepth, "[", "a", "]"), false},
        {Nested(kDUVTermMaxDepth - 1, "{a = ", "1", "}"), true},
        {Nested(kDUVTermMaxDepth, "{a = ", "1", "}"), false},
        {Nested(kDUVTermMaxDepth - 1, "\\", "x", ""), true},
        {Nested(kDUVTermMaxDepth, "\\", "x", ""), false},
        {Nested(100000, "[", "", "]"), false},
        {Nested(100000, "f(", "", ")"), false},
        {Nested(100000, "\\", "x", ""), false},
    };
    for (const Case& c : cases) {
        DUVBTerm* read = term(c.text);
        EXPECT_EQ(read != nullptr, c.reads) << c.text.substr(0, 12) << "... " << c.text.size();
        if (read) {
            EXPECT_EQ(read->depth(), kDUVTermMaxDepth);
        }
        // A question has one rule at its root, so the depth is what it fails on.
        std::string error;
        DUVCPredicates* goals = question("p(" + c.text + ")", &error);
        if (c.reads) continue;
        EXPECT_EQ(goals, nullptr);
        EXPECT_EQ(error.rfind("syntax error (13)", 0), 0u) << error;
    }
    EXPECT_EQ(blocks("deep {\n    (" + Nested(100000, "[", "", "]") + ");\n}\n").rfind("error: syntax error (13)", 0),
              0u);
}

TEST_F(ReaderTest, BrokenNestingFailsWithoutBacktrackingForever) {
    // Both list rules begin with "[" and the elements, so a nested list that fails inside would be
    // parsed again by each at every level: 2^60 times here without the reader's row budget.
    for (const char* close : {")", "]", ";", "}", "|"}) {
        std::string text = Nested(60, "[", "", "") + close;
        EXPECT_EQ(term(text), nullptr) << text;
        question("p(" + text);  // may read as p alone: its arguments are optional
        EXPECT_EQ(blocks("b {(" + text + ");}").rfind("error: ", 0), 0u) << text;
    }
}

void* ReadDeeply(void* argument) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    std::string text = Nested(100000, "[", "a", "]");
    DUVCReader* reader = DUVCReader::reader();
    BUXCString* error = nullptr;
    DUVBTerm* term = reader->readTermFromString_error(Str(text), &error);
    *static_cast<bool*>(argument) = term == nullptr && error != nullptr;
    pool->release();
    return nullptr;
}

TEST_F(ReaderTest, DeepTextFailsCleanlyOnASmallStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    bool refused = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, ReadDeeply, &refused), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(refused);
}

}  // namespace
