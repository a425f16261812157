// The examples of the user documentation are golden cases: every session shown in README.md,
// docs/commands.md, docs/knowledge-language.md, docs/configuration.md and docs/primitives.md is
// run through the real program and must print what the page shows, so that a page can no longer
// drift from the program.
//
// What a page shows, in fenced blocks:
// - A session: a block whose first line is "$ make run" (the program on the examples, as the
//   Makefile starts it), "$ quor <arguments>" (a command line; "examples/*.txt" is expanded), or
//   "?- <line>" (a session on the examples). Lines after "$ ..." and before the first "?- " are
//   what the program prints as it starts; each "?- " line is typed at the prompt and the lines
//   after it are what it prints. A line "..." stands for any further lines. With -q on the command
//   line nothing is typed: the whole block is what the program prints.
// - A file: a block right after the comment "<!-- file: <name> -->" is written under that name
//   beside the examples before the page's next session.
// - A written file: a block right after "<!-- written: <name> -->" is what the file holds after
//   the page's last session.
// Every other block (syntax, grammar) is not run.
//
// The pages show sessions at a terminal; they are run through pipes, where the program leaves out
// the hint about the ESC key (only a terminal has keys to press), so that line is not looked for.
//
// Printed lines are compared as sets, per typed line, with what varies from run to run masked in
// both: elapsed seconds, the build stamp and thread count of the banner, GUIDs, time stamps of
// spied messages, memory and CPU figures, the uptime and query time of statistics, and the number
// of each answer (answers arrive in any order).
//
// The pages also describe the program's registries, each both ways: every command of the command
// table has its row in docs/commands.md and every command described there is in the table; every
// primitive the program registers is in the index of docs/primitives.md and has its row in its
// family's table, and every primitive named there is registered.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/console_loop.h"
#include "e2e/session.h"
#include "reasoning/primitives/table.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

struct Block {
    std::string marker;  // the "<!-- ... -->" comment right before the block, if any
    std::vector<std::string> lines;
    size_t row;  // of the opening fence, from 1
};

std::vector<Block> blocksOf(const std::filesystem::path& page) {
    std::vector<Block> blocks;
    std::ifstream in(page);
    std::string previous;
    Block* open = nullptr;
    size_t row = 0;
    for (std::string line; std::getline(in, line);) {
        row++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({});
                open = &blocks.back();
                open->row = row;
                static const std::regex marker(R"(^<!--\s*(.*?)\s*-->$)");
                std::smatch m;
                if (std::regex_match(previous, m, marker)) open->marker = m[1];
            }
        } else if (open) {
            open->lines.push_back(line);
        }
        previous = line;
    }
    return blocks;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// What varies from run to run, masked.
std::string masked(std::string line) {
    static const std::vector<std::pair<std::regex, std::string>> masks = {
        {std::regex(R"(\(\d+\.\d{3}\))"), "(T)"},
        {std::regex(R"(in \d+\.\d{3}s)"), "in Ts"},
        {std::regex(R"(\(\d{8}\.\d{4}\) \[lnx\.\w+\|\d+)"), "(STAMP) [lnx.P|N"},
        {std::regex(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"), "GUID"},
        {std::regex(R"(\(\d+\.\d{6}\)$)"), "(S)"},
        {std::regex(R"(peak: \d+ live: \d+)"), "peak: M live: M"},
        {std::regex(R"(host has \d+ CPUs)"), "host has N CPUs"},
        {std::regex(R"( u:\d+\.\d+ t:\d+ )"), " u:U t:T "},
        {std::regex(R"(^(-> .*\)) \d+$)"), "$1"},
    };
    for (const auto& mask : masks) line = std::regex_replace(line, mask.first, mask.second);
    return line;
}

// The expected lines against the printed ones, as sets; "..." allows more printed lines.
void compareLines(const std::vector<std::string>& expected, const std::vector<std::string>& printed,
                  const std::string& where) {
    bool more = false;
    std::vector<std::string> want, got;
    for (const std::string& line : expected) {
        if (line == "...") more = true;
        else if (!line.empty()) want.push_back(masked(line));
    }
    for (const std::string& line : printed)
        if (!line.empty()) got.push_back(masked(line));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (!more) {
        EXPECT_EQ(got, want) << where;
        return;
    }
    std::vector<std::string> missing;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << where << "\nnot printed: " << ::testing::PrintToString(missing)
                                 << "\nprinted: " << ::testing::PrintToString(got);
}

// Whether every expected line (but "..." and empty ones) is among the printed ones, masked.
bool allPrinted(const std::vector<std::string>& expected, const std::vector<std::string>& printed) {
    std::vector<std::string> want, got;
    for (const std::string& line : expected)
        if (line != "..." && !line.empty()) want.push_back(masked(line));
    for (const std::string& line : printed) got.push_back(masked(line));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
}

// A command line's words; double quotes group, and a word with "*" is expanded in the folder.
std::vector<std::string> wordsOf(const std::string& text, const std::string& folder) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : text + " ") {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    std::vector<std::string> expanded;
    for (const std::string& w : words) {
        if (w.find('*') == std::string::npos) {
            expanded.push_back(w);
            continue;
        }
        std::filesystem::path dir = std::filesystem::path(w).parent_path();
        std::vector<std::string> matches;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(folder) / dir)) {
            std::string relative = (dir / entry.path().filename()).string();
            if (fnmatch(w.c_str(), relative.c_str(), 0) == 0) matches.push_back(relative);
        }
        std::sort(matches.begin(), matches.end());
        expanded.insert(expanded.end(), matches.begin(), matches.end());
    }
    return expanded;
}

