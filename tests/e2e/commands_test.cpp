// Console commands through the real program: what each command line prints, its refusals, and
// what the commands that change the elementals leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

namespace {

const char kLikes[] = "likes {\n    (ann, tea);\n    (bob, ale) := 0.5;\n}\n";

// Printed lines with times and GUIDs masked: "in Ts", "(T)", "<guid>".
std::string masked(const std::string& text) {
    static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(maskTimes(text), guid, "<guid>");
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The row of the command of that name in the program's command table.
const QORTCommandRow& rowOf(const std::string& name) {
    for (const QORTCommandRow& row : QORFCommandTable())
        if (row.isCommand() && name == row.name) return row;
    ADD_FAILURE() << "no command " << name;
    static const QORTCommandRow none = {"", "", nullptr, nullptr, 0, 0, nullptr, nullptr};
    return none;
}

// The line that shows a command's form after a refusal.
std::string usage(const std::string& name) { return std::string("usage: ") + rowOf(name).usage; }

// A command line and the lines it prints, in order. A line ending in "*" matches any line that
// starts with the text before it; one starting with "~" is a regular expression.
struct Case {
    const char* command;
    std::vector<std::string> lines;
};

bool matches(const std::string& line, const std::string& expected) {
    if (!expected.empty() && expected[0] == '~') return std::regex_match(line, std::regex(expected.substr(1)));
    if (!expected.empty() && expected.back() == '*') return line.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
    return line == expected;
}

// Starts the program with the knowledge file and waits until it is loaded.
void startLoaded(Quor& quor) {
    ASSERT_TRUE(quor.ready()) << quor.output();
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
}

// Types each command after the previous one's lines have all been printed, then checks that the
// session printed exactly those lines, in that order, after what it had printed before.
void runCases(Quor& quor, const std::vector<Case>& cases) {
    std::string text = quor.output();
    size_t baseline = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(text.rfind('\n') + 1), '\n'));
    size_t expected = baseline;
    for (const Case& c : cases) {
        quor.type(c.command);
        // The line is echoed as the prompt shows it, then come its own lines.
        expected += 1 + c.lines.size();
        ASSERT_TRUE(quor.waitForLines("", expected)) << c.command << "\n" << quor.output();
    }
    std::vector<std::string> lines = splitLines(masked(quor.output()));
    size_t at = baseline;
    for (const Case& c : cases) {
        ASSERT_LT(at, lines.size()) << c.command;
        EXPECT_EQ(lines[at], masked(std::string("?- ") + c.command));
        at++;
        for (const std::string& line : c.lines) {
            ASSERT_LT(at, lines.size()) << c.command;
            EXPECT_TRUE(matches(lines[at], line)) << c.command << ": got \"" << lines[at] << "\", expected \"" << line
                                                  << "\"";
            at++;
        }
    }
}

// Peeks until the command prints the number of values (each peek is followed by a statistics
// line, which marks the end of its answer); false when it never does.
bool awaitValues(Quor& quor, const std::string& peek, size_t values) {
    for (int round = 0; round < 200; round++) {
        size_t before = quor.lines().size();
        size_t stats = linesStartingWith(quor.output(), "stats : ").size();
        quor.type(peek);
        quor.type("/stats");
        if (!quor.waitForLines("stats : ", stats + 1)) return false;
        std::vector<std::string> lines = quor.lines();
        size_t found = 0;
        for (size_t i = before; i < lines.size(); i++) found += lines[i].rfind("peek : ", 0) == 0;
        if (found == values) return true;
    }
    return false;
}

// Ends the session: a script's status is 1 when a line of it was refused or failed.
void bye(Quor& quor, int status = 0) {
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), status);
}

}  // namespace

