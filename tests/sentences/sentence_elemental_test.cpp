// The sentence parser on a real substrate with the installed English dictionary: answers to real
// sentences of a few shapes (checked for their structure: dictionary updates change link labels),
// queries it does not answer, the dictionary's loading, and several parsers answering at once on
// several workers as each does alone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/sentence_parser.h"
#include "bux/console.h"
#include "holders/holders_support.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"

using namespace holders;

namespace {

const std::string kDataPath = QUOR_LINKGRAMMAR_DATA;

// The label and properties are joined into one manifesto text: "p1" and "{}" give "p1 {}".
QORCLGRProcessor* parser(const char* label, const std::string& properties) {
    return QORCLGRProcessor::processorWithManifesto(manifesto((std::string(label) + " " + properties).c_str()));
}

// Extra properties follow the data path after a comma, as in {datapath = "...", load.on.attach =
// yes}; with none, the comma is left out too.
std::string withData(const std::string& more = "") {
    return "{datapath = \"" + kDataPath + "\"" + (more.empty() ? "" : ", " + more) + "}";
}

// The goal label(S, :w, :l, :t, :c) with S written as a string.
std::string goalFor(const char* label, const std::string& sentence) {
    // The sentence goes in unescaped, so it must not contain a double quote, which would end the
    // string early.
    return std::string("#") + label + "(\"" + sentence + "\", :w, :l, :t, :c)";
}

// The one answer's statement, or nothing when there is not exactly one answer.
DUVCStatement* answerOf(const std::vector<DUVCReply*>& replies) {
    if (replies.size() != 1 || replies[0]->statements()->count() != 1) return nullptr;
    return static_cast<DUVCStatement*>(replies[0]->statements()->fetchAtIndex(0));
}

// Gives null for a missing answer or a term that is not a list, so callers can check the result
// once instead of at each step.
DUVCList* listAt(DUVCStatement* answer, uint64_t i) {
    DUVBTerm* term = answer ? answer->terms()->fetchAtIndex(i) : nullptr;
    return term ? term->asList() : nullptr;
}

// Anything that is not a number becomes UINT64_MAX, which fails the "less than count" checks of
// the callers, so they need no separate test of the term's type.
uint64_t numberOf(DUVBTerm* term) {
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    return number ? number->value()->uint() : UINT64_MAX;
}

// The structure every answer of a linked sentence has: walls at both ends, every link within the
// words, a tree from link 0 naming each link at most once and words within range, and
// constituents numbering the words 1, 2, ... in order.
struct Shape {
    // treeLinks counts the distinct links met in the tree and may be lower than links, because a
    // tree may leave some out.
    uint64_t words = 0, links = 0, treeLinks = 0, constituentWords = 0;
};

// A node is [link, left, right], where a side is a word number or another node. For [0, [1, 1, 2],
// 3] the walk puts links 0 and 1 in `seen` and checks words 1, 2 and 3 against the range. `isSide`
// is false for the root alone, which may not be a bare word. A failed ASSERT leaves just the
// current call; the callers above it go on.
void walkTree(DUVBTerm* term, uint64_t words, uint64_t links, std::set<uint64_t>& seen, bool isSide) {
    DUVCList* node = term ? term->asList() : nullptr;
    if (!node) {
        ASSERT_TRUE(isSide) << "the root is a link";
        EXPECT_LT(numberOf(term), words);
        return;
    }
    ASSERT_EQ(node->count(), 3u) << show(node);
    uint64_t link = numberOf(node->fetchAtIndex(0));
    EXPECT_LT(link, links);
    EXPECT_TRUE(seen.insert(link).second) << "link " << link << " twice";
    walkTree(node->fetchAtIndex(1), words, links, seen, true);
    walkTree(node->fetchAtIndex(2), words, links, seen, true);
}

// `next` is shared by the whole recursion, so the leaves must count up from left to right across
// nested constituents. In [S, [[NP, [1, 2]], [VP, [3]]]] it starts at 1, matches 1, 2 and 3, and
// ends at 4.
void walkConstituent(DUVBTerm* term, uint64_t& next) {
    DUVCList* node = term ? term->asList() : nullptr;
    if (!node) {
        EXPECT_EQ(numberOf(term), next);
        ++next;
        return;
    }
    ASSERT_EQ(node->count(), 2u) << show(node);
    EXPECT_TRUE(node->fetchAtIndex(0)->asSymbol()) << show(node);
    DUVCList* children = node->fetchAtIndex(1)->asList();
    ASSERT_TRUE(children) << show(node);
    for (uint64_t i = 0; i < children->count(); ++i) walkConstituent(children->fetchAtIndex(i), next);
}

// Uses EXPECT with explicit early returns because ASSERT needs a function returning void. When a
// part is missing, the Shape comes back with its counts still zero, so a caller that goes on to
// use the answer must check it itself.
Shape checkShape(DUVCStatement* answer, const std::string& sentence) {
    Shape shape;
    EXPECT_TRUE(answer) << sentence;
    if (!answer) return shape;
    EXPECT_EQ(answer->terms()->count(), 5u);
    DUVCString* s = answer->terms()->fetchAtIndex(0)->asString();
    EXPECT_TRUE(s && sentence == s->chars());
    DUVCList* words = listAt(answer, 1);
    DUVCList* links = listAt(answer, 2);
    DUVCList* tree = listAt(answer, 3);
    DUVCList* constituents = listAt(answer, 4);
    EXPECT_TRUE(words && links && tree && constituents) << show(answer);
    if (!words || !links || !tree || !constituents) return shape;
    shape.words = words->count();
    shape.links = links->count();
    EXPECT_GE(shape.words, 3u);
    EXPECT_EQ(show(words->head()), "[[], nil]");
    EXPECT_EQ(show(words->tail()), "[[], nil]");
    // Skips the walls at both ends, which were compared above. Writing i + 1 < words instead of i
    // < words - 1 avoids unsigned wrap-around when the list is empty.
    for (uint64_t i = 1; i + 1 < shape.words; ++i) {
        DUVCList* word = words->fetchAtIndex(i)->asList();
        EXPECT_TRUE(word && word->count() == 2 && word->head()->asList() && word->tail()->asString()) << show(word);
    }
    for (uint64_t i = 0; i < shape.links; ++i) {
        DUVCList* link = links->fetchAtIndex(i)->asList();
        EXPECT_TRUE(link && link->count() == 4) << show(link);
        if (!link || link->count() != 4) continue;
        EXPECT_TRUE(link->fetchAtIndex(0)->asSymbol() && link->fetchAtIndex(1)->asList()) << show(link);
        uint64_t left = numberOf(link->fetchAtIndex(2)), right = numberOf(link->fetchAtIndex(3));
        EXPECT_LT(left, right) << show(link);
        EXPECT_LT(right, shape.words) << show(link);
    }
    std::set<uint64_t> seen;
    walkTree(tree, shape.words, shape.links, seen, false);
    EXPECT_EQ(numberOf(tree->head()), 0u);
    shape.treeLinks = seen.size();
    uint64_t next = 1;
    walkConstituent(constituents, next);
    // The counter started at 1 and stands one past the last word, so a final 4 means three words.
    shape.constituentWords = next - 1;
    return shape;
}

// GoogleTest builds a new fixture for each test, so every test here starts with its own World and
// no parser attached.
class SentenceParserTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok());
        world.consume("parse");
    }
    // Attaches a parser of the label "parse" with the properties.
    QORCLGRProcessor* attach(const std::string& properties) {
        QORCLGRProcessor* p = parser("parse", properties);
        EXPECT_TRUE(p && world.attach(p));
        return p;
    }
    std::vector<DUVCReply*> ask(QORCLGRProcessor* p, const std::string& sentence) {
        return world.answers(p, goalFor("parse", sentence).c_str());
    }
    size_t pending(QORCLGRProcessor* p) {
        // Starts at a value the tests do not expect, so a lambda that did not run cannot pass for
        // an empty list. The list is read on the parser's worker, where it is in use.
        size_t count = 99;
        world.onWorker(p, [&] { count = p->pendingQueries()->count(); });
        return count;
    }
    World world;
};

}  // namespace

