// The sentence parser in the program: a knowledge file names its class, and a question typed at
// the console is answered with the sentence's structure.
#include <gtest/gtest.h>

#include <string>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

TEST(SentenceConsole, AKnowledgeFileNamesTheParserAndAQuestionIsAnswered) {
    Scratch folder;
    const std::string knowledge =
        "parse {class = QORCLGRProcessor, datapath = \"" QUOR_LINKGRAMMAR_DATA "\", load.on.attach = yes}\n";
    folder.write("parse.txt", knowledge);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"parse.txt"});
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
    quor.type("#parse(\"the dog ran\", :w, :l, :t, :c)");
    ASSERT_TRUE(quor.waitForLines("-> ", 1)) << quor.output();
    std::vector<std::string> answers = linesStartingWith(maskTimes(quor.output()), "-> ");
    ASSERT_EQ(answers.size(), 1u);
    const std::string& line = answers[0];
    // The words, then the links (their labels follow the dictionary), the tree and the constituents.
    EXPECT_EQ(line.rfind("-> ( [[[], nil], [[], \"the\"], [[n], \"dog\"], [[v, d], \"ran\"], [[], nil]] , [[", 0), 0u)
        << line;
    EXPECT_NE(line.find("]] , [0, "), std::string::npos) << line;
    EXPECT_NE(line.find(" , [S, [[NP, [1, 2]], [VP, [3]]]] ) := 1.00 (T) 1"), std::string::npos) << line;
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
}

TEST(SentenceConsole, AFolderWithoutTheDictionaryIsReportedAtEachQueryAndNothingIsAnswered) {
    // The library would not fail on these: it falls back to its installation's dictionaries.
    Scratch folder;
    folder.write("empty/.keep", "");
    folder.write("partial/en/4.0.affix", "");
    for (const std::string& datapath : {folder.path("missing"), folder.path("empty"), folder.path("partial")}) {
        for (const char* load : {"no", "yes"}) {
            folder.write("parse.txt", "parse {class = QORCLGRProcessor, datapath = \"" + datapath +
                                          "\", load.on.attach = " + load + "}\n");
            Quor quor(Quor::Mode::Pipes, folder.path(), {"parse.txt"});
            ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
            const int atAttach = std::string(load) == "yes" ? 1 : 0;
            quor.type("#parse(\"the dog ran\", :w, :l, :t, :c)");
            EXPECT_TRUE(quor.waitFor("parse - failed to create dictionary", atAttach + 1)) << datapath << quor.output();
            quor.type("#parse(\"the cat ran\", :w, :l, :t, :c)");
            EXPECT_TRUE(quor.waitFor("parse - failed to create dictionary", atAttach + 2)) << datapath << quor.output();
            quor.type("/bye");
            // The failures make the script's status 1.
            EXPECT_EQ(quor.finish(), 1);
            EXPECT_TRUE(linesStartingWith(quor.output(), "-> ").empty()) << datapath << quor.output();
        }
    }
}