TEST(Commands, EachCommandLinePrintsItsLinesOrItsRefusal) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    startLoaded(quor);
    std::vector<Case> cases = {
        // The dispatcher: names of any case, other terms refused.
        {"/frobnicate", {"sorry, unknown command: 'frobnicate'"}},
        {"/frobnicate(1, 2)", {"sorry, unknown command: 'frobnicate'"}},
        {"/42", {"sorry, dunno what to do with that"}},
        {"/\"stats\"", {"sorry, dunno what to do with that"}},
        {"/:x", {"sorry, dunno what to do with that"}},
        // A known command is never unknown: given arguments it does not take, or none where it
        // needs some, it says why and shows its form.
        {"/create", {"sorry, /create needs arguments", usage("create")}},
        {"/load", {"sorry, /load needs arguments", usage("load")}},
        {"/save", {"sorry, /save needs arguments", usage("save")}},
        {"/cpus(3)", {"sorry, /cpus takes no arguments", usage("cpus")}},
        {"/bye(now)", {"sorry, /bye takes no arguments", usage("bye")}},
        {"/mem(1)", {"sorry, /mem takes no arguments", usage("mem")}},
        {"/list(foo)", {"sorry, /list takes no argument but all", usage("list")}},
        {"/list()", {"sorry, /list takes no argument but all", usage("list")}},
        {"/load()", {"sorry, /load needs at least 1 argument", usage("load")}},
        {"/load(3, \"missing.txt\")",
         {"load: term 0 isn't a string.", usage("load"), "load : loading missing.txt ...", "load : failed to load *",
          "load : loading completed in Ts"}},
        {"/create(foo, bar, {}, many)", {"create : sorry, expecting a number as 4th argument", usage("create")}},
        {"/create(a, b, {}, 2, 3)", {"sorry, /create takes 1 to 4 arguments", usage("create")}},
        {"/kindle(\"a\", \"b\")", {"sorry, /kindle takes 1 argument", usage("kindle")}},
        {"/delete(nobody)", {"delete : sorry, no elemental is nobody"}},
        {"/history.len(0)", {"sorry, expecting a number of at least 1", usage("history.len")}},
        {"/history.len(-5)", {"sorry, expecting a number of at least 1", usage("history.len")}},
        // Text after a command: nothing of the line runs.
        {"/load(\"likes.txt\"), /load(\"likes.txt\")", {"sorry, mistmatched token near character 18", usage("load")}},
        {"/save(\"s1.txt\"); /save(\"s2.txt\")", {"sorry, mistmatched token near character 15", usage("save")}},
        {"/create(\u00f1ame)", {"sorry, mistmatched token near character 14", usage("create")}},
        {"/CPUS", {"host has *"}},
        {"/Mem", {"mem : peak: *"}},
        // Term counts checked before anything runs.
        {"/peek(x)", {"sorry, two arguments expected", usage("peek")}},
        {"/poke(x, y)", {"sorry, three arguments expected", usage("poke")}},
        {"/poke(x, y, z, w)", {"sorry, three arguments expected", usage("poke")}},
        {"/tells(x)", {"sorry, two arguments expected", usage("tells")}},
        {"/knows(a, b)", {"sorry, single argument expected", usage("knows")}},
        {"/history.len(1, 2)", {"sorry, single argument expected", usage("history.len")}},
        {"/spy(append)", {"sorry, expecting two arguments", usage("spy")}},
        {"/import.txt(\"a\")", {"sorry, expecting at least 2 terms", usage("import.txt")}},
        {"/import.json(\"a\")", {"sorry, expecting at least 2 terms", usage("import.json")}},
        {"/import.csv(\"a\", b)", {"sorry, expecting at least 3 terms", usage("import.csv")}},
        {"/export.csv(a, b, c)", {"sorry, expecting at least 4 terms", usage("export.csv")}},
        {"/export.json(a)", {"sorry, expecting at least 2 terms", usage("export.json")}},
        // Main-thread commands.
        {"/knows(questioner)", {"yes"}},
        {"/KNOWS(spy)", {"yes"}},
        {"/knows(nobody)", {"no"}},
        {"/knows(\"not a guid\")", {"no"}},
        {"/knows(3)", {"sorry, expecting a symbol, a string or a guid as argument", usage("knows")}},
        {"/history.len(x)", {"sorry, expecting number as argument", usage("history.len")}},
        {"/spy(1, 2)", {"sorry, expecting at least 2 symbols", usage("spy")}},
        {"/spy(watch, news)", {"sorry, expecting 'append' or 'remove' as first argument", usage("spy")}},
        {"/spy(append, news, 3)", {"sorry, expecting only symbols", usage("spy")}},
        {"/spy(append, news)", {"spy : observing news"}},
        {"/spy(APPEND, news, weather)", {"spy : observing weather"}},
        {"/spy(remove, news, weather)", {"spy : ignoring news", "spy : ignoring weather"}},
        // Routines' own refusals.
        {"/create(3)", {"create : sorry, expecting a symbol as first argument", usage("create")}},
        {"/create(foo, 3)", {"create : sorry, expecting a symbol or a frame as 2nd argument", usage("create")}},
        {"/create(foo, 3, {a = 1})",
         {"create : sorry, expecting a symbol or a frame as 2nd argument", usage("create")}},
        {"/create(foo, bar, 7)", {"create : sorry, out of memory", usage("create")}},
        // A count has a range, named when it is left (a negative one never wraps to a huge count).
        {"/create(many, DUVCLettered, {}, 1000000)",
         {"create : sorry, the count 1000000 is not a whole number from 1 to 4096", usage("create")}},
        {"/create(many, DUVCLettered, {}, 4097)",
         {"create : sorry, the count 4097 is not a whole number from 1 to 4096", usage("create")}},
        {"/create(many, DUVCLettered, {}, 0)",
         {"create : sorry, the count 0 is not a whole number from 1 to 4096", usage("create")}},
        {"/create(many, DUVCLettered, {}, -2)",
         {"create : sorry, the count -2 is not a whole number from 1 to 4096", usage("create")}},
        {"/create(many, DUVCLettered, {}, 2.5)",
         {"create : sorry, the count 2.5 is not a whole number from 1 to 4096", usage("create")}},
        {"/create(once, DUVCLettered, {}, 1)", {"create : okay."}},
        {"/create(most, DUVCLettered, {}, 4096)", {"create : okay."}},
        {"/delete([a])", {"delete: sorry, expecting a symbol or a string as argument", usage("delete")}},
        {"/kindle(folder)", {"kindle : sorry, expecting a string as first argument", usage("kindle")}},
        {"/freeze(3)", {"freeze : sorry, expecting a string as first argument", usage("freeze")}},
        // A save names what is wrong with its targets before anything is written.
        {"/save(\"ok2.txt\", 1)",
         {"save : sorry, 1 is not a target (a label, a GUID string or a list of them)", usage("save")}},
        {"/save(\"ok2.txt\", [likes, f(x)])",
         {"save : sorry, f(x) is not a target (a label, a GUID string or a list of them)", usage("save")}},
        {"/save(\"ok2.txt\", \"not a guid\")", {"save : sorry, \"not a guid\" is not a GUID", usage("save")}},
        {"/save(\"ok2.txt\", [], [])",
         {"save : sorry, the targets are empty lists: nothing to write", usage("save")}},
        {"/save(\"ok2.txt\", likes, \"00000000-0000-0000-0000-000000000001\")",
         {"save : sorry, no elemental is <guid>", "save : failed."}},
        {"/peek(likes, 3)", {"peek : sorry, malformed call", usage("peek")}},
        {"/peek(3, label)", {"peek : sorry, malformed call", usage("peek")}},
        {"/peek(\"no guid\", label)", {"peek : sorry, unknown target"}},
        {"/peek(\"00000000-0000-0000-0000-000000000001\", label)", {"peek : sorry, unknown target"}},
        {"/peek(nobody, label)", {"peek : sorry, unknown targets"}},
        {"/poke(likes, 3, 1)", {"poke : sorry, malformed call", usage("poke")}},
        {"/poke(\"no guid\", colour, 1)", {"poke : sorry, unknown target"}},
        {"/poke(nobody, colour, 1)", {"poke : sorry, unknown targets"}},
        {"/tells(3, go)", {"tells : sorry, expecting a symbol, string or a guid as first argument", usage("tells")}},
        {"/tells(likes, 3)", {"tells : sorry, the second argument must be a symbol or a functor", usage("tells")}},
        {"/tells(\"no guid\", go)", {"tells : sorry, unknown target"}},
        {"/tells(nobody, go)", {"tells : sorry, unknown target"}},
        // An elemental says which command it does not take.
        {"/tells(likes, bogus)", {"likes : sorry, unknown command 'bogus'"}},
        {"/import.json(3, data)", {"import.json : sorry, expecting a string and a symbol", usage("import.json")}},
        {"/import.csv(\"a\", data, \",\", 3)",
         {"import.csv : sorry, expecting a string, symbol and list", usage("import.csv")}},
        {"/import.csv(\"a\", data, \",\", [1, x])", {"import.csv : list of columns can only contains numbers"}},
        {"/import.txt(\"a\", \"data\")",
         {"import.txt : sorry, expecting a string, symbol and list", usage("import.txt")}},
        // A loop of batches of 0 lines is refused.
        {"/import.txt(\"a\", data, 0, 0, [loop])", {"import.txt : sorry, expecting a string, symbol and list"}},
        // A missing file imports nothing and says so.
        {"/import.csv(\"missing.csv\", data, \",\", [])",
         {"import.csv : sorry, failed to read missing.csv -> No such file or directory"}},
        {"/import.txt(\"missing.txt\", data)",
         {"import.txt : sorry, failed to read missing.txt -> No such file or directory"}},
        {"/import.json(\"missing.json\", data)",
         {"import.json : sorry, failed to read missing.json -> No such file or directory"}},
        // The exports are handed to the exporter, which checks the terms itself.
        {"/export.json(a, b)", {"export.json : sorry, *", usage("export.json")}},
        {"/stats", {R"(~stats : e:\d+ k:\d+ s:2 p:0 u:\d+\.\d\d t:\d+ q:\d+ r:\d+ z:\d+)"}},
    };
    runCases(quor, cases);
    bye(quor, 1);
    // The lines refused for their trailing text ran nothing, and a refused save wrote nothing.
    EXPECT_FALSE(folder.exists("s1.txt"));
    EXPECT_FALSE(folder.exists("s2.txt"));
    EXPECT_FALSE(folder.exists("ok2.txt"));
}

