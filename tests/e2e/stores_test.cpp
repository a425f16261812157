// Stores on files named in knowledge text: questions answered from a delimited text file and
// from a soup file, through the program.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

namespace {

// The answer lines after the first `seen`, without their numbers, sorted.
std::vector<std::string> newAnswers(const Quor& quor, size_t seen) {
    std::vector<std::string> lines = linesStartingWith(maskTimes(quor.output()), "-> ");
    std::vector<std::string> texts;
    for (size_t i = seen; i < lines.size(); ++i) texts.push_back(lines[i].substr(0, lines[i].rfind(' ')));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// A question and the answers it must print (sorted, times masked, without their numbers).
struct Step {
    const char* question;
    std::vector<std::string> expected;
};

// Asks each question once the answers of the one before have come, and compares them.
template <size_t N>
void askInTurn(Quor& quor, const Step (&steps)[N]) {
    size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.question);
        quor.type(step.question);
        ASSERT_TRUE(quor.waitForLines("-> ", seen + step.expected.size())) << quor.output();
        EXPECT_EQ(newAnswers(quor, seen), step.expected) << quor.output();
        seen += step.expected.size();
    }
}

// The maintenance commands are sent to the soup store "stock" with /tells; one the store does not
// take is named with those it does.
void tellStoreItsCommands(Quor& quor) {
    quor.type("/tells(stock, stats)");
    ASSERT_TRUE(quor.waitFor("stock - stats: ")) << quor.output();
    quor.type("/tells(stock, bogus)");
    const std::string refused = "stock : sorry, unknown command 'bogus' (optimize, stats, compact, validate or clear)";
    ASSERT_TRUE(quor.waitFor(refused + "\n")) << quor.output();
}

}  // namespace

TEST(Stores, QuestionsAreAnsweredFromADelimitedTextFileAndASoupFile) {
    for (bool offloaded : {false, true}) {
        SCOPED_TRACE(offloaded ? "offloaded" : "inline");
        Scratch folder;
        folder.write("menu.csv", "drink,price\r\ntea,2\r\nale,4\r\n");
        std::string flag = offloaded ? ", offloaded = yes" : "";
        std::string text = "menu {class = DUVCCSVStore, filepath = \"menu.csv\", delimiter = \",\", offset = 1, ";
        text += "columns = [symbol, number]" + flag + "}\n";
        text += "stock {class = DUVCSBFStore, filepath = \"stock.soup\", index = 0" + flag + "}\n";
        folder.write("stores.txt", text);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"stores.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();

        const Step steps[] = {
            {"#menu(:drink, :price)", {"-> ( ale , 4 ) := 1.00 (T)", "-> ( tea , 2 ) := 1.00 (T)"}},
            {"#menu(ale, :price)", {"-> ( 4 ) := 1.00 (T)"}},
            {"assert(stock, [tea, 3])", {"-> (  ) := 1.00 (T)"}},
            {"assert(stock, [ale, 0])", {"-> (  ) := 1.00 (T)"}},
            {"#stock(:drink, :count)", {"-> ( ale , 0 ) := 1.00 (T)", "-> ( tea , 3 ) := 1.00 (T)"}},
            {"#menu(:drink, :price), #stock(:drink, 3)", {"-> ( tea , 2 ) := 1.00 (T)"}},
        };
        askInTurn(quor, steps);
        tellStoreItsCommands(quor);
        if (HasFatalFailure()) return;
        quor.type("/bye");
        // The command the store refused makes the script's status 1.
        EXPECT_EQ(quor.finish(), 1);
        EXPECT_TRUE(folder.exists("stock.soup"));
    }
}