class Page {
public:
    Page(const std::string& name) : iName(name) {
        std::filesystem::path source(QUOR_SOURCE_DIR);
        std::filesystem::create_directories(iScratch.path("examples"));
        for (const auto& entry : std::filesystem::directory_iterator(source / "examples"))
            std::filesystem::copy_file(entry.path(), iScratch.path("examples/" + entry.path().filename().string()));
        iBlocks = blocksOf(source / name);
    }

    // Runs the page; the number of sessions run.
    int run() {
        int sessions = 0;
        for (const Block& block : iBlocks) {
            std::string where = iName + ":" + std::to_string(block.row);
            if (startsWith(block.marker, "file:")) {
                iScratch.write(block.marker.substr(5 + block.marker.substr(5).find_first_not_of(' ')), text(block));
            } else if (startsWith(block.marker, "written:")) {
                std::string name = block.marker.substr(8 + block.marker.substr(8).find_first_not_of(' '));
                EXPECT_EQ(iScratch.read(name), text(block)) << where;
            } else if (!block.lines.empty() &&
                       (startsWith(block.lines[0], "$ ") || startsWith(block.lines[0], "?- "))) {
                SCOPED_TRACE(where);
                session(block, where);
                sessions++;
            }
        }
        return sessions;
    }

private:
    static std::string text(const Block& block) {
        std::string all;
        for (const std::string& line : block.lines) all += line + "\n";
        return all;
    }

    std::vector<std::string> arguments(const std::string& commandLine) {
        if (commandLine == "make run") return wordsOf("examples/*.txt", iScratch.path());
        EXPECT_TRUE(startsWith(commandLine, "quor")) << commandLine;
        return wordsOf(commandLine.substr(4), iScratch.path());
    }

    // The complete lines printed from line `from` on.
    static std::vector<std::string> linesFrom(const Quor& quor, size_t from) {
        std::vector<std::string> lines = quor.lines();
        if (!quor.output().empty() && quor.output().back() != '\n') lines.pop_back();
        return from < lines.size() ? std::vector<std::string>(lines.begin() + long(from), lines.end())
                                   : std::vector<std::string>();
    }

    // Waits until the expected lines have been printed after line `from` (or the patience runs
    // out), then for a mark typed after them: the lines in between are what the typed line printed.
    std::vector<std::string> printedAfter(Quor& quor, size_t from, const std::vector<std::string>& expected,
                                          const std::string& where) {
        for (;;) {
            std::vector<std::string> lines = linesFrom(quor, from);
            if (allPrinted(expected, lines)) break;
            // One more line, or the end of the patience.
            if (!quor.waitForLines("", from + lines.size() + 1)) break;
        }
        std::string mark = "docs.mark." + std::to_string(++iMarks);
        quor.type("/" + mark);
        std::string said = "sorry, unknown command: '" + mark + "'";
        EXPECT_TRUE(quor.waitFor(said + "\n")) << where << "\n" << quor.output();
        std::vector<std::string> lines = linesFrom(quor, from);
        // The mark's line is echoed before its answer, as a terminal would show it typed.
        auto end = std::find(lines.begin(), lines.end(), "?- /" + mark);
        if (end == lines.end()) end = std::find(lines.begin(), lines.end(), said);
        return std::vector<std::string>(lines.begin(), end);
    }

    // Whether the session ended at /bye, in its turn: with 0, or with 1 when a line was refused
    // (the marks typed between the lines are unknown commands, and a script's refused lines give
    // that status at its end).
    static bool endedInTurn(int status) { return status == 0 || status == 1; }

    // The printed lines without the echo of the line typed (the page shows it as typed).
    static std::vector<std::string> withoutEcho(std::vector<std::string> lines, const std::string& typed) {
        auto echo = std::find(lines.begin(), lines.end(), "?- " + typed);
        if (echo != lines.end()) lines.erase(echo);
        return lines;
    }

