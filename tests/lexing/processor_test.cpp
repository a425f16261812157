#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bux/list.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "lexing/processor.h"

namespace {

enum : uint32_t { kOpen = 1, kClose = 2, kComma = 3, kWord = 4, kBlank = 5, kParen = 6, kUnparen = 7, kSemi = 8 };
enum : uint32_t {
    kItem = 10, kList = 11, kPlus = 12, kPair = 13, kStarThenPlus = 14, kNest = 15, kTwice = 16, kTwin = 17, kTwinItem = 18
};

const VAJTTokenRow kTokens[] = {
    {"[", nullptr, nullptr, 0, kOpen, 0, 1, 0},
    {"]", nullptr, nullptr, 0, kClose, 0, 1, 0},
    {",", nullptr, nullptr, 0, kComma, 2, 1, 0},
    {nullptr, "^[a-z]+$", nullptr, 0, kWord, 1, 1, 0},
    {nullptr, "^[ ]+$", nullptr, 0, kBlank, 0, 1, 0},
    {"(", nullptr, nullptr, 0, kParen, 0, 1, 0},
    {")", nullptr, nullptr, 0, kUnparen, 0, 1, 0},
    {";", nullptr, nullptr, 0, kSemi, 2, 1, 0},
};

const VAJTIdiomElement kItemRow[] = {{kVAJElementGenre, 1, 0}};  // genre 1: words
const VAJTIdiomElement kListRow[] = {
    {kVAJElementToken, kOpen, 0}, {kVAJElementIdiom, kItem, 3}, {kVAJElementToken, kClose, 0}};
const VAJTIdiomElement kPlusRow[] = {
    {kVAJElementToken, kParen, 0}, {kVAJElementIdiom, kItem, 2}, {kVAJElementToken, kUnparen, 0}};
const VAJTIdiomElement kPairSemi[] = {
    {kVAJElementIdiom, kItem, 0}, {kVAJElementToken, kComma, 0}, {kVAJElementIdiom, kItem, 0},
    {kVAJElementToken, kSemi, 0}};
const VAJTIdiomElement kPairPlain[] = {
    {kVAJElementIdiom, kItem, 0}, {kVAJElementToken, kComma, 0}, {kVAJElementIdiom, kItem, 0}};
const VAJTIdiomElement kStarPlus[] = {{kVAJElementIdiom, kItem, 3}, {kVAJElementToken, kComma, 2}};
const VAJTIdiomElement kNestInner[] = {
    {kVAJElementToken, kParen, 0}, {kVAJElementIdiom, kNest, 1}, {kVAJElementToken, kUnparen, 0}};
const VAJTIdiomElement kTwiceRow[] = {{kVAJElementIdiom, kItem, 0}, {kVAJElementIdiom, kItem, 0}};
// Two alternatives that share "[" and a nested item: a nested phrase that fails inside is parsed
// once by each at every level.
const VAJTIdiomElement kTwinSemi[] = {
    {kVAJElementToken, kOpen, 0}, {kVAJElementIdiom, kTwinItem, 0}, {kVAJElementToken, kSemi, 0}};
const VAJTIdiomElement kTwinClose[] = {
    {kVAJElementToken, kOpen, 0}, {kVAJElementIdiom, kTwinItem, 0}, {kVAJElementToken, kClose, 0}};
const VAJTIdiomElement kTwinNested[] = {{kVAJElementIdiom, kTwin, 0}};

const VAJTIdiomRow kRows[] = {
    {kItem, 7, kItemRow, 1},
    {kList, 0, kListRow, 3},
    {kPlus, 0, kPlusRow, 3},
    {kPair, 1, kPairSemi, 4},
    {kPair, 2, kPairPlain, 3},
    {kStarThenPlus, 0, kStarPlus, 2},
    {kNest, 0, kNestInner, 3},
    {kTwice, 0, kTwiceRow, 2},
    {kTwin, 1, kTwinSemi, 3},
    {kTwin, 2, kTwinClose, 3},
    {kTwinItem, 1, kItemRow, 1},
    {kTwinItem, 2, kTwinNested, 1},
};

// Records every value callback: the rule, the tag and the atoms it was given.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<VAJBAtom*> items;  // the idioms passed to pair rows, by identity
    uint32_t failRule = 0;
    uint32_t tokenTraces = 0;
};

std::string Describe(BUXCObjectList* atoms) {
    std::string s;
    for (uint64_t i = 0; i < atoms->count(); ++i) {
        VAJBAtom* atom = static_cast<VAJBAtom*>(atoms->atIndex(i));
        if (!s.empty()) s += ' ';
        s += (atom->isIdiom() ? "i" : "t") + std::to_string(atom->identifier());
    }
    return s;
}

