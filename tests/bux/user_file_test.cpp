// Replacing a file the user names: temporary files of the same target, ours and others'.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bux/temp_folder.h"
#include "bux/user_file.h"

namespace user_file_test {

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int temporariesIn(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().find(".quor-tmp.") != std::string::npos;
    return count;
}

}  // namespace user_file_test

using user_file_test::contentOf;
using user_file_test::temporariesIn;

// Two writes of one target at once (two saves, say): the second does not take the first's
// temporary file for a stale one, both succeed, and the last to commit is the file.
TEST(UserFile, WritesOfOneTargetAtOnceLeaveEachOtherAlone) {
    TempFolder folder;
    const std::string target = folder / "kb.txt";
    BUXTFileReplacement first, second;
    ASSERT_TRUE(first.begin(target.c_str()));
    ASSERT_TRUE(second.begin(target.c_str()));
    EXPECT_NE(first.temporary(), second.temporary());
    fputs("first\n", first.file());
    fputs("second\n", second.file());
    ASSERT_TRUE(first.commit()) << BUXFFileErrorText(first.error());
    ASSERT_TRUE(second.commit()) << BUXFFileErrorText(second.error());
    EXPECT_EQ(contentOf(target), "second\n");
    EXPECT_EQ(temporariesIn(folder.path()), 0);
}

// A temporary file named with our own pid that no write of ours is using was left by an earlier
// process that had the same pid (a container's first process, killed during a save): it is stale.
TEST(UserFile, OurOwnPidIsStaleWhenNoWriteUsesIt) {
    TempFolder folder;
    const std::string target = folder / "kb.txt";
    const std::string left = folder / (".kb.txt.quor-tmp." + std::to_string(getpid()) + ".killed");
    std::ofstream(left) << "half written";
    BUXTFileReplacement replacement;
    ASSERT_TRUE(replacement.begin(target.c_str()));
    EXPECT_FALSE(std::filesystem::exists(left));
    replacement.abandon();
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(temporariesIn(folder.path()), 0);
}
