// The program on a terminal: ESC and the "?- " prompt, the history kept between sessions, and
// the interrupt key ending the program cleanly at every moment with the terminal restored.
#include <gtest/gtest.h>

#include <string>

#include "e2e/session.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

// A knowledge file big enough that loading it takes a while.
std::string bigKnowledge(int facts) {
    std::string text = "big {\n";
    for (int i = 0; i < facts; i++) text += "    (item" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
    return text + "}\n";
}

}  // namespace

TEST(Terminal, EscapeOpensThePromptAndTypedCommandsEnterTheHistory) {
    Scratch folder;
    {
        Quor quor(Quor::Mode::Terminal, folder.path(), {});
        ASSERT_TRUE(quor.ready());
        // ESC with an empty line does nothing.
        quor.send("\x1b");
        ASSERT_TRUE(quor.waitFor("?- "));
        quor.send("\r");
        quor.type("/first");
        ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'first'"));
        quor.type("/Second(x)");
        ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'Second'"));
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        EXPECT_TRUE(quor.waitFor("bye!"));
        EXPECT_TRUE(quor.terminalRestored());
    }
    // A symbol that names no command stays out of the history; /bye too, since it ended the program.
    EXPECT_EQ(folder.read("quor.hist"), "/Second(x)\n");

    // The next session starts with that history: the up arrow brings the line back, at the first
    // prompt already.
    Quor quor(Quor::Mode::Terminal, folder.path(), {});
    ASSERT_TRUE(quor.ready());
    quor.send("\x1b");
    ASSERT_TRUE(quor.waitFor("?- "));
    quor.send("\x1b[A");
    quor.send("\r");
    ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'Second'")) << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    EXPECT_TRUE(quor.terminalRestored());
}

TEST(Terminal, InterruptKeyEndsTheProgramCleanly) {
    struct Case {
        const char* name;
        bool atPrompt;   // interrupt while the "?- " prompt is open
        bool whileLoading;  // interrupt while a big file loads
    } cases[] = {
        {"idle", false, false},
        {"at the prompt", true, false},
        {"while loading", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        std::vector<std::string> arguments;
        if (c.whileLoading) {
            folder.write("big.txt", bigKnowledge(200000));
            arguments.push_back("big.txt");
        }
        Quor quor(Quor::Mode::Terminal, folder.path(), arguments);
        ASSERT_TRUE(quor.ready());
        if (c.atPrompt) {
            quor.send("\x1b");
            ASSERT_TRUE(quor.waitFor("?- "));
            quor.send("half a line");
            ASSERT_TRUE(quor.waitFor("half a line"));
        }
        if (c.whileLoading) {
            ASSERT_TRUE(quor.waitFor("load : loading big.txt ..."));
        }
        quor.interrupt();
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        EXPECT_NE(quor.output().find("bye!"), std::string::npos) << quor.output();
        EXPECT_TRUE(quor.terminalRestored());
    }
}

TEST(Terminal, AnIncompleteCharacterBeforeEnterLeavesTheEnterItsLine) {
    // A lead byte of a two-, three- or four-byte character with nothing after it but the line's
    // end: the incomplete character is dropped and the Enter still ends the line.
    struct Case {
        const char* name;
        Quor::Mode mode;
        const char* end;
        int status;  // a script's refused lines give the status 1
    } cases[] = {
        {"terminal", Quor::Mode::Terminal, "\r", 0},
        {"pipes", Quor::Mode::Pipes, "\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        Quor quor(c.mode, folder.path(), {});
        ASSERT_TRUE(quor.ready());
        const char* leads[] = {"\xc3", "\xe2\x82", "\xf0\x9f\x98"};
        for (size_t i = 0; i < std::size(leads); i++) {
            std::string name = "lead" + std::to_string(i);
            quor.send("\x1b");
            if (c.mode == Quor::Mode::Terminal) {
                ASSERT_TRUE(quor.waitFor("?- ", static_cast<int>(i) + 1));
            }
            quor.send("/" + name + leads[i] + c.end);
            ASSERT_TRUE(quor.waitFor("sorry, unknown command: '" + name + "'")) << quor.output();
        }
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), c.status) << quor.output();
    }
}
