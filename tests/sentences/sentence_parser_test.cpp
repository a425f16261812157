// The sentence parser: its text helpers (word and link subscripts, the link tree, the constituent
// text) on fixtures, and the elemental on a real substrate with the installed English dictionary.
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

// The word split as "text [subs]".
std::string splitWord(const char* word) {
    BUXCString* text = nullptr;
    BUXCString* subscript = nullptr;
    QORFLGRProcessorSplitSubscriptForWord(word, &text, &subscript);
    return std::string(text ? text->chars() : "<none>") + " " + show(DUVFLGRProcessorListifyWordSubs(subscript));
}

std::string splitLink(const char* label) {
    BUXCString* type = nullptr;
    BUXCString* rest = nullptr;
    QORFLGRProcessorSplitSubscriptForLink(label, &type, &rest);
    return std::string(type ? type->chars() : "<none>") + " " + show(DUVFLGRProcessorListifyLinkSubs(rest));
}

std::string tree(const std::vector<std::pair<size_t, size_t>>& links) {
    std::vector<size_t> lefts, rights;
    for (auto [l, r] : links) {
        lefts.push_back(l);
        rights.push_back(r);
    }
    std::unique_ptr<bool[]> visited(new bool[links.size()]());
    return show(DUVFLGRProcessorVisit(lefts.data(), rights.data(), visited.get(), links.size(), 0));
}

std::string constituents(const std::string& text) {
    size_t position = 0;
    uint64_t counter = 1;
    return show(QORFLGRProcessorParseConstituentString(text.data(), text.size(), &position, &counter));
}

}  // namespace

TEST(SentenceTextTest, WordsSplitIntoTextAndSubscripts) {
    struct Case {
        const char* word;
        const char* expected;
    } cases[] = {
        {"ran.v-d", "ran [v, d]"},
        {"LEFT-WALL", "LEFT-WALL []"},
        {"dog.n", "dog [n]"},
        {"xyzzy[?].n", "xyzzy [n, z]"},
        {"glorped[!].v-d", "glorped [v, d, z]"},
        {"Frobnicating[!]", "Frobnicating [z]"},
        // A number the dictionary guessed keeps its own "." and has no subscript.
        {"3.5[!]", "3.5 [z]"},
        // Punctuation is never cut into an empty word.
        {".", ". []"},
        {"...", "... []"},
        {"....y", "... [y]"},
        {"Mr..x", "Mr. [x]"},
        // A spelling correction keeps its marker: only guesses gain the subscript z.
        {"tizzy[~].n", "tizzy[~] [n]"},
        {"a.v--d", "a [v, d]"},
    };
    for (const Case& c : cases) EXPECT_EQ(splitWord(c.word), c.expected) << c.word;
}

TEST(SentenceTextTest, LinkLabelsSplitIntoTypeAndLetters) {
    struct Case {
        const char* label;
        const char* expected;
    } cases[] = {
        {"MVp", "MV [p]"}, {"Wd", "W [d]"},   {"Ss*b", "S [s, b]"}, {"Ds**c", "D [s, c]"},
        {"RW", "RW []"},   {"SJl2", "SJ [l]"}, {"", " []"},
    };
    for (const Case& c : cases) EXPECT_EQ(splitLink(c.label), c.expected) << c.label;
}

TEST(SentenceTextTest, TheLinkTreeWalksFromLinkZeroTakingEachLinkOnce) {
    struct Case {
        std::vector<std::pair<size_t, size_t>> links;
        const char* expected;
    } cases[] = {
        // "the dog ran": RW 0-4, WV 0-3, Wd 0-2, Ss 2-3, Ds 1-2.
        {{{0, 4}, {0, 3}, {0, 2}, {2, 3}, {1, 2}}, "[0, [1, [2, 0, [3, [4, 1, 2], 3]], 3], 4]"},
        {{{0, 1}}, "[0, 0, 1]"},
        // A link the walk never meets is left out.
        {{{0, 1}, {2, 3}}, "[0, 0, 1]"},
        // The left side's walk marks the links the right side would otherwise take again.
        {{{1, 2}, {1, 3}, {2, 3}}, "[0, [1, 1, [2, 2, 3]], 2]"},
    };
    for (const Case& c : cases) EXPECT_EQ(tree(c.links), c.expected) << c.expected;
}

TEST(SentenceTextTest, TheLinkTreeOfAChainTooDeepForATermIsNothing) {
    std::vector<std::pair<size_t, size_t>> chain;
    for (size_t i = 0; i < 400; ++i) chain.push_back({i + 1, i});
    EXPECT_EQ(tree(chain), "<none>");
}

TEST(SentenceTextTest, ConstituentTextsBecomeLabelledListsOfWordNumbers) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"(S (NP the dog.n) (VP ran.v-d))", "[S, [[NP, [1, 2]], [VP, [3]]]]"},
        {"(S (NP the cat.n) (VP sat.v-d (PP on (NP the mat.n))) .)",
         "[S, [[NP, [1, 2]], [VP, [3, [PP, [4, [NP, [5, 6]]]]]], 7]]"},
        {"(S a )", "[S, [1]]"},
        {"  (S\ta\n b)", "[S, [1, 2]]"},
        // The last word closing the text without ")" is dropped; open constituents still close.
        {"(S (NP the cat", "[S, [[NP, [1]]]]"},
        {"(S", "<none>"},
        {"", "<none>"},
        {"   ", "<none>"},
        {"word", "<none>"},
        {"word )", "1"},
        {")", "<none>"},
        {"(S (NP) b)", "[S, [[NP, []], 1]]"},
    };
    for (const Case& c : cases) EXPECT_EQ(constituents(c.text), c.expected) << c.text;
}

TEST(SentenceTextTest, ErrorsOfTheLibraryArePrintedOnOneLineAndOtherSeveritiesDropped) {
    struct Case {
        lg_error_severity severity;
        const char* text;
        const char* printed;
    } cases[] = {
        {lg_Error, "Could not open dictionary \"en/4.0.dict\"\n", "link-grammar : Could not open dictionary \"en/4.0.dict\"\n"},
        {lg_Error, "no newline", "link-grammar : no newline\n"},
        {lg_Warn, "Program locale could not be set\n", ""},
        {lg_Info, "Dictionary found\n", ""},
        {lg_Fatal, "fatal\n", ""},
    };
    for (const Case& c : cases) {
        lg_errinfo info{c.severity, "label", c.text};
        testing::internal::CaptureStdout();
        QORFLGRProcessorErrorCB(&info, nullptr);
        BUXFConsoleFlush();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.text;
    }
}