namespace {

// A line with a term count the command does not take: one term more than it takes, or one fewer
// than it needs (none at all, "()", for a command that needs one); nothing when every count will do.
std::string wrongCountLine(const QORTCommandRow& row) {
    std::string line = std::string("/") + row.name;
    if (!row.functor) return line + "(1)";
    if (row.maxTerms == kQORCommandAnyCount && row.minTerms == 0) return "";
    uint32_t count = row.maxTerms == kQORCommandAnyCount ? row.minTerms - 1 : row.maxTerms + 1;
    line += "(";
    for (uint32_t i = 0; i < count; i++) line += i ? ", 1" : "1";
    return line + ")";
}

}  // namespace

TEST(Commands, EveryCommandShowsItsFormForAWrongCountAWrongKindAndTrailingText) {
    // A line with a term of the wrong kind, for each command that takes arguments.
    const std::map<std::string, std::string> wrongKinds = {
        {"list", "/list(3)"},
        {"history.len", "/history.len(x)"},
        {"knows", "/knows(3)"},
        {"spy", "/spy(1, 2)"},
        {"create", "/create(3)"},
        {"delete", "/delete([a])"},
        {"peek", "/peek(3, y)"},
        {"poke", "/poke(3, y, z)"},
        {"tells", "/tells(3, go)"},
        {"kindle", "/kindle(3)"},
        {"freeze", "/freeze(3)"},
        {"load", "/load(3)"},
        {"unload", "/unload(3)"},
        {"reload", "/reload(3)"},
        {"save", "/save(3)"},
        {"import.txt", "/import.txt(3, data)"},
        {"import.json", "/import.json(3, data)"},
        {"import.csv", "/import.csv(\"a\", data, \",\", 3)"},
        {"export.csv", "/export.csv(\"a\", 3, \",\", [])"},
        {"export.json", "/export.json(3, likes(:a))"},
    };
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    int commands = 0;
    for (const QORTCommandRow& row : QORFCommandTable()) {
        if (!row.isCommand()) continue;
        commands++;
        std::vector<std::string> lines = {std::string("/") + row.name + " junk"};
        if (!wrongCountLine(row).empty()) lines.push_back(wrongCountLine(row));
        auto wrongKind = wrongKinds.find(row.name);
        if (row.functor) {
            ASSERT_NE(wrongKind, wrongKinds.end()) << "no line of the wrong kind for /" << row.name;
            lines.push_back(wrongKind->second);
        } else {
            EXPECT_EQ(wrongKind, wrongKinds.end()) << "/" << row.name << " takes no arguments";
        }
        int shown = 0;
        for (const std::string& line : lines) {
            quor.type(line);
            ASSERT_TRUE(quor.waitFor(usage(row.name) + "\n", ++shown)) << line << "\n" << quor.output();
        }
    }
    EXPECT_GT(commands, 0);
    bye(quor, 1);
    // Each form follows the reason of its refusal.
    std::vector<std::string> lines = quor.lines();
    for (size_t i = 1; i < lines.size(); i++) {
        if (lines[i].rfind("usage: ", 0) != 0) continue;
        const std::string& reason = lines[i - 1];
        EXPECT_TRUE(reason.find("sorry") != std::string::npos || reason.find("isn't a string") != std::string::npos)
            << reason << "\n" << lines[i];
    }
}

