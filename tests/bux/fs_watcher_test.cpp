#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bux/fs_watcher.h"
#include "bux/string.h"
#include "temp_folder.h"

namespace {

BUXCString* str(const std::string& s) { return BUXCString::stringWithChars(s.c_str()); }

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Sets a path's modification time to whole seconds, so that tests need not wait for the clock.
void setModified(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What the callbacks reported: full paths, in order.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> paths;
    std::atomic<int> count{0};
    std::thread::id thread;
    BUXCFSWatcher* forgetOnCall = nullptr;

    static void callback(BUXBFSEntry* entry, void* context) {
        Reports* r = static_cast<Reports*>(context);
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->paths.push_back(entry->fullPath() ? entry->fullPath()->chars() : "?");
            r->thread = std::this_thread::get_id();
        }
        // A callback may change the watch list.
        if (r->forgetOnCall) r->forgetOnCall->forgetPath(entry->fullPath());
        ++r->count;
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(paths);
        return out;
    }
};

class FSWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        BUXCFSWatcher* w = BUXCFSWatcher::alloc();
        iWatcher = BUXTRef<BUXCFSWatcher>::adopt(w ? w->init() : nullptr);
        ASSERT_TRUE(iWatcher);
    }
    // One poll, on the test's thread.
    std::vector<std::string> poll() {
        iWatcher->onTickedAt(0);
        return iReports.take();
    }
    uint32_t watch(const std::string& path) {
        return iWatcher->recallPath_withCallback_andContext(str(path), Reports::callback, &iReports);
    }

    TempFolder iFolder;
    Reports iReports;  // outlives the watcher, whose thread may call into it
    BUXTRef<BUXCFSWatcher> iWatcher;
};

typedef std::vector<std::string> Paths;

TEST_F(FSWatcherTest, StatusesOfTheWatchList) {
    const std::string file = iFolder / "f";
    writeFile(file, "x");
    EXPECT_EQ(watch(file), kBUXStatusOK);
    EXPECT_EQ(watch(file), kBUXStatusAlreadyPresent);
    EXPECT_EQ(watch(iFolder / "missing"), kBUXStatusNotFound);
    EXPECT_EQ(iWatcher->forgetPath(str(iFolder / "missing")), kBUXStatusNotFound);
    EXPECT_EQ(iWatcher->suspendPath(str(iFolder / "missing")), kBUXStatusNoMemory);
    EXPECT_EQ(iWatcher->restartPath(str(iFolder / "missing")), kBUXStatusNoMemory);
    EXPECT_EQ(iWatcher->suspendPath(str(file)), kBUXStatusOK);
    EXPECT_EQ(iWatcher->restartPath(str(file)), kBUXStatusOK);
    EXPECT_EQ(iWatcher->forgetPath(str(file)), kBUXStatusOK);
    EXPECT_EQ(iWatcher->forgetPath(str(file)), kBUXStatusNotFound);

    // An entry without a full path cannot be keyed.
    BUXTRef<BUXBFSEntry> bare = BUXTRef<BUXBFSEntry>::adopt(BUXBFSEntry::new_());
    EXPECT_EQ(iWatcher->recallEntry_withCallback_andContext(bare, Reports::callback, &iReports), kBUXStatusNoMemory);
    EXPECT_EQ(iWatcher->suspendEntry(bare), kBUXStatusNoMemory);
    EXPECT_EQ(iWatcher->restartEntry(bare), kBUXStatusNoMemory);
    EXPECT_EQ(iWatcher->forgetEntry(bare), kBUXStatusNoMemory);

    // The entry forms replace a watch under the same path.
    BUXCFSFile* entry = BUXCFSFile::fileWithFullPath(str(file));
    EXPECT_EQ(iWatcher->recallEntry_withCallback_andContext(entry, Reports::callback, &iReports), kBUXStatusOK);
    EXPECT_EQ(iWatcher->recallEntry_withCallback_andContext(entry, Reports::callback, &iReports), kBUXStatusOK);
    EXPECT_EQ(watch(file), kBUXStatusAlreadyPresent);
    EXPECT_EQ(iWatcher->suspendEntry(entry), kBUXStatusOK);
    EXPECT_EQ(iWatcher->restartEntry(entry), kBUXStatusOK);
    EXPECT_EQ(iWatcher->forgetEntry(entry), kBUXStatusOK);
    EXPECT_EQ(iWatcher->forgetEntry(entry), kBUXStatusNotFound);
}

