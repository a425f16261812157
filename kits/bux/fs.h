// File-system entries: an entry names a file or a folder by path and answers questions about it.
// Making one touches nothing on disk, and every question (does it exist, when was it changed)
// asks the system afresh through the file status of the full path. Only truncating a file,
// opening its mutable stream, touching a folder and making a path create anything.
//
// An entry keeps its full path for life; its path (the containing folder), name and parent are
// worked out from the full path when first asked for and kept. A file whose full path holds no
// "/" has the path "./"; so does such a folder. Folder names and paths are trimmed of leading
// blanks and trailing "/" (a path made only of "/" stays "/").
//
// An entry belongs to one thread at a time.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "bux/object.h"

class BUXCString;
class BUXCStreamIO;
class BUXCFSFolder;

// Whole seconds since the epoch of an entry's last access and last modification.
struct BUXTFSTime {
    double mAccess = 0;
    double mModification = 0;
};

enum : uint32_t {
    kBUXFSEntryTypeNone = 0,
    kBUXFSEntryTypeFolder = 1,
    kBUXFSEntryTypeFile = 2,
};

// The base: every question answers nothing, except the absolute-path forms, which work from the
// subclass's full path and path.
class BUXBFSEntry : public BUXBObject {
    BUX_CLASS(BUXBFSEntry, BUXBObject)

public:
    virtual bool getTime(BUXTFSTime*) { return false; }
    virtual bool touch() { return false; }
    virtual BUXBFSEntry* asFile() { return nullptr; }
    virtual BUXBFSEntry* asFolder() { return nullptr; }
    // The canonical absolute form of the full path, or the full path itself when it cannot be
    // resolved (the entry does not exist).
    BUXCString* absFullPath();
    // The same for the path.
    BUXCString* absPath();
    virtual BUXCString* fullPath() { return nullptr; }
    virtual BUXCString* path() { return nullptr; }
    BUXCString* name() override { return nullptr; }
    virtual BUXCFSFolder* parent() { return nullptr; }
    virtual uint32_t type() { return kBUXFSEntryTypeNone; }
    virtual bool exists() { return false; }

protected:
    BUXTRef<BUXCString> iPath;
    BUXTRef<BUXCString> iName;
    BUXTRef<BUXCString> iFullPath;
    BUXTRef<BUXCFSFolder> iParent;
};

// A regular file, or anything else that is not a folder.
class BUXCFSFile : public BUXBFSEntry {
    BUX_CLASS(BUXCFSFile, BUXBFSEntry)

public:
    // True, with the times, when the full path can be examined and is not a folder.
    bool getTime(BUXTFSTime* time) override;
    // Empties the file, creating it when missing; false for a folder or a file that cannot be
    // opened for writing.
    bool truncate();
    // A read-only stream on the file (pooled), or nothing.
    BUXCStreamIO* stream();
    // A read-write stream on the file (pooled), created when missing; or nothing.
    BUXCStreamIO* mutableStream();
    BUXBFSEntry* asFile() override { return this; }
    // The times, or two zeros.
    BUXTFSTime time();
    BUXCString* fullPath() override { return iFullPath; }
    BUXCString* path() override;
    BUXCString* name() override;
    uint32_t type() override { return kBUXFSEntryTypeFile; }
    BUXCFSFolder* parent() override;
    bool exists() override;
    // The name after its last ".", when that "." is not the name's first character and does not
    // end it; nothing otherwise.
    BUXCString* extension();
    // The name before its last ".", when that "." is not the name's first character.
    BUXCString* basename();

    BUXCFSFile* init() override { return this; }
    // Full path = the parent's full path, "/", the name.
    BUXCFSFile* initWithParent_andName(BUXCFSFolder* parent, BUXCString* name);
    // Full path = path, "/", name; both kept as given.
    BUXCFSFile* initWithPath_andName(BUXCString* path, BUXCString* name);
    // Fails when the name (after the last "/") or the path (before it) would be empty.
    BUXCFSFile* initWithFullPath(BUXCString* fullPath);

    static BUXCFSFile* fileWithParent_andName(BUXCFSFolder* parent, BUXCString* name);
    static BUXCFSFile* fileWithPath_andName(BUXCString* path, BUXCString* name);
    static BUXCFSFile* fileWithFullPath(BUXCString* fullPath);
};

class BUXCFSFolder : public BUXBFSEntry {
    BUX_CLASS(BUXCFSFolder, BUXBFSEntry)

public:
    // Creates the chain of sub-folders named by a relative path ("a//b/" makes a and a/b) inside
    // this folder, each with mode 0775; the folder of the last one (pooled), this folder's own
    // when the path has no parts, nothing when a part exists as a file or cannot be created.
    BUXCFSFolder* makePath(BUXCString* relativePath);
    bool getTime(BUXTFSTime* time) override;
    // True when the listing is open or the folder exists; otherwise creates it (one level, 0775).
    bool touch() override;
    BUXBFSEntry* asFolder() override { return this; }
    BUXCString* fullPath() override { return iFullPath; }
    BUXCString* path() override;
    BUXCString* name() override;
    uint32_t type() override { return kBUXFSEntryTypeFolder; }
    BUXCFSFolder* parent() override;
    bool exists() override;
    // The entry of that name inside this folder (pooled): a folder or a file as the system
    // says; nothing when it cannot be examined.
    BUXBFSEntry* findEntryWithName(BUXCString* name);
    // The next entry of the open listing (pooled), never "." or ".."; nothing at the end, on a
    // read error or when the listing is not open.
    BUXBFSEntry* nextEntry();
    // Opens the listing, or starts an open one again: 0; else 7 when the folder exists (it
    // cannot be read), 5 when it does not.
    uint32_t rewind();

    void dealloc() override;
    BUXCFSFolder* init() override { return this; }
    // Full path = the parent's full path, "/", the untrimmed name; the name is kept trimmed.
    BUXCFSFolder* initWithParent_andName(BUXCFSFolder* parent, BUXCString* name);
    // Path and name kept trimmed; full path = the untrimmed path, "/", the untrimmed name.
    BUXCFSFolder* initWithPath_andName(BUXCString* path, BUXCString* name);
    // Full path = the given one trimmed.
    BUXCFSFolder* initWithFullPath(BUXCString* fullPath);

    static BUXCFSFolder* folderWithParent_andName(BUXCFSFolder* parent, BUXCString* name);
    static BUXCFSFolder* folderWithPath_andName(BUXCString* path, BUXCString* name);
    static BUXCFSFolder* folderWithFullPath(BUXCString* fullPath);

private:
    DIR* iListing = nullptr;
};
