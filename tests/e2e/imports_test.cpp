// Import commands through the real program: files generated in the test, statements followed
// through the console observer ("spy"), the statistics and questions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

namespace {

constexpr int kBig = 100000;

void start(Quor& quor) { ASSERT_TRUE(quor.ready()) << quor.output(); }

// Ends the session: a script's status is 1 when a line of it was refused or failed.
void bye(Quor& quor, int status = 0) {
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), status);
}

// The observer's lines for the statements of a label (with their truth), without their time to
// live.
std::vector<std::string> observed(const Quor& quor, const std::string& label) {
    std::vector<std::string> statements;
    for (const std::string& line : linesStartingWith(quor.output(), "spy : S " + label + "("))
        statements.push_back(line.substr(8, line.rfind(" (") - 8));
    return statements;
}

// Asks for the statistics until the statement count reaches the number (bounded by the
// session's patience); true when it did.
bool statementsReach(Quor& quor, unsigned statements) {
    std::string wanted = " s:" + std::to_string(statements) + " ";
    size_t before = linesStartingWith(quor.output(), "stats : ").size();
    for (size_t round = 1; round <= 200; round++) {
        quor.type("/stats");
        if (!quor.waitForLines("stats : ", before + round)) return false;
        std::vector<std::string> lines = linesStartingWith(quor.output(), "stats : ");
        if (lines.back().find(wanted) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(Imports, TextFileOfAHundredThousandLinesIsAssertedWhole) {
    Scratch folder;
    std::string text;
    text.reserve(static_cast<size_t>(kBig) * 14);
    for (int i = 0; i < kBig; i++) {
        text += "line " + std::to_string(i) + (i % 1000 == 0 ? "\r\n\n" : "\n");
    }
    folder.write("big.txt", text);
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    start(quor);
    quor.type("/import.txt(\"big.txt\", line, 0, 0, [assert])");
    ASSERT_TRUE(quor.waitFor("import.txt : 100000 lines read in ")) << quor.output();
    // A progress line every thousand statements.
    std::vector<std::string> progress = linesStartingWith(quor.output(), "import.txt : ");
    ASSERT_EQ(progress.size(), 101u);
    for (size_t i = 0; i < 100; i++)
        EXPECT_EQ(progress[i], "import.txt : " + std::to_string((i + 1) * 1000) + " lines parsed ...");
    EXPECT_TRUE(statementsReach(quor, kBig)) << quor.output();
    // One holder keeps them all: the first batch spawned it, and every batch after went to it.
    // (The line after the list runs once the list is printed.)
    quor.type("/list");
    quor.type("/cpus");
    ASSERT_TRUE(quor.waitFor("host has ")) << quor.output();
    EXPECT_EQ(linesStartingWith(quor.output(), "list : ").size(), 1u) << quor.output();
    // Numbered from 0, in file order.
    quor.type("#line(0, :text)");
    ASSERT_TRUE(quor.waitFor("-> ( \"line 0\" ) := 1.00")) << quor.output();
    quor.type("#line(:n, \"line 99999\")");
    ASSERT_TRUE(quor.waitFor("-> ( 99999 ) := 1.00")) << quor.output();
    bye(quor);
}

TEST(Imports, DelimitedFileOfAHundredThousandLinesIsPublishedWhole) {
    Scratch folder;
    std::string text = "name;count;share\n";
    text.reserve(static_cast<size_t>(kBig) * 20);
    for (int i = 0; i < kBig; i++) text += "r" + std::to_string(i) + ";" + std::to_string(i) + ";0.5\n";
    folder.write("big.csv", text);
    folder.write("end.csv", "end\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    start(quor);
    quor.type("/spy(append, row)");
    ASSERT_TRUE(quor.waitFor("spy : observing row")) << quor.output();
    // The header skipped; the columns picked in another order.
    quor.type("/import.csv(\"big.csv\", row, \";\", [1, 0], 1)");
    ASSERT_TRUE(quor.waitFor("import.csv : 100000 lines read in ")) << quor.output();
    // A last import of one line: its statement reaches the observer after all the others.
    quor.type("/import.csv(\"end.csv\", row, \";\", [])");
    ASSERT_TRUE(quor.waitFor("spy : S row(\"end\")")) << quor.output().size();
    bye(quor);
    std::vector<std::string> statements = observed(quor, "row");
    ASSERT_EQ(statements.size(), static_cast<size_t>(kBig) + 1);
    statements.pop_back();
    std::set<std::string> distinct(statements.begin(), statements.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kBig));
    for (int i : {0, 1, 4242, kBig - 1})
        EXPECT_EQ(distinct.count("row(" + std::to_string(i) + ", \"r" + std::to_string(i) + "\") := 1.00"), 1u) << i;
    EXPECT_EQ(linesStartingWith(quor.output(), "import.csv : ").size(), 102u);
}

TEST(Imports, DelimitedFieldsColumnsSkipAndLimit) {
    Scratch folder;
    folder.write("fields.csv", "a,,3.5\nsay \"hi\",50%,-4\n");
    folder.write("columns.csv", "p,q\nx,y,z\n1,2,3\n");
    std::string numbers;
    for (int i = 0; i < 30; i++) numbers += std::to_string(i) + "\n";
    folder.write("numbers.csv", numbers);
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    start(quor);
    quor.type("/spy(append, f, c, n)");
    ASSERT_TRUE(quor.waitFor("spy : observing n")) << quor.output();
    quor.type("/import.csv(\"fields.csv\", f, \",\", [])");
    ASSERT_TRUE(quor.waitForLines("spy : S f(", 2)) << quor.output();
    // The line of two fields lacks column 2: rejected and not counted.
    quor.type("/import.csv(\"columns.csv\", c, \",\", [2, 0])");
    ASSERT_TRUE(quor.waitFor("import.csv : 2 lines read in ")) << quor.output();
    ASSERT_TRUE(quor.waitForLines("spy : S c(", 2)) << quor.output();
    quor.type("/import.csv(\"numbers.csv\", n, \",\", [], 1, 10)");
    ASSERT_TRUE(quor.waitFor("import.csv : 10 lines read in ")) << quor.output();
    ASSERT_TRUE(quor.waitForLines("spy : S n(", 10)) << quor.output();
    bye(quor);
    EXPECT_EQ(observed(quor, "f"), (std::vector<std::string>{"f(\"a\", \"\", 3.500000) := 1.00", "f(\"say 'hi'\", \"50#\", -4) := 1.00"}));
    EXPECT_EQ(observed(quor, "c"), (std::vector<std::string>{"c(\"z\", \"x\") := 1.00", "c(3, 1) := 1.00"}));
    std::vector<std::string> counted = observed(quor, "n");
    ASSERT_EQ(counted.size(), 10u);
    EXPECT_EQ(counted.front(), "n(1) := 1.00");
    EXPECT_EQ(counted.back(), "n(10) := 1.00");
    // A rejected first line is handled with nothing counted: the progress line shows 0.
    EXPECT_EQ(linesStartingWith(quor.output(), "import.csv : 0 lines parsed ...").size(), 1u) << quor.output();
}

// A JSON file becomes one frame; a file that holds no JSON object, or is missing, imports
// nothing and says why.
TEST(Imports, JsonFileBecomesOneFrameAndAnInvalidOrMissingOneNothing) {
    Scratch folder;
    folder.write("person.json", "{\"name\": \"ann\", \"age\": 42, \"tags\": [\"a\", \"b c\"]}");
    folder.write("broken.json", "{\"name\": ");
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    start(quor);
    quor.type("/spy(append, person)");
    ASSERT_TRUE(quor.waitFor("spy : observing person")) << quor.output();
    quor.type("/import.json(\"broken.json\", person)");
    ASSERT_TRUE(quor.waitFor("import.json : sorry, failed to read broken.json -> not a JSON object")) << quor.output();
    quor.type("/import.json(\"missing.json\", person)");
    ASSERT_TRUE(quor.waitFor("import.json : sorry, failed to read missing.json -> No such file or directory"))
        << quor.output();
    quor.type("/import.json(\"person.json\", person)");
    ASSERT_TRUE(quor.waitFor("import.json : person.json read in ")) << quor.output();
    ASSERT_TRUE(quor.waitForLines("spy : S person(", 1)) << quor.output();
    bye(quor, 1);
    // Only the good file was imported: the failures published nothing before it.
    std::vector<std::string> statements = observed(quor, "person");
    ASSERT_EQ(statements.size(), 1u) << quor.output();
    EXPECT_EQ(statements[0], "person({name = ann, age = 42, tags = [a, \"b c\"]}) := 1.00");
    EXPECT_EQ(linesStartingWith(quor.output(), "import.json : broken.json read in ").size(), 0u) << quor.output();
    EXPECT_EQ(linesStartingWith(quor.output(), "import.json : missing.json read in ").size(), 0u) << quor.output();
}

TEST(Imports, TextBundlesAndLoops) {
    Scratch folder;
    std::string text;
    for (int i = 0; i < 250; i++) text += "text " + std::to_string(i) + "\n";
    folder.write("lines.txt", text);
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    start(quor);
    // One knowledge block per batch of 100, each with a label of its own.
    quor.type("/import.txt(\"lines.txt\", block, 0, 0, [bundle, singular])");
    ASSERT_TRUE(quor.waitFor("import.txt : 250 lines read in ")) << quor.output();
    ASSERT_TRUE(statementsReach(quor, 250)) << quor.output();
    quor.type("/list");
    ASSERT_TRUE(quor.waitFor("list : 3 elementals listed in ")) << quor.output();
    std::vector<std::string> listed = linesStartingWith(quor.output(), "list : ");
    ASSERT_EQ(listed.size(), 4u);
    for (int block = 0; block < 3; block++)
        EXPECT_NE(listed[static_cast<size_t>(block)].find("\tblock." + std::to_string(block)), std::string::npos)
            << listed[static_cast<size_t>(block)];
    // A loop hands over batches of the limit and reads the whole file; skipped lines are not
    // numbered.
    quor.type("/import.txt(\"lines.txt\", looped, 5, 10, [LOOP, whisper])");
    ASSERT_TRUE(quor.waitFor("import.txt : 245 lines read in ")) << quor.output();
    ASSERT_TRUE(statementsReach(quor, 495)) << quor.output();
    quor.type("#looped(0, :text)");
    ASSERT_TRUE(quor.waitFor("-> ( \"text 5\" ) := 1.00")) << quor.output();
    // Without a loop the limit ends the reading.
    quor.type("/import.txt(\"lines.txt\", limited, 0, 7, [assert])");
    ASSERT_TRUE(quor.waitFor("import.txt : 7 lines read in ")) << quor.output();
    ASSERT_TRUE(statementsReach(quor, 502)) << quor.output();
    bye(quor);
}

namespace {

// Each "%k" of the text replaced by the round.
std::string inRound(std::string text, int round) {
    for (size_t at = text.find("%k"); at != std::string::npos; at = text.find("%k", at))
        text.replace(at, 2, std::to_string(round));
    return text;
}

// The answer lines printed under each question or command echoed by a script.
std::map<std::string, size_t> answersOfLines(const std::string& output) {
    std::map<std::string, size_t> answers;
    std::string line;
    size_t* current = nullptr;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        line = output.substr(start, end - start);
        start = end + 1;
        if (line.rfind("?- ", 0) == 0) {
            current = &answers[line.substr(3)];
        } else if (current && line.rfind("-> ", 0) == 0) {
            ++*current;
        }
    }
    return answers;
}

}  // namespace

// Knowledge a line sets going is there for the next line of a script: the statements an import
// asserts, the holders spawned to keep them, what the triggers of published rows assert, and a
// command knowledge queued. Every round imports under labels nothing holds yet and asks at once,
// so a line that ran before its turn was over shows as answers missing.
TEST(Imports, WhatALineSetsGoingIsThereForTheNextLine) {
    constexpr int kRounds = 30;
    struct Case {
        const char* command;
        const char* question;
        size_t answers;
    };
    const Case cases[] = {
        {"/import.txt(\"lines.txt\", line%k, 0, 0, [assert])", "#line%k(:n, :t)", 3},
        {"/import.txt(\"lines.txt\", quiet%k, 0, 0, [whisper])", "#quiet%k(:n, :t)", 3},
        {"/import.txt(\"lines.txt\", block%k, 0, 0, [bundle])", "#block%k(:n, :t)", 3},
        // The rows' trigger asserts them: into a holder it spawns, and into one loaded with a fact.
        {"/import.csv(\"visits.csv\", visit%k, \",\", [], 1)", "#met%k(:who, :city)", 2},
        {"/import.csv(\"visits.csv\", stop%k, \",\", [], 1)", "#held%k(:who, :city)", 3},
        {"#queue(import.txt(\"lines.txt\", queued%k, 0, 0, [assert]))", "#queued%k(:n, :t)", 3},
    };
    std::string knowledge = "queue {\n    (:command) :- console.exec(:command);\n}\n";
    std::string script;
    for (int round = 0; round < kRounds; round++) {
        knowledge += inRound(
            "seen%k {\n    (:n, :c) :- @visit%k(:n, :c), assert(met%k, [:n, :c]);\n}\n"
            "kept%k {\n    (:n, :c) :- @stop%k(:n, :c), assert(held%k, [:n, :c]);\n}\n"
            "held%k {\n    (carl, \"Lyon\");\n}\n",
            round);
        for (const Case& c : cases) script += inRound(c.command, round) + "\n" + inRound(c.question, round) + "\n";
    }
    Scratch folder;
    folder.write("rules.txt", knowledge);
    folder.write("lines.txt", "one\ntwo\nthree\n");
    folder.write("visits.csv", "name,city\nann,Oslo\nbob,Rome\n");
    folder.write("script.txt", script);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"rules.txt"}, "", folder.path("script.txt"));
    EXPECT_EQ(quor.finish(), 0) << quor.output();
    std::map<std::string, size_t> answers = answersOfLines(quor.output());
    for (const Case& c : cases) {
        std::string missing;
        for (int round = 0; round < kRounds; round++) {
            std::string question = inRound(c.question, round);
            auto found = answers.find(question);
            if (found == answers.end() || found->second != c.answers)
                missing += " " + question + ":" + (found == answers.end() ? "unasked" : std::to_string(found->second));
        }
        EXPECT_EQ(missing, "") << c.command;
    }
}
