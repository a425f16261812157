// Holders the program spawns for knowledge asserted under a label nobody holds yet, through the
// real program: however many asserts for the label arrive at once, one holder keeps them all.
#include <gtest/gtest.h>

#include <string>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

// How many listed elementals hold the label.
size_t holdersListed(const std::string& output, const std::string& label) {
    size_t holders = 0;
    for (const std::string& line : linesStartingWith(output, "list : "))
        if (line.size() > label.size() && line.compare(line.size() - label.size() - 1, std::string::npos,
                                                       "\t" + label) == 0 &&
            line.find("DUVCLettered") != std::string::npos)
            holders++;
    return holders;
}

}  // namespace

// A trigger over the rows of an import asserts into a new label from every worker at once; the
// asserts that reach no provider while the first holder made for the label is still on its way
// go to that holder instead of each making its own, and every row is there for the next line.
TEST(SpawnedHolders, AssertsOfATriggerOverManyRowsShareOneHolder) {
    constexpr int kRows = 2000;
    struct Case {
        const char* name;
        const char* first;  // the script's first line
    };
    const Case cases[] = {
        {"a label nothing holds", "/list"},
        // Observed, the label has a channel: every assert is offered to its providers (none) first.
        {"a label the console observes", "/spy(append, met)"},
    };
    std::string rows = "name,city\n";
    for (int i = 0; i < kRows; i++) rows += "p" + std::to_string(i) + ",c" + std::to_string(i % 50) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("rules.txt", "seen {\n    (:n, :c) :- @visit(:n, :c), assert(met, [:n, :c]);\n}\n");
        folder.write("visits.csv", rows);
        folder.write("script.txt", std::string(c.first) +
                                        "\n/import.csv(\"visits.csv\", visit, \",\", [], 1)\n#met(:n, :c)\n/list\n");
        Quor quor(Quor::Mode::Pipes, folder.path(), {"rules.txt"}, "", folder.path("script.txt"));
        ASSERT_EQ(quor.finish(), 0) << quor.output();
        EXPECT_EQ(linesStartingWith(quor.output(), "-> ").size(), static_cast<size_t>(kRows));
        EXPECT_EQ(holdersListed(quor.output(), "met"), 1u);
    }
}
