/*
 * Checks the file and folder objects of bux/fs.h, first as pure path arithmetic and then against a
 * real directory. The early tests build objects from strings and compare the derived names, paths
 * and parents, so they need nothing on disk. The later ones share a fixture with a temporary
 * folder, fill it through POSIX calls or an ofstream, and compare what the objects report with
 * that known state. Listing depends on call order: a folder yields entries only after a successful
 * rewind, and rewinding again restarts it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "bux/fs.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "temp_folder.h"

namespace {

BUXCString* str(const std::string& s) { return BUXCString::stringWithChars(s.c_str()); }

// Turns a null string into a visible marker, so one table column can expect either a text or its
// absence and a failed comparison prints both sides instead of dereferencing null.
std::string chars(BUXCString* s) { return s ? s->chars() : "<none>"; }

// The stream closes when it goes out of scope, so the bytes have reached the file before the
// caller looks at it. Errors are not reported; a failed write shows up only in the later
// expectations.
void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

TEST(FSFile, NamesComeFromTheFullPath) {
    struct Case {
        const char* fullPath;
        const char *path, *name, *extension, *basename;
    } cases[] = {
        {"notes.txt", "./", "notes.txt", "txt", "notes"},
        {"dir/a.b.c", "dir", "a.b.c", "c", "a.b"},
        {"home/.profile", "home", ".profile", "<none>", "<none>"},
        {"home/a.", "home", "a.", "<none>", "a"},
        {"/etc/hosts", "/etc", "hosts", "<none>", "<none>"},
        {"x/.a.b", "x", ".a.b", "b", ".a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullPath);
        BUXCFSFile* f = BUXCFSFile::fileWithFullPath(str(c.fullPath));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(chars(f->fullPath()), c.fullPath);
        EXPECT_EQ(chars(f->path()), c.path);
        EXPECT_EQ(chars(f->name()), c.name);
        EXPECT_EQ(chars(f->extension()), c.extension);
        EXPECT_EQ(chars(f->basename()), c.basename);
        EXPECT_EQ(f->type(), kBUXFSEntryTypeFile);
        EXPECT_EQ(f->asFile(), f);
        // The casts answer null for the wrong kind, which lets callers use them as a type test.
        EXPECT_EQ(f->asFolder(), nullptr);
    }
    // A name or a path that would be empty fails the initializer.
    for (const char* bad : {"dir/", "/hosts", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(BUXCFSFile::fileWithFullPath(str(bad)), nullptr);
    }
    EXPECT_EQ(BUXCFSFile::fileWithFullPath(nullptr), nullptr);
}

TEST(FSFile, MadeFromParentsAndPaths) {
    BUXCFSFolder* data = BUXCFSFolder::folderWithFullPath(str("data"));
    ASSERT_NE(data, nullptr);
    // The full path is the parent's full path, a "/" and the name: "data" and "x.bin" give
    // "data/x.bin". The very same parent object must come back from parent().
    BUXCFSFile* f = BUXCFSFile::fileWithParent_andName(data, str("x.bin"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chars(f->fullPath()), "data/x.bin");
    EXPECT_EQ(f->parent(), data);
    EXPECT_EQ(chars(f->path()), "data");

    // The given path is joined as it stands, so "a/b/" gains a second slash before "c.txt". Only
    // the folder made for parent() is trimmed, to "a/b".
    f = BUXCFSFile::fileWithPath_andName(str("a/b/"), str("c.txt"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chars(f->fullPath()), "a/b//c.txt");
    EXPECT_EQ(chars(f->path()), "a/b/");
    BUXCFSFolder* parent = f->parent();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(chars(parent->fullPath()), "a/b");
    EXPECT_EQ(f->parent(), parent);  // kept

    EXPECT_EQ(BUXCFSFile::fileWithParent_andName(nullptr, str("x")), nullptr);
    EXPECT_EQ(BUXCFSFile::fileWithParent_andName(data, nullptr), nullptr);
    EXPECT_EQ(BUXCFSFile::fileWithPath_andName(str("a"), nullptr), nullptr);
}

TEST(FSFolder, NamesAndPathsAreTrimmed) {
    // Surrounding spaces and trailing slashes are both dropped from a full path before name and
    // path are split off.
    BUXCFSFolder* f = BUXCFSFolder::folderWithFullPath(str("  data/kb//"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chars(f->fullPath()), "data/kb");
    EXPECT_EQ(chars(f->name()), "kb");
    EXPECT_EQ(chars(f->path()), "data");
    EXPECT_EQ(f->type(), kBUXFSEntryTypeFolder);
    EXPECT_EQ(f->asFolder(), f);
    EXPECT_EQ(f->asFile(), nullptr);
    BUXCFSFolder* parent = f->parent();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(chars(parent->fullPath()), "data");

    // Joining keeps the slash of "data/" and adds its own, hence "data//kb" as the full path,
    // while path() is reported without the trailing slashes.
    f = BUXCFSFolder::folderWithPath_andName(str("data/"), str("kb"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chars(f->path()), "data");
    EXPECT_EQ(chars(f->name()), "kb");
    EXPECT_EQ(chars(f->fullPath()), "data//kb");

    BUXCFSFolder* data = BUXCFSFolder::folderWithFullPath(str("data"));
    // With a parent, the full path keeps the name untrimmed, space and slash included; name()
    // alone is cleaned to "kb".
    f = BUXCFSFolder::folderWithParent_andName(data, str(" kb/"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chars(f->fullPath()), "data/ kb/");
    EXPECT_EQ(chars(f->name()), "kb");

    // A folder whose full path holds no "/" names itself and lies in "./", as files do.
    EXPECT_EQ(chars(data->name()), "data");
    EXPECT_EQ(chars(data->path()), "./");
    // Trimming stops at one slash, since removing them all would turn the root into an empty path.
    EXPECT_EQ(chars(BUXCFSFolder::folderWithFullPath(str("///"))->fullPath()), "/");
}

// Gives each disk test its own temporary folder, so the names used in one test cannot collide with
// those of another.
class FSOnDisk : public ::testing::Test {
protected:
    BUXCString* at(const std::string& name) const { return str(iFolder / name); }
    // Tests that compare parents or continue a listing call this once and keep the pointer,
    // because both depend on the particular folder object.
    BUXCFSFolder* root() const { return BUXCFSFolder::folderWithFullPath(str(iFolder.path())); }

    TempFolder iFolder;
};

TEST_F(FSOnDisk, ExistenceTellsFilesFromFolders) {
    writeFile(iFolder / "file", "x");
    ASSERT_EQ(mkdir((iFolder / "dir").c_str(), 0775), 0);
    struct Case {
        const char* name;
        bool file, folder;
    } cases[] = {{"file", true, false}, {"dir", false, true}, {"missing", false, false}};
    // Each name is wrapped both as a file and as a folder, whatever is on disk. Building the
    // object does not fail; exists() and getTime() are what tell the kinds apart, so for "dir" the
    // file object must answer false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BUXCFSFile* file = BUXCFSFile::fileWithFullPath(at(c.name));
        BUXCFSFolder* folder = BUXCFSFolder::folderWithFullPath(at(c.name));
        EXPECT_EQ(file->exists(), c.file);
        EXPECT_EQ(folder->exists(), c.folder);
        BUXTFSTime time;
        EXPECT_EQ(file->getTime(&time), c.file);
        EXPECT_EQ(folder->getTime(&time), c.folder);
        // time() has no status to return, so a file that cannot be looked up is expected to yield
        // zeros.
        const BUXTFSTime zero = file->time();
        if (!c.file) {
            EXPECT_EQ(zero.mAccess, 0.0);
            EXPECT_EQ(zero.mModification, 0.0);
        }
    }
}

TEST_F(FSOnDisk, TimesAreWholeSecondsOfTheFileStatus) {
    writeFile(iFolder / "file", "x");
    // The first element is the access time and the second the modification time. The fractions are
    // chosen to expose rounding: 1234567890.999999999 must come back as 1234567890, not as the
    // next second.
    struct timespec times[2] = {{1000000000, 500000000}, {1234567890, 999999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, (iFolder / "file").c_str(), times, 0), 0);
    BUXTFSTime t = BUXCFSFile::fileWithFullPath(at("file"))->time();
    EXPECT_EQ(t.mAccess, 1000000000.0);
    EXPECT_EQ(t.mModification, 1234567890.0);
}

TEST_F(FSOnDisk, TruncateEmptiesOrCreatesFiles) {
    writeFile(iFolder / "full", "some bytes");
    ASSERT_EQ(mkdir((iFolder / "dir").c_str(), 0775), 0);
    struct stat st;
    // "full" starts with ten bytes and must shrink to none; "missing" must come into being empty.
    for (const char* name : {"full", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(BUXCFSFile::fileWithFullPath(at(name))->truncate());
        ASSERT_EQ(stat((iFolder / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
    }
    // Truncation fails on a directory, and it does not create the missing parent of
    // "nowhere/file".
    EXPECT_FALSE(BUXCFSFile::fileWithFullPath(at("dir"))->truncate());
    EXPECT_FALSE(BUXCFSFile::fileWithFullPath(at("nowhere/file"))->truncate());
}

TEST_F(FSOnDisk, StreamsReadAndWriteTheFile) {
    BUXCFSFile* f = BUXCFSFile::fileWithFullPath(at("data.bin"));
    EXPECT_EQ(f->stream(), nullptr);  // read-only never creates
    BUXCStreamIO* out = f->mutableStream();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->store_bytesFrom(5, "hello"), 5u);
    // The second stream reads through the file, so bytes still held by the writing stream must be
    // pushed out first.
    out->flush();
    BUXCStreamIO* in = f->stream();
    ASSERT_NE(in, nullptr);
    // Eight bytes are asked for and five arrive. The zero fill leaves a terminator after them,
    // which the string comparison below relies on.
    char buffer[8] = {};
    EXPECT_EQ(in->fetch_bytesInto(8, buffer), 5u);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_FALSE(in->isWritable());
}

TEST_F(FSOnDisk, ListingYieldsEntriesOfTheRightKind) {
    BUXCFSFolder* missing = BUXCFSFolder::folderWithFullPath(at("missing"));
    EXPECT_EQ(missing->rewind(), kBUXStatusNotFound);
    EXPECT_EQ(missing->nextEntry(), nullptr);
    writeFile(iFolder / "file", "");
    // A file is refused with the same status as a missing path, so callers cannot tell the two
    // apart from rewind() alone.
    EXPECT_EQ(BUXCFSFolder::folderWithFullPath(at("file"))->rewind(), kBUXStatusNotFound);

    writeFile(iFolder / "a.txt", "a");
    writeFile(iFolder / ".hidden", "h");
    ASSERT_EQ(mkdir((iFolder / "sub").c_str(), 0775), 0);
    // The target is relative to the link's own directory, so it resolves to a.txt, and the link is
    // then expected among the files.
    ASSERT_EQ(symlink("a.txt", (iFolder / "link").c_str()), 0);
    BUXCFSFolder* folder = root();
    EXPECT_EQ(folder->nextEntry(), nullptr);  // not open yet
    ASSERT_EQ(folder->rewind(), kBUXStatusOK);
    // Directory order is unspecified, so names are collected in sets.
    std::set<std::string> files, folders;
    while (BUXBFSEntry* entry = folder->nextEntry()) {
        EXPECT_EQ(entry->parent(), folder);
        EXPECT_EQ(chars(entry->fullPath()), iFolder / chars(entry->name()));
        (entry->type() == kBUXFSEntryTypeFolder ? folders : files).insert(chars(entry->name()));
    }
    EXPECT_EQ(files, (std::set<std::string>{"a.txt", ".hidden", "file", "link"}));
    EXPECT_EQ(folders, (std::set<std::string>{"sub"}));
    EXPECT_EQ(folder->nextEntry(), nullptr);
    // Rewinding starts the open listing again.
    ASSERT_EQ(folder->rewind(), kBUXStatusOK);
    // Counts a.txt, .hidden, file, link and sub; "." and ".." are not reported. A count also
    // catches duplicates, which the sets above would hide.
    int again = 0;
    while (folder->nextEntry()) ++again;
    EXPECT_EQ(again, 5);
    EXPECT_TRUE(folder->touch());
}

TEST_F(FSOnDisk, FindEntryLooksInsideTheFolder) {
    writeFile(iFolder / "a.txt", "a");
    ASSERT_EQ(mkdir((iFolder / "sub").c_str(), 0775), 0);
    BUXCFSFolder* folder = root();
    // The result is already of the right kind, and its full path includes the folder's.
    BUXBFSEntry* file = folder->findEntryWithName(str("a.txt"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->type(), kBUXFSEntryTypeFile);
    EXPECT_EQ(chars(file->fullPath()), iFolder / "a.txt");
    BUXBFSEntry* sub = folder->findEntryWithName(str("sub"));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->type(), kBUXFSEntryTypeFolder);
    EXPECT_EQ(folder->findEntryWithName(str("missing")), nullptr);
    EXPECT_EQ(folder->findEntryWithName(nullptr), nullptr);
}

TEST_F(FSOnDisk, MakePathCreatesEachMissingLevel) {
    BUXCFSFolder* folder = root();
    // Empty parts are skipped, so the doubled and trailing slashes vanish from the resulting full
    // path.
    BUXCFSFolder* made = folder->makePath(str("a//b/"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(chars(made->fullPath()), iFolder / "a/b");
    EXPECT_TRUE(made->exists());
    struct stat st;
    ASSERT_EQ(stat((iFolder / "a").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022, for
    // example, the expected mode is 0755.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0775 & ~mask);
    // Existing levels are passed through; a level that is a file stops it.
    EXPECT_NE(folder->makePath(str("a/b/c")), nullptr);
    EXPECT_TRUE(BUXCFSFolder::folderWithFullPath(at("a/b/c"))->exists());
    writeFile(iFolder / "f", "");
    EXPECT_EQ(folder->makePath(str("f/g")), nullptr);
    // The failed call must leave nothing behind below the file.
    EXPECT_EQ(stat((iFolder / "f/g").c_str(), &st), -1);
    // No parts: the folder itself.
    BUXCFSFolder* same = folder->makePath(str("//"));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(chars(same->fullPath()), iFolder.path());
}

TEST_F(FSOnDisk, TouchCreatesOneLevel) {
    BUXCFSFolder* one = BUXCFSFolder::folderWithFullPath(at("one"));
    // The first call creates the folder; the repeat below finds it present and must still succeed.
    EXPECT_TRUE(one->touch());
    EXPECT_TRUE(one->exists());
    EXPECT_TRUE(one->touch());
    // Fails because "x" is missing: unlike makePath, touch does not create parents.
    EXPECT_FALSE(BUXCFSFolder::folderWithFullPath(at("x/y"))->touch());
    EXPECT_FALSE(BUXCFSFile::fileWithFullPath(at("one/f"))->touch());  // files do not touch
}

TEST_F(FSOnDisk, AbsolutePathsResolveExistingEntries) {
    writeFile(iFolder / "f", "");
    // The temporary folder may itself be reached through a symbolic link, so the expected path is
    // resolved too. realpath allocates the result when given null, hence the free.
    char* real = realpath(iFolder.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string canonical = real;
    free(real);
    BUXCFSFile* f = BUXCFSFile::fileWithFullPath(str(iFolder.path() + "/./f"));
    EXPECT_EQ(chars(f->absFullPath()), canonical + "/f");
    EXPECT_EQ(chars(f->absPath()), canonical);
    // What cannot be resolved is returned as given, still relative. This needs no such path to
    // exist under the working directory.
    BUXCFSFile* missing = BUXCFSFile::fileWithFullPath(str("no/such/file"));
    EXPECT_EQ(chars(missing->absFullPath()), "no/such/file");
    EXPECT_EQ(chars(missing->absPath()), "no/such");
}

}  // namespace