// "/?" lists every row of the command table, in its order: a command added to the table is
// listed without another edit.
TEST(Commands, HelpListsTheRowsOfTheCommandTableInItsOrder) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    quor.type("/?");
    ASSERT_TRUE(quor.waitFor("shows its form\n")) << quor.output();
    bye(quor);
    std::string text = quor.output();
    size_t at = text.find("supported commands:\n");
    ASSERT_NE(at, std::string::npos) << text;
    std::string expected = "supported commands:\n";
    for (const QORTCommandRow& row : QORFCommandTable()) expected += std::string("\t/") + row.name + "\n";
    expected += "a command typed without the arguments it needs shows its form\n";
    EXPECT_EQ(text.substr(at, expected.size()), expected);
}

TEST(Commands, CreateListPeekPokeDelete) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    startLoaded(quor);
    runCases(quor, {
        {"/create(foo)", {"create : okay."}},
        {"/list", {"list : <guid> DUVCLettered\tfoo", "list : <guid> DUVCLettered\tlikes",
                   "list : 2 elementals listed in Ts"}},
        {"/poke(foo, colour, red)", {}},
        {"/peek(foo, colour)", {"peek : colour = red"}},
        {"/peek(foo, shade)", {"peek: sorry, no value"}},
        // n copies, each with its own frame holding the class.
        {"/create(many, DUVCLettered, {colour = blue}, 3)", {"create : okay."}},
    });
    // "okay" comes once the new elementals have joined their label's channel (on their own
    // workers); the wait stays as a bound on the peek's answers.
    ASSERT_TRUE(awaitValues(quor, "/peek(many, colour)", 3)) << quor.output();
    runCases(quor, {
        {"/peek(many, colour)", {"peek : colour = blue", "peek : colour = blue", "peek : colour = blue"}},
        {"/peek(many, class)", {"peek : class = DUVCLettered", "peek : class = DUVCLettered",
                                "peek : class = DUVCLettered"}},
        {"/delete(foo, many)", {"delete : completed in Ts"}},
        // One elemental left: its line and no summary.
        {"/list", {"list : <guid> DUVCLettered\tlikes"}},
        {"/wipe", {"wipe : completed in Ts"}},
        {"/list", {}},
        {"/stats", {R"(~stats : e:\d+ k:\d+ s:0 p:0 u:.*)"}},
    });
    // Every elemental, the console's own too (they are never wiped).
    size_t summaries = linesStartingWith(quor.output(), "list : ").size();
    quor.type("/list(all)");
    ASSERT_TRUE(quor.waitForLines("list : ", summaries + 3)) << quor.output();
    ASSERT_TRUE(quor.waitFor(" elementals listed in ", 2)) << quor.output();
    std::string text = masked(quor.output());
    for (const char* line : {"list : <guid> QORCQuestioner\tquestioner (questioner)\n",
                             "list : <guid> QORCObserver\tspy (spy)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    bye(quor, 1);
}

// "create : okay." means the new elemental answers to its label: a command typed at once finds
// it, even while the one worker that will hold it is busy with a long question.
TEST(Commands, CreatedElementalIsThereWhenCreateSaysOkay) {
    Scratch folder;
    folder.write("quor.json", R"({"runtime": {"scheduler": {"threads": 1}}})");
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    // A hundred thousand answers tested in place keep the worker busy for a while.
    quor.type("rng.uint(0, 99999, :n), gt(:n, 5000000)");
    quor.type("/create(w, DUVCLettered, {colour = blue}, 1)");
    ASSERT_TRUE(quor.waitFor("create : okay.")) << quor.output();
    quor.type("/peek(w, colour)");
    ASSERT_TRUE(quor.waitFor("peek : ")) << quor.output();
    bye(quor);
    EXPECT_NE(quor.output().find("peek : colour = blue\n"), std::string::npos) << quor.output();
    EXPECT_EQ(quor.output().find("unknown target"), std::string::npos) << quor.output();
}

TEST(Commands, FreezeWipeKindleBringsTheKnowledgeBack) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    startLoaded(quor);
    std::vector<Case> cases = {
        {"/freeze(\"frozen\")", {"freeze : completed in Ts."}},
        {"/wipe", {"wipe : completed in Ts"}},
        {"/list", {}},
        {"/kindle(\"frozen\")", {"kindle : loading frozen ...", "kindle : completed in Ts."}},
        {"#likes(:who, tea)", {"-> ( ann ) := 1.00 (T) 1"}},
        {"/kindle(\"nothing here\")",
         {"kindle : loading nothing here ...", "kindle : sorry, cannot read nothing here -> No such file or directory",
          "kindle : failed."}},
    };
    runCases(quor, cases);
    bye(quor, 1);
}