TEST_F(SentenceParserTest, ASimpleClauseGivesWordsLinksTreeAndConstituents) {
    QORCLGRProcessor* p = attach(withData("load.on.attach = yes"));
    DUVCStatement* answer = answerOf(ask(p, "the dog ran"));
    Shape shape = checkShape(answer, "the dog ran");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value(), 1.0f);
    EXPECT_EQ(show(listAt(answer, 1)), "[[[], nil], [[], \"the\"], [[n], \"dog\"], [[v, d], \"ran\"], [[], nil]]");
    EXPECT_EQ(show(listAt(answer, 4)), "[S, [[NP, [1, 2]], [VP, [3]]]]");
    // In this short clause the tree reaches all the links, which checkShape alone does not demand.
    EXPECT_EQ(shape.treeLinks, shape.links);
    EXPECT_EQ(pending(p), 0u);
}

TEST_F(SentenceParserTest, APrepositionalPhraseNestsInTheVerbPhrase) {
    QORCLGRProcessor* p = attach(withData());
    DUVCStatement* answer = answerOf(ask(p, "The cat sat on the mat."));
    Shape shape = checkShape(answer, "The cat sat on the mat.");
    ASSERT_TRUE(answer);
    // Six words and the full stop make 7, and the two walls make 9. The constituents leave out the
    // walls, hence 7 below.
    EXPECT_EQ(shape.words, 9u);
    EXPECT_EQ(shape.constituentWords, 7u);
    EXPECT_EQ(show(listAt(answer, 4)), "[S, [[NP, [1, 2]], [VP, [3, [PP, [4, [NP, [5, 6]]]]]], 7]]");
}