TEST_F(FSWatcherTest, ReportsAppearanceChangeAndDisappearanceOnce) {
    const std::string file = iFolder / "f";
    writeFile(file, "x");
    setModified(file, 1000000000);
    ASSERT_EQ(watch(file), kBUXStatusOK);
    EXPECT_EQ(poll(), Paths{});

    // Rewritten within the same second as the last look: not seen.
    writeFile(file, "y");
    setModified(file, 1000000000);
    EXPECT_EQ(poll(), Paths{});
    setModified(file, 1000000001);
    EXPECT_EQ(poll(), Paths{file});
    EXPECT_EQ(poll(), Paths{});

    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(poll(), Paths{file});
    EXPECT_EQ(poll(), Paths{});
    writeFile(file, "again");
    EXPECT_EQ(poll(), Paths{file});
    EXPECT_EQ(poll(), Paths{});

    // A file replaced by a folder has vanished as far as the file is concerned.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0775), 0);
    EXPECT_EQ(poll(), Paths{file});
    EXPECT_EQ(poll(), Paths{});
}

TEST_F(FSWatcherTest, SuspendedChangesAreAbsorbed) {
    const std::string a = iFolder / "a", b = iFolder / "b";
    writeFile(a, "a");
    writeFile(b, "b");
    setModified(a, 1000000000);
    setModified(b, 1000000000);
    ASSERT_EQ(watch(a), kBUXStatusOK);
    ASSERT_EQ(watch(b), kBUXStatusOK);

    // Suspended across polls: the change is looked at and swallowed.
    ASSERT_EQ(iWatcher->suspendPath(str(a)), kBUXStatusOK);
    setModified(a, 1000000005);
    setModified(b, 1000000005);
    EXPECT_EQ(poll(), Paths{b});
    ASSERT_EQ(iWatcher->restartPath(str(a)), kBUXStatusOK);
    EXPECT_EQ(poll(), Paths{});

    // Suspended, written and restarted before any poll (a program saving its own file).
    ASSERT_EQ(iWatcher->suspendPath(str(a)), kBUXStatusOK);
    setModified(a, 1000000009);
    ASSERT_EQ(iWatcher->restartPath(str(a)), kBUXStatusOK);
    EXPECT_EQ(poll(), Paths{});
    setModified(a, 1000000010);
    EXPECT_EQ(poll(), Paths{a});
}

TEST_F(FSWatcherTest, FoldersAndForgettingFromCallbacks) {
    const std::string dir = iFolder / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
    setModified(dir, 1000000000);
    ASSERT_EQ(watch(dir + "/"), kBUXStatusOK);
    writeFile(dir + "/new", "");
    setModified(dir, 1000000001);
    // The entry is the folder, whose full path lost its trailing "/".
    EXPECT_EQ(poll(), Paths{dir});

    // Each callback forgets its own path: every change noted in the poll is still reported.
    const std::string f = iFolder / "f";
    writeFile(f, "");
    ASSERT_EQ(watch(f), kBUXStatusOK);
    setModified(dir, 1000000002);
    setModified(f, 1000000002);
    iReports.forgetOnCall = iWatcher;
    EXPECT_EQ(poll().size(), 2u);
    EXPECT_EQ(iWatcher->forgetPath(str(f)), kBUXStatusNotFound);
    setModified(f, 1000000003);
    EXPECT_EQ(poll(), Paths{});

    writeFile(f, "");
    ASSERT_EQ(watch(f), kBUXStatusOK);
    iWatcher->forgetAll();
    EXPECT_EQ(iWatcher->forgetPath(str(f)), kBUXStatusNotFound);
}

// The real loop: ticks arrive at the interval and callbacks run on the watcher's thread; an
// interval of 0 stops them.
TEST_F(FSWatcherTest, PollsOnItsOwnThreadAtTheInterval) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "timer notifications are invisible to ThreadSanitizer";
#endif
    const std::string file = iFolder / "f";
    writeFile(file, "x");
    setModified(file, 1000000000);
    ASSERT_EQ(watch(file), kBUXStatusOK);
    ASSERT_TRUE(iWatcher->start());
    EXPECT_EQ(iWatcher->interval(), 0u);
    setModified(file, 1000000001);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(iReports.count.load(), 0);

    iWatcher->setInterval(10);
    EXPECT_EQ(iWatcher->interval(), 10u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (iReports.count.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(iReports.count.load(), 1);
    {
        std::lock_guard<std::mutex> lock(iReports.mutex);
        EXPECT_NE(iReports.thread, std::this_thread::get_id());
    }
    iWatcher->setInterval(0);
    iWatcher->stopAndJoin();
    EXPECT_EQ(iReports.take(), Paths{file});
}

}  // namespace