    void session(const Block& block, const std::string& where) {
        std::vector<std::string> lines = block.lines;
        std::vector<std::string> args = wordsOf("examples/*.txt", iScratch.path());
        bool shown = false;  // the start-up lines are shown
        if (startsWith(lines[0], "$ ")) {
            args = arguments(lines[0].substr(2));
            lines.erase(lines.begin());
            shown = true;
        }
        bool question = std::find(args.begin(), args.end(), "-q") != args.end();
        bool files = false;
        for (size_t i = 0; i < args.size(); i++) {
            if (args[i] == "-q" || args[i] == "-s" || args[i] == "-l" || args[i] == "-c") i++;
            else if (!startsWith(args[i], "-")) files = true;
        }

        Quor quor(Quor::Mode::Pipes, iScratch.path(), args);
        ASSERT_TRUE(quor.started()) << where;
        if (files) {
            ASSERT_TRUE(quor.waitFor("load : loading completed")) << where << "\n" << quor.output();
        }

        // What it prints as it starts (with -q: everything).
        size_t first = question ? lines.size() : 0;
        while (first < lines.size() && !startsWith(lines[first], "?- ")) first++;
        std::vector<std::string> startup(lines.begin(), lines.begin() + long(first));
        startup.erase(std::remove(startup.begin(), startup.end(), "Press the ESC key at anytime for input prompt"),
                      startup.end());
        if (shown) compareLines(startup, printedAfter(quor, 0, startup, where), where + ": start-up");

        size_t at = first;
        bool ended = false;
        while (at < lines.size()) {
            std::string typed = lines[at].substr(3);
            size_t next = at + 1;
            while (next < lines.size() && !startsWith(lines[next], "?- ")) next++;
            std::vector<std::string> expected(lines.begin() + long(at) + 1, lines.begin() + long(next));
            size_t from = linesFrom(quor, 0).size();
            quor.type(typed);
            if (typed == "/bye") {
                EXPECT_TRUE(endedInTurn(quor.finish())) << where;
                compareLines(expected, withoutEcho(linesFrom(quor, from), typed), where + ": " + typed);
                ended = true;
            } else {
                compareLines(expected, withoutEcho(printedAfter(quor, from, expected, where), typed),
                             where + ": " + typed);
            }
            at = next;
        }
        if (!ended) {
            quor.type("/bye");
            EXPECT_TRUE(endedInTurn(quor.finish())) << where << "\n" << quor.output();
        }
    }

    std::string iName;
    Scratch iScratch;
    std::vector<Block> iBlocks;
    int iMarks = 0;
};

// --- The registries in the pages ---------------------------------------------------------------

// A row of a table of a page, cell by cell (trimmed; a "|" inside a code span stays in its cell),
// with the heading ("## ...") of the section it is in.
struct TableRow {
    std::string section;
    std::vector<std::string> cells;
};

std::vector<TableRow> tableRowsOf(const std::string& name) {
    std::vector<TableRow> rows;
    std::ifstream in(std::filesystem::path(QUOR_SOURCE_DIR) / name);
    std::string section;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (startsWith(line, "```")) fenced = !fenced;
        if (fenced) continue;
        if (startsWith(line, "## ")) section = line.substr(3);
        if (!startsWith(line, "|") || startsWith(line, "|---")) continue;
        TableRow row{section, {}};
        std::string cell;
        bool code = false;
        for (char c : line.substr(1)) {
            if (c == '`') code = !code;
            if (c == '|' && !code) {
                size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
                row.cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
                cell.clear();
            } else {
                cell += c;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// The text of a cell that is one code span, else nothing.
std::string codeOf(const std::string& cell) {
    if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return "";
    std::string text = cell.substr(1, cell.size() - 2);
    return text.find('`') == std::string::npos ? text : "";
}

// The names of a code span that names several ("eq, are.same"), or one.
std::vector<std::string> namesOf(const std::string& code) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= code.size()) {
        size_t comma = code.find(", ", at);
        if (comma == std::string::npos) comma = code.size();
        if (comma > at) names.push_back(code.substr(at, comma - at));
        at = comma + 2;
    }
    return names;
}

// Both ways: what the registry holds and the page leaves out, and what the page names that the
// registry lacks.
void expectSameNames(const std::set<std::string>& registry, const std::set<std::string>& page,
                     const std::string& where) {
    std::vector<std::string> undocumented, unknown;
    std::set_difference(registry.begin(), registry.end(), page.begin(), page.end(), std::back_inserter(undocumented));
    std::set_difference(page.begin(), page.end(), registry.begin(), registry.end(), std::back_inserter(unknown));
    EXPECT_TRUE(undocumented.empty()) << where << " leaves out " << ::testing::PrintToString(undocumented);
    EXPECT_TRUE(unknown.empty()) << where << " names what the program does not have "
                                 << ::testing::PrintToString(unknown);
    EXPECT_FALSE(registry.empty()) << where;
}

// The names of the goals of a question ("!gt(1, 2), &rng.uint(1, 3, :n)" names gt and rng.uint):
// the text before "(" of each goal, the goals split at the commas outside terms and strings.
std::vector<std::string> goalNamesOf(const std::string& question) {
    std::vector<std::string> names;
    std::string goal;
    int depth = 0;
    bool quoted = false;
    auto close = [&] {
        size_t first = goal.find_first_not_of(" !&");
        if (first != std::string::npos) {
            std::string name = goal.substr(first, goal.find('(') == std::string::npos ? std::string::npos
                                                                                     : goal.find('(') - first);
            names.push_back(name.substr(0, name.find_last_not_of(' ') + 1));
        }
        goal.clear();
    };
    for (char c : question) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '(' || c == '[' || c == '{')) depth++;
        if (!quoted && (c == ')' || c == ']' || c == '}')) depth--;
        if (!quoted && depth == 0 && c == ',') close();
        else goal += c;
    }
    close();
    return names;
}

}  // namespace