TEST(Commands, ScanRunsUntilQuietAndRefusesASecondOne) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    quor.type("/scan");
    quor.type("/scan");
    ASSERT_TRUE(quor.waitFor("scan : completed.")) << quor.output();
    bye(quor, 1);
    std::string text = quor.output();
    EXPECT_NE(text.find("sorry, this command is already running.\n"), std::string::npos) << text;
    std::vector<std::string> lines = linesStartingWith(text, "scan : e:");
    // Three unchanged samples after the first at least.
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0].find("qps"), std::string::npos);
    for (size_t i = 1; i < lines.size(); i++) EXPECT_NE(lines[i].find(" (qps:"), std::string::npos) << lines[i];
    EXPECT_EQ(linesStartingWith(text, "scan : completed.").size(), 1u);
}

TEST(Commands, ByeStopsARunningScan) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    quor.type("/scan");
    ASSERT_TRUE(quor.waitFor("scan : e:")) << quor.output();
    bye(quor);
    EXPECT_NE(quor.output().find("bye!"), std::string::npos);
}

TEST(Commands, HistoryCommands) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    // Cleared, then a line that names no command stays out of it.
    quor.type("/cpus");
    quor.type("/history.cls");
    quor.type("/knows(spy)");
    quor.type("/nosuch");
    ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'nosuch'")) << quor.output();
    bye(quor, 1);
    EXPECT_EQ(folder.read("quor.hist"), "/knows(spy)\n");

    // The length keeps the newest lines.
    Quor again(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(again.ready()) << again.output();
    again.type("/history.len(2)");
    again.type("/knows(a)");
    again.type("/knows(b)");
    again.type("/knows(c)");
    ASSERT_TRUE(again.waitFor("no", 3)) << again.output();
    bye(again);
    EXPECT_EQ(folder.read("quor.hist"), "/knows(b)\n/knows(c)\n");
}

