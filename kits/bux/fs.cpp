/*
 * Describes files and folders by path strings and turns those into status queries, streams, new
 * folders and directory listings. An entry can be made for something that does not exist:
 * initializers work on strings alone, and the disk is consulted when a method such as exists,
 * getTime or touch is called. The full path is the one field each initializer sets; path, name and
 * parent are filled in then or derived from it on first use and kept. Listing a folder takes a
 * call to rewind, which opens the directory, and then nextEntry until it returns nothing.
 */
#include "bux/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bux/stream.h"
#include "bux/string.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXBFSEntry);
BUX_IMPLEMENT_CLASS(BUXCFSFile);
BUX_IMPLEMENT_CLASS(BUXCFSFolder);

namespace {

// The file status of a path; false when it cannot be examined.
bool examine(BUXCString* path, struct stat* st) { return path && stat(path->chars(), st) == 0; }

// stat follows symbolic links, so a link to a folder counts as a folder wherever this test is
// used.
bool isFolder(const struct stat& st) { return S_ISDIR(st.st_mode); }

void fillTime(const struct stat& st, BUXTFSTime* time) {
    // Whole seconds since the Unix epoch; fractions of a second are not carried over.
    time->mAccess = static_cast<double>(st.st_atime);
    time->mModification = static_cast<double>(st.st_mtime);
}

// A new string (+1) of "%s/%s", or nothing.
BUXTRef<BUXCString> joined(BUXCString* head, BUXCString* tail) {
    // A missing half gives nothing, which lets the initializers pass their arguments in unchecked
    // and test the result once. "a/b" and "c.txt" give "a/b/c.txt"; no slash is removed, so "a/"
    // and "b" give "a//b".
    if (!head || !tail) return nullptr;
    BUXCString* s = BUXCString::alloc();
    return BUXTRef<BUXCString>::adopt(s ? s->initWithFormat("%s/%s", head->chars(), tail->chars()) : nullptr);
}

// A new string (+1) of some bytes; nothing for an empty run, which no entry field may be.
BUXTRef<BUXCString> part(const char* bytes, size_t length) {
    if (length == 0) return nullptr;
    BUXCString* s = BUXCString::alloc();
    return BUXTRef<BUXCString>::adopt(s ? s->initWithBytes_length(bytes, length) : nullptr);
}

// The full path before its last "/", or "./" when it holds none.
BUXTRef<BUXCString> pathOf(BUXCString* fullPath) {
    if (!fullPath) return nullptr;
    // "a/b/c.txt" gives "a/b", without the slash.
    const char* slash = strrchr(fullPath->chars(), '/');
    if (!slash) return part("./", 2);
    return part(fullPath->chars(), static_cast<size_t>(slash - fullPath->chars()));
}

// The full path after its last "/", or the whole of it.
BUXTRef<BUXCString> nameOf(BUXCString* fullPath) {
    if (!fullPath) return nullptr;
    const char* chars = fullPath->chars();
    const char* slash = strrchr(chars, '/');
    // "a/b/c.txt" gives "c.txt". A path ending in "/" leaves an empty name and so gives nothing.
    const char* name = slash ? slash + 1 : chars;
    return part(name, strlen(name));
}

// Folder names and paths lose leading blanks and trailing "/".
BUXTRef<BUXCString> trimmed(BUXCString* s) {
    // Retained, not adopted as in joined and part, because this string was not created here with a
    // reference of our own.
    return s ? BUXTRef<BUXCString>::retain(s->trimHead_andTail(" ", "/")) : nullptr;
}

BUXCString* absoluteOr(BUXCString* path) {
    if (!path) return nullptr;
    char* absolute = BUXFRelativeToAbsolutePath(path->chars());
    // Falls back to the path as given, so the result may still be relative and callers cannot tell
    // from it that the conversion failed.
    if (!absolute) return path;
    // The string takes over the malloc'd buffer; if no string is made, the buffer is freed here.
    BUXCString* s = BUXCString::stringWithCharsNoCopy_freeWhenDone(absolute, true);
    if (!s) free(absolute);
    return s ? s : path;
}

}  // namespace

// --- BUXBFSEntry ---

BUXCString* BUXBFSEntry::absFullPath() { return absoluteOr(fullPath()); }