TEST_F(SentenceParserTest, AWordTheDictionaryGuessesLosesItsMarkerAndGainsZ) {
    QORCLGRProcessor* p = attach(withData());
    DUVCStatement* answer = answerOf(ask(p, "the blorft ran"));
    checkShape(answer, "the blorft ran");
    DUVCList* words = listAt(answer, 1);
    ASSERT_TRUE(words);
    // Index 2 because the left wall is word 0 and "the" is word 1.
    EXPECT_EQ(show(words->fetchAtIndex(2)), "[[n, z], \"blorft\"]");
}

// Such texts still get a reply, unlike goals of the wrong shape, which are dropped without one.
// The empty pending list shows that the queries were also let go.
TEST_F(SentenceParserTest, TextsWithoutALinkageGetFourEmptyLists) {
    QORCLGRProcessor* p = attach(withData());
    for (const char* text : {"", "   ", "blorp snark fweep", "."}) {
        EXPECT_EQ(shape(ask(p, text)), std::string("parse(\"") + text + "\", [], [], [], [])") << text;
    }
    EXPECT_EQ(pending(p), 0u);
}

TEST_F(SentenceParserTest, AVeryLongSentenceIsAnsweredWithEveryWordInPlace) {
    const std::string sentence =
        "The old man who lived in the small house near the river told the children a long story about the "
        "war, and they listened carefully until the sun went down behind the hills.";
    QORCLGRProcessor* p = attach(withData());
    Shape shape = checkShape(answerOf(ask(p, sentence)), sentence);
    // The sentence has 33 words, a comma and a full stop, which gives 35, and the two walls bring
    // it to 37. The number of links is only bounded from below, as it depends on the dictionary.
    EXPECT_EQ(shape.words, 37u);
    EXPECT_EQ(shape.constituentWords, 35u);
    EXPECT_GT(shape.links, 30u);
}

// The goals have too few terms, a number or a symbol in place of the sentence, and too many terms.
TEST_F(SentenceParserTest, QueriesOfAnotherShapeAreDiscardedUnanswered) {
    QORCLGRProcessor* p = attach(withData("load.on.attach = yes"));
    for (const char* goal : {"#parse(\"the dog ran\", :w, :l, :t)", "#parse(42, :w, :l, :t, :c)",
                             "#parse(dog, :w, :l, :t, :c)", "#parse(\"the dog ran\", :w, :l, :t, :c, :x)"}) {
        EXPECT_TRUE(world.answers(p, goal).empty()) << goal;
    }
    EXPECT_EQ(pending(p), 0u);
}

TEST_F(SentenceParserTest, WithoutADataPathNothingIsAnswered) {
    // In the second case the path is a bare symbol and not a quoted string, which counts as not
    // specified.
    for (const char* properties : {"{}", "{datapath = folder}"}) {
        testing::internal::CaptureStdout();
        QORCLGRProcessor* p = attach(properties);
        // The message comes from the worker during attach, so the parser must settle and the
        // console be flushed before the captured text is read.
        world.settle({p});
        BUXFConsoleFlush();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse - 'datapath' property not specified'\n");
        EXPECT_TRUE(ask(p, "the dog ran").empty());
        // Both start true so that the checks for false cannot pass unless the lambda has run.
        bool options = true, dictionary = true;
        world.onWorker(p, [&] { options = p->hasOptions(), dictionary = p->hasDictionary(); });
        EXPECT_FALSE(options);
        EXPECT_FALSE(dictionary);
        EXPECT_EQ(pending(p), 0u);
        world.detach(p);
    }
}