TEST(Commands, TellsReachesLabelsAliasesAndGuids) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    startLoaded(quor);
    runCases(quor, {
        // The exporter reacts to the command it is told by printing its result.
        {"/tells(exporter, export.json(\"label.json\", likes(:a, :b)))", {"export.json : wrote file label.json"}},
        // A randomizer takes no commands: reached by its label or its alias, it says so.
        {"/create(dice, QORCRandomizer, {alias = die})", {"create : okay."}},
        {"/tells(dice, roll)", {"dice : sorry, unknown command 'roll'"}},
        {"/tells(die, roll(2))", {"dice : sorry, unknown command 'roll'"}},
        {"/tells(dies, roll)", {"tells : sorry, unknown target"}},
    });
    quor.type("/list(all)");
    ASSERT_TRUE(quor.waitFor(" elementals listed in ")) << quor.output();
    std::smatch found;
    std::string text = quor.output();
    ASSERT_TRUE(std::regex_search(text, found, std::regex("list : (\\S+) DUVCExporter"))) << text;
    std::string byGuid = "/tells(\"" + found[1].str() + "\", export.json(\"guid.json\", likes(:a, :b)))";
    runCases(quor, {{byGuid.c_str(), {"export.json : wrote file guid.json"}}});
    bye(quor, 1);
    // Both answers, in whichever order they came.
    for (const char* file : {"label.json", "guid.json"}) {
        std::string json = folder.read(file);
        EXPECT_NE(json.find("[ \"ann\" , \"tea\" ]"), std::string::npos) << file << json;
        EXPECT_NE(json.find("[ \"bob\" , \"ale\" ]"), std::string::npos) << file << json;
    }
}

