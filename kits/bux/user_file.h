// Files the user names: knowledge files, imports, the configuration, saves, exports and frozen
// folders. The path comes from outside, so it may name anything: a folder, a FIFO, a device, a
// symbolic link. These helpers read only regular files and replace only regular files (or create
// them), so that reading never blocks or grows without bound and writing never turns a device
// or a link into a plain file.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

// Failure causes: an errno value, or one of these (negative, so they never meet an errno).
enum : int {
    kBUXFileNotRegular = -1,  // exists, but is not a regular file (nor a folder)
    kBUXFileNoFolder = -2,    // the folder that should hold the file does not exist
};

// The text of a failure cause, for a console line ("No such file or directory", "not a regular
// file", ...).
const char* BUXFFileErrorText(int error);

// Opens a regular file for reading: the open cannot block (a FIFO answers at once), the kind is
// checked on the opened descriptor, and anything but a regular file is refused (a folder with
// EISDIR, anything else with kBUXFileNotRegular). -1 with the cause in *error on failure.
int BUXFOpenRegularFile(const char* path, int* error);

// The same as a stdio stream opened "rb"; nullptr with the cause in *error on failure.
FILE* BUXFOpenRegularStream(const char* path, int* error);

// Replaces a file by way of a temporary file beside it, renamed over the target only when every
// write succeeded. The target must be absent or a regular file; a symbolic link is followed (the
// link stays and the file it names is replaced), a folder or any other kind is refused. A replaced
// file keeps its mode and group (and its owner when running as root). The temporary file is named
// ".<name>.quor-tmp.<pid>.<random>" beside the resolved target; it is removed when the write fails
// or is abandoned, and temporaries of the same target left by a process that no longer runs (a
// killed save) are removed before writing.
//
// Hard links are split by the rename: the target's other names keep the old content.
class BUXTFileReplacement {
public:
    BUXTFileReplacement() = default;
    ~BUXTFileReplacement();
    BUXTFileReplacement(const BUXTFileReplacement&) = delete;
    BUXTFileReplacement& operator=(const BUXTFileReplacement&) = delete;

    // Checks the target and creates the temporary file; false with the cause in error().
    bool begin(const char* path);
    // The temporary file as a stdio stream, owned by the replacement (do not close it); nullptr
    // before begin or after seal, commit or abandon.
    FILE* file() const { return iFile; }
    // Flushes and syncs the temporary file, gives it the target's mode and group and closes it,
    // keeping it until commit or abandon: a write of several files seals each, and renames them
    // only once every one is whole. false with the cause in error() when any step fails; the
    // temporary file is then removed and the target is untouched.
    bool seal();
    // Seals the temporary file (unless sealed) and renames it over the target. false with the
    // cause in error() when any step fails; the temporary file is then removed and the target is
    // untouched.
    bool commit();
    // Removes the temporary file; the target is untouched.
    void abandon();

    int error() const { return iError; }
    // The path that is (or was to be) replaced, after following symbolic links.
    const std::string& target() const { return iTarget; }
    const std::string& temporary() const { return iTemporary; }

private:
    bool fail(int error);

    std::string iTarget;
    std::string iTemporary;
    FILE* iFile = nullptr;
    struct stat iExisting {};
    bool iSealed = false;
    bool iExists = false;
    int iError = 0;
};

// Checks, without writing anything, that a file could be replaced: the target is absent or a
// regular file (after following symbolic links) and its folder exists. false with the cause in
// *error otherwise.
bool BUXFCanReplaceFile(const char* path, int* error);