TEST_F(SentenceParserTest, TheDictionaryLoadsAtAttachOrAtTheFirstQueryAndGoesAtDetach) {
    struct Case {
        const char* more;
        bool atAttach;
    } cases[] = {{"load.on.attach = yes", true}, {"load.on.attach = no", false}, {"", false}};
    for (const Case& c : cases) {
        QORCLGRProcessor* p = attach(withData(c.more));
        // Starts as the opposite of what is expected, so the check fails if the worker did not set
        // it.
        bool loaded = !c.atAttach;
        world.onWorker(p, [&] { loaded = p->hasDictionary(); });
        EXPECT_EQ(loaded, c.atAttach) << c.more;
        EXPECT_EQ(ask(p, "the dog ran").size(), 1u);
        world.onWorker(p, [&] { loaded = p->hasDictionary(); });
        EXPECT_TRUE(loaded) << c.more;
        // Detaching waits for the detach hook; the elemental is on no worker afterwards.
        ASSERT_TRUE(world.detach(p));
        EXPECT_FALSE(p->hasDictionary()) << c.more;
        EXPECT_FALSE(p->hasOptions()) << c.more;
    }
}

TEST_F(SentenceParserTest, ADictionaryThatCannotBeMadeIsReportedAtEachQuery) {
    // The maker is shared by the whole program, so the previous one is kept and put back below,
    // both for the last query here and for later tests.
    QORTLGRDictionaryMaker previous = QORFLGRProcessorSetDictionaryMaker([](const char*) -> Dictionary { return nullptr; });
    testing::internal::CaptureStdout();
    QORCLGRProcessor* p = attach(withData("load.on.attach = yes"));
    EXPECT_TRUE(ask(p, "the dog ran").empty());
    EXPECT_TRUE(ask(p, "the cat ran").empty());
    BUXFConsoleFlush();
    // Three messages: one from loading at attach, and one from each of the two queries, since a
    // failed load is tried again.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parse - failed to create dictionary\nparse - failed to create dictionary\n"
              "parse - failed to create dictionary\n");
    QORFLGRProcessorSetDictionaryMaker(previous);
    EXPECT_EQ(pending(p), 0u);
    // Once the dictionary can be made, the next query loads it.
    EXPECT_EQ(ask(p, "the dog ran").size(), 1u);
}

TEST(SentenceParserConcurrencyTest, SeveralParsersAtOnceAnswerAsOneAlone) {
    const std::vector<std::string> sentences = {
        "the dog ran",
        "The cat sat on the mat.",
        "the blorft ran",
        "blorp snark fweep",
        "She gave the book to her brother yesterday.",
        "The children who were playing in the garden laughed loudly.",
    };
    const char* labels[] = {"p1", "p2", "p3"};
    World world;
    ASSERT_TRUE(world.ok());
    std::vector<QORCLGRProcessor*> parsers;
    for (const char* label : labels) {
        world.consume(label);
        QORCLGRProcessor* p = parser(label, withData("load.on.attach = yes"));
        ASSERT_TRUE(p && world.attach(p));
        parsers.push_back(p);
    }
    std::set<std::thread::id> threads;
    // Each parser reports the thread it runs on. Were they all on one worker, their answers could
    // not overlap and the comparison below would prove little.
    for (QORCLGRProcessor* p : parsers) world.onWorker(p, [&] { threads.insert(std::this_thread::get_id()); });
    EXPECT_GT(threads.size(), 1u) << "the parsers should live on more than one worker";

    // One at a time, on the first parser.
    std::vector<std::string> alone;
    for (const std::string& sentence : sentences) {
        std::string answer = shape(world.answers(parsers[0], goalFor("p1", sentence).c_str()));
        EXPECT_NE(answer, "") << sentence;
        // Drops the label, so "p1(...)" is kept as "(...)" and can be compared with the answers of
        // p2 and p3.
        alone.push_back(answer.substr(answer.find('(')));
    }
    // Every sentence to every parser, all sent before any is waited for.
    std::vector<std::vector<DUVCContext*>> contexts(parsers.size());
    // Two rounds of six sentences give each parser 12 contexts, 36 queries in all.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < parsers.size(); ++i) {
            for (const std::string& sentence : sentences) {
                contexts[i].push_back(world.ask(goalFor(labels[i], sentence).c_str()));
            }
        }
    }
    world.settle({parsers[0], parsers[1], parsers[2]});
    for (size_t i = 0; i < parsers.size(); ++i) {
        for (size_t k = 0; k < contexts[i].size(); ++k) {
            std::string answer = shape(world.probe()->repliesFor(contexts[i][k]));
            // Contexts were stored in sentence order, round after round, so the remainder finds
            // the sentence: context 7 is sentence 1 of the second round. The parser's own label is
            // put back in front of the expected text.
            EXPECT_EQ(answer, labels[i] + alone[k % sentences.size()]) << labels[i] << " " << sentences[k % sentences.size()];
        }
    }
}