TEST(Commands, ExportsWriteTheAnswersOfTheirPattern) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    startLoaded(quor);
    runCases(quor, {
        {"/export.csv(\"likes.csv\", likes(:who, :what), \";\", [1, 0])", {"export.csv : wrote 2 lines in Ts."}},
        {"/export.csv(\"truth.csv\", likes(:who, :what), \",\", [], {truth = yes})", {"export.csv : wrote 2 lines in Ts."}},
        {"/export.json(\"likes.json\", likes(:who, :what))", {"export.json : wrote file likes.json"}},
    });
    bye(quor);
    // Replies may come in any order: compare the lines as sets.
    std::vector<std::string> rows = splitLines(folder.read("likes.csv"));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"ale;bob", "tea;ann"}));
    rows = splitLines(folder.read("truth.csv"));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"ann,tea,1.00", "bob,ale,0.50"}));
    std::string json = folder.read("likes.json");
    for (const char* row : {"[ \"ann\" , \"tea\" ]", "[ \"bob\" , \"ale\" ]", "\"likes\" : ["})
        EXPECT_NE(json.find(row), std::string::npos) << row << json;
}

TEST(Commands, PeekAndPokeOneElementalByItsGuid) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    runCases(quor, {{"/create(foo, {colour = blue})", {"create : okay."}},
                    {"/create(foo, {colour = blue})", {"create : okay."}}});
    // Both join the label's channel a moment after they are made.
    ASSERT_TRUE(awaitValues(quor, "/peek(foo, colour)", 2)) << quor.output();
    quor.type("/list");
    ASSERT_TRUE(quor.waitFor(" elementals listed in ")) << quor.output();
    std::smatch found;
    std::string text = quor.output();
    ASSERT_TRUE(std::regex_search(text, found, std::regex("list : (\\S+) DUVCLettered\tfoo"))) << text;
    const std::string guid = "\"" + found[1].str() + "\"";
    const std::string poke = "/poke(" + guid + ", colour, red)";
    const std::string peek = "/peek(" + guid + ", colour)";
    runCases(quor, {{poke.c_str(), {}}, {peek.c_str(), {"peek : colour = red"}}});
    // Only that one of the two took the value.
    size_t before = quor.lines().size();
    runCases(quor, {{"/peek(foo, colour)", {"peek : colour = *", "peek : colour = *"}}});
    std::vector<std::string> lines = quor.lines();
    // After the line's echo.
    std::vector<std::string> values(lines.begin() + static_cast<long>(before) + 1, lines.end());
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"peek : colour = blue", "peek : colour = red"}));
    bye(quor);
}