uint32_t IdiomValue(uint32_t identifier, uint32_t tag, BUXCObjectList* atoms, void* context, BUXBObject** value) {
    Recorder* r = static_cast<Recorder*>(context);
    r->calls.push_back(std::to_string(identifier) + "/" + std::to_string(tag) + ": " + Describe(atoms));
    if (identifier == kPair)
        for (uint64_t i = 0; i < atoms->count(); ++i)
            if (static_cast<VAJBAtom*>(atoms->atIndex(i))->isIdiom())
                r->items.push_back(static_cast<VAJBAtom*>(atoms->atIndex(i)));
    if (identifier == r->failRule) return kBUXStatusMalformed;
    *value = BUXCString::stringWithChars("v");
    return kBUXStatusOK;
}

bool NoBlanks(VAJCToken* token, void*) { return token->identifier() != kBlank; }

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        VAJCTokenizer* t = VAJCTokenizer::alloc();
        tokenizer = BUXFAutorelease(t->initWithTokens_count(kTokens, sizeof(kTokens) / sizeof(kTokens[0])));
        VAJCProcessor* p = VAJCProcessor::alloc();
        processor = BUXFAutorelease(p->initWithIdioms_count(kRows, sizeof(kRows) / sizeof(kRows[0])));
        ASSERT_NE(tokenizer, nullptr);
        ASSERT_NE(processor, nullptr);
    }

    void Source(const char* text) {
        tokenizer->setSource_withMode(BUXCMemoryIO::memoryWithBytes_length(text, strlen(text)), 1);
        processor->setSource_withValueFunction_andTokenFilterFunction_context(tokenizer, nullptr, NoBlanks, nullptr);
        recorder = Recorder();
    }

    uint32_t Fetch(uint32_t rule, VAJTAtomFilterFunction filter = nullptr) {
        idiom = nullptr;
        return processor->fetchIdiom_forIdentifier_withAtomFilterFunction_andIdiomValueFunction_context(
            &idiom, rule, filter, IdiomValue, &recorder);
    }

    VAJCTokenizer* tokenizer = nullptr;
    VAJCProcessor* processor = nullptr;
    VAJCIdiom* idiom = nullptr;
    Recorder recorder;
};

TEST_F(ProcessorTest, RepetitionsAndOptionalElements) {
    struct Case {
        uint32_t rule;
        const char* text;
        uint32_t status;
        const char* lastCall;  // the value callback of the top row
    } cases[] = {
        {kList, "[]", kBUXStatusOK, "11/0: t1 t2"},
        {kList, "[ a b ]", kBUXStatusOK, "11/0: t1 i10 i10 t2"},
        {kPlus, "(a)", kBUXStatusOK, "12/0: t6 i10 t7"},
        {kPlus, "()", kBUXStatusWrongType, nullptr},             // one or more needs one
        {kStarThenPlus, "a b )", kBUXStatusWrongType, nullptr},  // even after the zero-or-more matched
        {kStarThenPlus, "a , ,", kBUXStatusOK, "14/0: i10 t3 t3"},
        {kList, "[a", kBUXStatusFull, nullptr},                  // the input ends where "]" is needed
        {kList, "", kBUXStatusFull, nullptr},
        {99, "[]", kBUXStatusNotFound, nullptr},
    };
    for (const Case& c : cases) {
        Source(c.text);
        EXPECT_EQ(Fetch(c.rule), c.status) << c.text;
        if (c.lastCall) {
            ASSERT_FALSE(recorder.calls.empty()) << c.text;
            EXPECT_EQ(recorder.calls.back(), c.lastCall) << c.text;
            ASSERT_NE(idiom, nullptr);
            EXPECT_EQ(idiom->identifier(), c.rule);
            EXPECT_STREQ(static_cast<BUXCString*>(idiom->value())->chars(), "v");
        } else {
            EXPECT_EQ(idiom, nullptr) << c.text;
        }
    }
}

uint32_t gTraces[3];

void CountTokenTraces(uint32_t kind, uint32_t, uint32_t) { ++gTraces[kind]; }

TEST_F(ProcessorTest, FailedAlternativesHandTheirAtomsOn) {
    // The first pair row fails at its last element; the second reads the same atoms again from the
    // pushed-back list and reuses the item idioms the first one built, tag and all.
    Source("a , b )");
    gTraces[0] = gTraces[1] = gTraces[2] = 0;
    processor->setTrace(CountTokenTraces);
    ASSERT_EQ(Fetch(kPair), kBUXStatusOK);
    processor->setTrace(nullptr);
    EXPECT_EQ(idiom->tag(), 2u);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"10/7: t4", "10/7: t4", "13/2: i10 t3 i10"}));
    ASSERT_EQ(recorder.items.size(), 2u);
    // Each word was matched once (genre traces), each item built once, the comma matched twice.
    EXPECT_EQ(gTraces[0], 2u);
    EXPECT_EQ(gTraces[1], 2u);
    EXPECT_EQ(gTraces[2], 3u);
    // What the row left behind (the ")") is the next atom.
    ASSERT_EQ(Fetch(kItem), kBUXStatusWrongType);
}

