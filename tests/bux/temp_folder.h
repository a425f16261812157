// A fresh folder under the test's temporary folder, removed with everything in it when the
// object goes.
#pragma once

#include <gtest/gtest.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class TempFolder {
public:
    TempFolder() {
        std::string pattern = testing::TempDir() + "quor_XXXXXX";
        if (mkdtemp(pattern.data())) iPath = pattern;
        EXPECT_FALSE(iPath.empty()) << "cannot make a temporary folder";
    }
    ~TempFolder() {
        if (!iPath.empty()) nftw(iPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return iPath; }
    // The path of a name inside the folder.
    std::string operator/(const std::string& name) const { return iPath + "/" + name; }

private:
    static int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

    std::string iPath;
};