TEST(Stores, AnAcknowledgedAssertIsInTheSoupFileWhenTheProgramIsKilledRightAfter) {
    // Ten statements asserted one at a time (an offloaded assert, a plain one, and an import that
    // asserts), each acknowledged before the next; the program is killed at once after the last.
    // A statement lost is the last one, now and then: the plain asserts, which a goal runs, are
    // tried a few times over.
    struct Case {
        const char* name;
        const char* flag;
        bool imported;
        const char* assertion;
        int rounds;
    } cases[] = {
        {"inline store, assert", "", false, "&assert", 1},
        {"offloaded store, assert", ", offloaded = yes", false, "&assert", 1},
        {"inline store, plain assert", "", false, "assert", 3},
        {"offloaded store, plain assert", ", offloaded = yes", false, "assert", 4},
        {"offloaded store, import", ", offloaded = yes", true, "", 1},
    };
    std::vector<const Case*> runs;
    for (const Case& c : cases)
        for (int round = 0; round < c.rounds; round++) runs.push_back(&c);
    for (const Case* run : runs) {
        const Case& c = *run;
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("stock.txt", std::string("stock {class = DUVCSBFStore, filepath = \"stock.soup\"") + c.flag + "}\n");
        std::string lines;
        for (int i = 0; i < 10; i++) lines += "line " + std::to_string(i) + "\n";
        folder.write("lines.txt", lines);
        {
            Quor quor(Quor::Mode::Pipes, folder.path(), {"stock.txt"});
            ASSERT_TRUE(quor.ready()) << quor.output();
            ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
            // The store is attached (a statement asserted before that would go to a new holder).
            quor.type("/list");
            ASSERT_TRUE(quor.waitFor("DUVCSBFStore\tstock")) << quor.output();
            if (c.imported) {
                quor.type("/import.txt(\"lines.txt\", stock, 0, 1, [assert, loop])");
                ASSERT_TRUE(quor.waitFor("import.txt : 10 lines read in")) << quor.output();
            } else {
                for (int i = 0; i < 10; i++) {
                    quor.type(std::string(c.assertion) + "(stock, [item" + std::to_string(i) + ", " +
                              std::to_string(i) + "])");
                    ASSERT_TRUE(quor.waitForLines("-> ", static_cast<size_t>(i) + 1)) << quor.output();
                }
            }
            quor.signal(SIGKILL);
            EXPECT_EQ(quor.finish(), 128 + SIGKILL);
        }
        Quor quor(Quor::Mode::Pipes, folder.path(), {"stock.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        quor.type("/list");
        ASSERT_TRUE(quor.waitFor("DUVCSBFStore\tstock")) << quor.output();
        quor.type(c.imported ? "#stock(:n, :text)" : "#stock(:item, :n)");
        EXPECT_TRUE(quor.waitForLines("-> ", 10)) << quor.output();
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        EXPECT_EQ(linesStartingWith(quor.output(), "-> ").size(), 10u) << quor.output();
    }
}

// A soup answers what unification finds, as a fact holder does: a range or a real within the
// epsilon finds stored numbers of other hashes, and a pattern with a range removes them.
TEST(Stores, ASoupFindsNumbersByRangesAndRealsWithinTheEpsilon) {
    for (const char* index : {"", ", index = [1]"}) {
        SCOPED_TRACE(*index ? "indexed" : "not indexed");
        Scratch folder;
        folder.write("stores.txt", std::string("stock {class = DUVCSBFStore, filepath = \"stock.soup\"") + index +
                                       "}\nheld { (tea, 3); (ale, 0.1); (rum, 2); }\n");
        Quor quor(Quor::Mode::Pipes, folder.path(), {"stores.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();

        const Step steps[] = {
            {"assert(stock, [tea, 3])", {"-> (  ) := 1.00 (T)"}},
            {"assert(stock, [ale, 0.1])", {"-> (  ) := 1.00 (T)"}},
            {"assert(stock, [rum, 2])", {"-> (  ) := 1.00 (T)"}},
            // The fact holder beside it gives the answers the soup must give.
            {"#held(:d, <1|5>)", {"-> ( rum ) := 1.00 (T)", "-> ( tea ) := 1.00 (T)"}},
            {"#stock(:d, <1|5>)", {"-> ( rum ) := 1.00 (T)", "-> ( tea ) := 1.00 (T)"}},
            {"#held(:d, 0.10000001)", {"-> ( ale ) := 1.00 (T)"}},
            {"#stock(:d, 0.10000001)", {"-> ( ale ) := 1.00 (T)"}},
            {"#stock(:d, 3.0)", {"-> ( tea ) := 1.00 (T)"}},
            {"#stock(:d, 2u)", {"-> ( rum ) := 1.00 (T)"}},
            {"repeal(stock(:d, <1|5>))", {"-> ( :d ) := 1.00 (T)"}},
            {"#stock(:d, :n)", {"-> ( ale , 0.100000 ) := 1.00 (T)"}},
        };
        askInTurn(quor, steps);
        tellStoreItsCommands(quor);
        if (HasFatalFailure()) return;
        quor.type("/bye");
        // The command the store refused makes the script's status 1.
        EXPECT_EQ(quor.finish(), 1);
        EXPECT_TRUE(folder.exists("stock.soup"));
    }
}