BUXCString* BUXBFSEntry::absPath() { return absoluteOr(path()); }

// --- BUXCFSFile ---

bool BUXCFSFile::getTime(BUXTFSTime* time) {
    struct stat st;
    // Fails for a folder even though it has times, and leaves *time unchanged on any failure.
    if (!time || !examine(iFullPath, &st) || isFolder(st)) return false;
    fillTime(st, time);
    return true;
}

bool BUXCFSFile::truncate() {
    struct stat st;
    // A path that cannot be examined is let through, because "w+" creates a missing file as well
    // as emptying an existing one. Missing parent folders are not created.
    if (!iFullPath || (examine(iFullPath, &st) && isFolder(st))) return false;
    FILE* f = fopen(iFullPath->chars(), "w+");
    if (!f) return false;
    fclose(f);
    return true;
}

BUXCStreamIO* BUXCFSFile::stream() {
    return iFullPath ? BUXCStreamIO::streamWithPath_readOnly(iFullPath->chars(), true) : nullptr;
}

BUXCStreamIO* BUXCFSFile::mutableStream() {
    return iFullPath ? BUXCStreamIO::streamWithPath_readOnly(iFullPath->chars(), false) : nullptr;
}

BUXTFSTime BUXCFSFile::time() {
    BUXTFSTime t;
    // Failure shows up as a value-initialised time; callers that must tell the difference should
    // use getTime.
    if (!getTime(&t)) t = BUXTFSTime{};
    return t;
}

BUXCString* BUXCFSFile::path() {
    // Needed for files made from a parent and a name, whose initializer leaves iPath empty.
    if (!iPath) iPath = pathOf(iFullPath);
    return iPath;
}

BUXCString* BUXCFSFile::name() {
    if (!iName) iName = nameOf(iFullPath);
    return iName;
}

BUXCFSFolder* BUXCFSFile::parent() {
    // The call to path() also fills iPath, which is used below. For "c.txt" the path is "./" and
    // the parent's full path is trimmed to ".". The parent of "." is "." again, so a walk up a
    // relative path must not wait for nothing to end it.
    if (!iParent && path()) {
        BUXCFSFolder* folder = BUXCFSFolder::alloc();
        iParent = BUXTRef<BUXCFSFolder>::adopt(folder ? folder->initWithFullPath(iPath) : nullptr);
    }
    return iParent;
}

bool BUXCFSFile::exists() {
    struct stat st;
    // Anything that is not a folder counts as a file, devices and pipes included. A link whose
    // target is gone does not exist.
    return examine(iFullPath, &st) && !isFolder(st);
}

BUXCString* BUXCFSFile::extension() {
    BUXCString* n = name();
    if (!n) return nullptr;
    const char* dot = strrchr(n->chars(), '.');
    // "archive.tar.gz" gives "gz". A leading dot alone, as in ".profile", and a trailing dot, as
    // in "notes.", give nothing.
    if (!dot || dot == n->chars() || dot[1] == 0) return nullptr;
    return BUXCString::stringWithChars(dot + 1);
}

BUXCString* BUXCFSFile::basename() {
    BUXCString* n = name();
    if (!n) return nullptr;
    const char* dot = strrchr(n->chars(), '.');
    // "archive.tar.gz" gives "archive.tar" and "notes." gives "notes". A name without a dot gives
    // nothing, not the whole name, so callers wanting that must fall back on name().
    if (!dot || dot == n->chars()) return nullptr;
    return BUXCString::stringWithBytes_length(n->chars(), static_cast<uint64_t>(dot - n->chars()));
}

BUXCFSFile* BUXCFSFile::initWithParent_andName(BUXCFSFolder* parent, BUXCString* name) {
    iParent = BUXTRef<BUXCFSFolder>::retain(parent);
    iName = BUXTRef<BUXCString>::retain(name);
    iFullPath = joined(parent ? parent->fullPath() : nullptr, name);
    // One test covers null arguments and failed allocations. release() gives up the reference from
    // alloc, so the caller must go on with the returned pointer and not the one it called through.
    if (!iParent || !iName || !iFullPath) {
        release();
        return nullptr;
    }
    return this;
}