TEST_F(ProcessorTest, TopLevelReadsOneItemAfterAnother) {
    Source("a b");
    ASSERT_EQ(Fetch(kItem), kBUXStatusOK);
    ASSERT_EQ(Fetch(kItem), kBUXStatusOK);
    EXPECT_EQ(Fetch(kItem), kBUXStatusFull);
    EXPECT_EQ(recorder.calls.size(), 2u);
}

bool DropBrackets(VAJBAtom* atom, void*) { return atom->isIdiom(); }

TEST_F(ProcessorTest, AtomFilterNarrowsWhatTheValueFunctionSees) {
    Source("[a b]");
    ASSERT_EQ(Fetch(kList, DropBrackets), kBUXStatusOK);
    EXPECT_EQ(recorder.calls.back(), "11/0: i10 i10");
}

TEST_F(ProcessorTest, ValueFunctionFailures) {
    // The failing item ends the fetch at once with the callback's status: the second pair row is
    // not tried over input the first one already spent.
    Source("a , b ;");
    recorder.failRule = kItem;
    EXPECT_EQ(Fetch(kPair), kBUXStatusMalformed);
    EXPECT_EQ(idiom, nullptr);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"10/7: t4"}));
    Source("a");
    recorder.failRule = kItem;
    EXPECT_EQ(Fetch(kItem), kBUXStatusMalformed);
}

// A token value function that refuses the word "bad", with a status of its choice.
uint32_t gRefusal = 0;
uint32_t RefuseBad(uint32_t, char* text, void*, BUXBObject**) {
    return strcmp(text, "bad") == 0 ? gRefusal : kBUXStatusOK;
}

TEST_F(ProcessorTest, ATokenValueFailureIsNeverAMismatch) {
    // Whatever status the callback gives, even the ones that mean "no match" (20) or "end of the
    // input" (10), the fetch fails with it: an optional or repeated element does not swallow it.
    struct Case {
        uint32_t rule;
        const char* text;
    } cases[] = {
        {kList, "[bad]"},      // the only item of a zero-or-more
        {kList, "[a bad]"},    // a later one
        {kStarThenPlus, "bad ,"},
        {kPair, "a , bad"},    // the first alternative fails inside; the second is not tried
    };
    for (uint32_t refusal : {kBUXStatusWrongType, kBUXStatusFull, kBUXStatusMalformed}) {
        for (const Case& c : cases) {
            gRefusal = refusal;
            tokenizer->setSource_withMode(BUXCMemoryIO::memoryWithBytes_length(c.text, strlen(c.text)), 1);
            processor->setSource_withValueFunction_andTokenFilterFunction_context(tokenizer, RefuseBad, NoBlanks,
                                                                                  nullptr);
            recorder = Recorder();
            EXPECT_EQ(Fetch(c.rule), refusal) << c.text << " refused with " << refusal;
            EXPECT_EQ(idiom, nullptr) << c.text;
        }
    }
    // The same table reads such input when the callback accepts it.
    gRefusal = kBUXStatusOK;
    Source("[bad]");
    EXPECT_EQ(Fetch(kList), kBUXStatusOK);
}

TEST_F(ProcessorTest, NestingIsBounded) {
    processor->setDepthLimit(40);
    std::string shallow = std::string(10, '(') + std::string(10, ')');
    Source(shallow.c_str());
    EXPECT_EQ(Fetch(kNest), kBUXStatusOK);
    std::string deep = std::string(100000, '(') + std::string(100000, ')');
    Source(deep.c_str());
    EXPECT_EQ(Fetch(kNest), kBUXStatusTooDeep);
}

TEST_F(ProcessorTest, TheRowBudgetEndsExponentialBacktracking) {
    std::string nested = std::string(30, '[') + "a" + std::string(30, ']');
    std::string broken = std::string(40, '[') + ")";
    processor->setRowBudget(100, 8);
    Source(nested.c_str());
    EXPECT_EQ(Fetch(kTwin), kBUXStatusOK);  // text that reads stays well inside the budget
    Source(broken.c_str());
    EXPECT_EQ(Fetch(kTwin), kBUXStatusTooDeep);  // 2^40 rows without the budget
    // Without a budget the doubling is there to see on a shallow phrase.
    processor->setRowBudget(0, 0);
    gTraces[0] = gTraces[1] = gTraces[2] = 0;
    processor->setTrace(CountTokenTraces);
    Source("[[[[[[[[[[)");
    EXPECT_EQ(Fetch(kTwin), kBUXStatusWrongType);
    processor->setTrace(nullptr);
    EXPECT_GE(gTraces[1], 1000u);  // "[" matched over and over
}

TEST_F(ProcessorTest, SameRuleTwiceInARow) {
    Source("a b");
    ASSERT_EQ(Fetch(kTwice), kBUXStatusOK);
    EXPECT_EQ(recorder.calls.back(), "16/0: i10 i10");
}

}  // namespace