// Each command of the table has a row in docs/commands.md whose first cell is one of its forms
// (`/load(path, ...)`), and each such row names a command of the table. "/?" is the console's own
// line, read before any command.
TEST(Docs, CommandsPageDescribesEveryCommandOfTheTableAndNoOther) {
    std::set<std::string> table, page;
    for (const QORTCommandRow& row : QORFCommandTable())
        if (row.isCommand()) table.insert(row.name);
    for (const TableRow& row : tableRowsOf("docs/commands.md")) {
        std::string form = row.cells.empty() ? "" : codeOf(row.cells[0]);
        if (!startsWith(form, "/") || form == "/?") continue;
        page.insert(form.substr(1, form.find('(') - 1));
    }
    expectSameNames(table, page, "docs/commands.md");
}

// Every primitive the program registers, the built-in table's and the console's, is named in the
// index at the top of docs/primitives.md and has a row in its family's table; each name there is
// registered.
TEST(Docs, PrimitivesPageDescribesEveryRegisteredPrimitiveAndNoOther) {
    std::set<std::string> registry;
    uint32_t count = 0;
    const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
    for (uint32_t i = 0; i < count; i++) registry.insert(rows[i].mName);
    for (const DUVTPrimitiveRow& row : QORFConsolePrimitiveTable()) registry.insert(row.mName);

    std::set<std::string> index, families;
    for (const TableRow& row : tableRowsOf("docs/primitives.md")) {
        if (row.cells.size() < 2 || row.section == "Elemental classes") continue;
        if (row.section.empty() && startsWith(row.cells[0], "[")) {
            // The index: a family's link, then its primitives.
            static const std::regex code("`([^`]*)`");
            for (std::sregex_iterator it(row.cells[1].begin(), row.cells[1].end(), code), end; it != end; ++it)
                for (const std::string& name : namesOf((*it)[1])) index.insert(name);
        } else if (!row.section.empty()) {
            for (const std::string& name : namesOf(codeOf(row.cells[0]))) families.insert(name);
        }
    }
    expectSameNames(registry, index, "the index of docs/primitives.md");
    expectSameNames(registry, families, "the family tables of docs/primitives.md");
}

// Every registered primitive is asked by name in a session of docs/primitives.md, which runs
// through the program: each name is seen to reach the function the page describes.
TEST(Docs, PrimitivesPageShowsEveryRegisteredPrimitiveAtWork) {
    std::set<std::string> registry, asked;
    uint32_t count = 0;
    const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
    for (uint32_t i = 0; i < count; i++) registry.insert(rows[i].mName);
    for (const DUVTPrimitiveRow& row : QORFConsolePrimitiveTable()) registry.insert(row.mName);
    for (const Block& block : blocksOf(std::filesystem::path(QUOR_SOURCE_DIR) / "docs/primitives.md"))
        for (const std::string& line : block.lines)
            if (startsWith(line, "?- "))
                for (const std::string& name : goalNamesOf(line.substr(3))) asked.insert(name);
    std::vector<std::string> unasked;
    std::set_difference(registry.begin(), registry.end(), asked.begin(), asked.end(), std::back_inserter(unasked));
    EXPECT_TRUE(unasked.empty()) << "no session asks " << ::testing::PrintToString(unasked);
    EXPECT_FALSE(registry.empty());
}

TEST(Docs, EverySessionShownInThePagesRunsAsShown) {
    struct Case {
        const char* page;
        int sessions;  // at least
    } cases[] = {
        {"README.md", 2},
        {"docs/commands.md", 5},
        {"docs/knowledge-language.md", 3},
        {"docs/configuration.md", 1},
        {"docs/primitives.md", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        Page page(c.page);
        EXPECT_GE(page.run(), c.sessions) << c.page;
    }
}