BUXCFSFile* BUXCFSFile::initWithPath_andName(BUXCString* path, BUXCString* name) {
    iPath = BUXTRef<BUXCString>::retain(path);
    iName = BUXTRef<BUXCString>::retain(name);
    iFullPath = joined(path, name);
    if (!iPath || !iName || !iFullPath) {
        release();
        return nullptr;
    }
    return this;
}

BUXCFSFile* BUXCFSFile::initWithFullPath(BUXCString* fullPath) {
    iFullPath = BUXTRef<BUXCString>::retain(fullPath);
    iPath = pathOf(fullPath);
    iName = nameOf(fullPath);
    // "a/b/" is refused here because its name would be empty; folders trim the slash first and
    // accept it.
    if (!iFullPath || !iPath || !iName) {
        release();
        return nullptr;
    }
    return this;
}

BUXCFSFile* BUXCFSFile::fileWithParent_andName(BUXCFSFolder* parent, BUXCString* name) {
    BUXCFSFile* f = alloc();
    return BUXFAutorelease(f ? f->initWithParent_andName(parent, name) : nullptr);
}

BUXCFSFile* BUXCFSFile::fileWithPath_andName(BUXCString* path, BUXCString* name) {
    BUXCFSFile* f = alloc();
    return BUXFAutorelease(f ? f->initWithPath_andName(path, name) : nullptr);
}

BUXCFSFile* BUXCFSFile::fileWithFullPath(BUXCString* fullPath) {
    BUXCFSFile* f = alloc();
    return BUXFAutorelease(f ? f->initWithFullPath(fullPath) : nullptr);
}

// --- BUXCFSFolder ---

BUXCFSFolder* BUXCFSFolder::makePath(BUXCString* relativePath) {
    if (!iFullPath || !relativePath) return nullptr;
    BUXTRef<BUXCString> current = iFullPath;
    uint64_t offset = 0;
    // offset carries the place in relativePath from one call to the next. From "/data", "a//b"
    // tries "/data/a" and then "/data/a/b", the empty piece being skipped.
    while (BUXCString* piece = relativePath->tokenizeWithDelimiters_offset(BUX_STR("/"), &offset)) {
        if (piece->length() == 0) continue;
        current = joined(current, piece);
        if (!current) return nullptr;
        struct stat st;
        if (examine(current, &st)) {
            // Something other than a folder is in the way. Folders made for earlier pieces stay on
            // disk when a later one fails.
            if (!isFolder(st)) return nullptr;
        } else if (mkdir(current->chars(), 0775) != 0 && errno != EEXIST) {
            return nullptr;
        }
    }
    return folderWithFullPath(current);
}

bool BUXCFSFolder::getTime(BUXTFSTime* time) {
    struct stat st;
    if (!time || !examine(iFullPath, &st) || !isFolder(st)) return false;
    fillTime(st, time);
    return true;
}

bool BUXCFSFolder::touch() {
    // An open listing is taken as proof that the folder exists, without asking the disk again.
    if (iListing || exists()) return true;
    // Creates just the last component and fails if its parent is missing; makePath creates a chain
    // of folders.
    return iFullPath && mkdir(iFullPath->chars(), 0775) == 0;
}

BUXCString* BUXCFSFolder::path() {
    // A folder made from a full path starts with neither path nor name, so both are worked out on
    // demand here and in name().
    if (!iPath) iPath = pathOf(iFullPath);
    return iPath;
}

BUXCString* BUXCFSFolder::name() {
    if (!iName) iName = nameOf(iFullPath);
    return iName;
}

BUXCFSFolder* BUXCFSFolder::parent() {
    if (!iParent && path()) {
        BUXCFSFolder* folder = alloc();
        iParent = BUXTRef<BUXCFSFolder>::adopt(folder ? folder->initWithFullPath(iPath) : nullptr);
    }
    return iParent;
}

bool BUXCFSFolder::exists() {
    struct stat st;
    return examine(iFullPath, &st) && isFolder(st);
}

BUXBFSEntry* BUXCFSFolder::findEntryWithName(BUXCString* name) {
    if (!name) return nullptr;
    BUXTRef<BUXCString> full = joined(iFullPath, name);
    struct stat st;
    if (!examine(full, &st)) return nullptr;
    // The result knows its full path but not this folder object; its parent() would build a new
    // one.
    if (isFolder(st)) return folderWithFullPath(full);
    return BUXCFSFile::fileWithFullPath(full);
}

BUXBFSEntry* BUXCFSFolder::nextEntry() {
    // Without a successful rewind() there is nothing to read, which looks the same to the caller
    // as an empty folder.
    if (!iListing) return nullptr;
    while (struct dirent* entry = readdir(iListing)) {
        // These stand for the folder itself and its parent; a recursive walk that followed them
        // would not end.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        BUXCString* name = BUXCString::stringWithChars(entry->d_name);
        BUXBFSEntry* made = nullptr;
        if (name && entry->d_type == DT_DIR) {
            made = folderWithParent_andName(this, name);
        } else if (name) {
            // The entry retains this folder as its parent, so the folder and its open directory
            // last at least as long as the entries that came from it.
            made = BUXCFSFile::fileWithParent_andName(this, name);
        }
        // A name that could not be turned into an entry is skipped, so that nothing is returned
        // just when readdir has no more to give.
        if (made) return made;
    }
    return nullptr;
}

uint32_t BUXCFSFolder::rewind() {
    // The first call opens the directory, and later calls restart the same handle, which stays
    // open until dealloc.
    if (iListing) {
        rewinddir(iListing);
        return kBUXStatusOK;
    }
    if (iFullPath) iListing = opendir(iFullPath->chars());
    if (iListing) return kBUXStatusOK;
    // Tells a folder that is there but cannot be opened, for lack of permission for instance, from
    // one that is not there.
    return exists() ? kBUXStatusFailure : kBUXStatusNotFound;
}

void BUXCFSFolder::dealloc() {
    // Initializers that fail also end up here through release(), before any listing was opened,
    // hence the test.
    if (iListing) closedir(iListing);
    iListing = nullptr;
    super::dealloc();
}

BUXCFSFolder* BUXCFSFolder::initWithParent_andName(BUXCFSFolder* parent, BUXCString* name) {
    // The child retains its parent while the parent keeps no list of children, so no reference
    // cycle arises.
    iParent = BUXTRef<BUXCFSFolder>::retain(parent);
    iFullPath = joined(parent ? parent->fullPath() : nullptr, name);
    iName = trimmed(name);
    if (!iParent || !iFullPath || !iName) {
        release();
        return nullptr;
    }
    return this;
}

BUXCFSFolder* BUXCFSFolder::initWithPath_andName(BUXCString* path, BUXCString* name) {
    iFullPath = joined(path, name);
    // " data/" is kept as "data". The parent is left for parent() to build from this path.
    iPath = trimmed(path);
    iName = trimmed(name);
    if (!iFullPath || !iPath || !iName) {
        release();
        return nullptr;
    }
    return this;
}

BUXCFSFolder* BUXCFSFolder::initWithFullPath(BUXCString* fullPath) {
    // Trimming "a/b/" to "a/b" is what lets pathOf and nameOf later find "a" and "b"; with the
    // slash left on, the name would be empty.
    iFullPath = trimmed(fullPath);
    // A path of nothing but blanks is empty once trimmed and is refused.
    if (!iFullPath || iFullPath->length() == 0) {
        release();
        return nullptr;
    }
    return this;
}

BUXCFSFolder* BUXCFSFolder::folderWithParent_andName(BUXCFSFolder* parent, BUXCString* name) {
    BUXCFSFolder* f = alloc();
    return BUXFAutorelease(f ? f->initWithParent_andName(parent, name) : nullptr);
}

BUXCFSFolder* BUXCFSFolder::folderWithPath_andName(BUXCString* path, BUXCString* name) {
    BUXCFSFolder* f = alloc();
    return BUXFAutorelease(f ? f->initWithPath_andName(path, name) : nullptr);
}

// Returns an object for the current release pool, or nothing if the path is refused; the folder
// need not exist on disk.
BUXCFSFolder* BUXCFSFolder::folderWithFullPath(BUXCString* fullPath) {
    BUXCFSFolder* f = alloc();
    return BUXFAutorelease(f ? f->initWithFullPath(fullPath) : nullptr);
}
