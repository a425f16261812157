// DUVCSoup: opening, creating and marking the file busy, asserting and repealing statements.
#include "reasoning/soup/soup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bux/log.h"
#include "bux/string.h"
#include "reasoning/soup/soup_internal.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/statement.h"

BUX_IMPLEMENT_CLASS(DUVCSoup);

using namespace duv_soup;

namespace {

const char kMagic[4] = {'S', 'k', 'B', 'P'};

}  // namespace

// ---- the soup ----

DUVCSoup* DUVCSoup::soupWithPath(BUXCString* path) {
    DUVCSoup* soup = alloc();
    return soup ? BUXFAutorelease(soup->initWithPath(path)) : nullptr;
}

DUVCSoup* DUVCSoup::initWithPath(BUXCString* path) {
    if (!path || !openOrCreate(path)) {
        release();
        return nullptr;
    }
    return this;
}

void DUVCSoup::dealloc() {
    iSoup.mStore = nullptr;
    iStore = nullptr;
    BUXFDescriptorFree(&iSoup.mWork);
    super::dealloc();
}

bool DUVCSoup::openOrCreate(BUXCString* path) {
    iSoup.mOwner = this;
    // A file that holds something other than a chunk store is never touched; one shorter than
    // the magic does not start with it either, even when its bytes begin the magic.
    struct stat st;
    if (stat(path->chars(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        if (st.st_size > 0) {
            const int fd = open(path->chars(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            char head[4] = {};
            const ssize_t got = pread(fd, head, sizeof head, 0);
            close(fd);
            if (got != static_cast<ssize_t>(sizeof head) || memcmp(head, kMagic, sizeof head) != 0) return false;
        }
    }
    BUXCChunkStore* store = BUXCChunkStore::alloc();
    store = store ? store->initWithPath_andBlockSize(path, kDUVSoupBlockPayload) : nullptr;
    if (!store) return false;
    iStore = BUXTRef<BUXCChunkStore>::adopt(store);
    iSoup.mStore = iStore.get();
    if (stat(path->chars(), &st) == 0 && st.st_size > 0) {
        const uint64_t blocks = static_cast<uint64_t>(st.st_size) / iStore->blockSize() + 2;
        iSoup.mChunkBound = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
    }
    if (!BUXFDescriptorMake(&iSoup.mWork, kWorkSize, kWorkStep)) return false;

    uint8_t b[kDUVSoupHeaderSize];
    if (iStore->fetch_bytes_length(1, b, sizeof b) == sizeof b) {
        DUVFSoupDecodeHeader(b, &iSoup.mHeader);
        if (!readTree(&iSoup, iSoup.mHeader.mSTCid, &iSoup.mSTree) ||
            !readTree(&iSoup, iSoup.mHeader.mITCid, &iSoup.mITree)) {
            BUXFLog("failed to retreive the trees %u %u", iSoup.mHeader.mSTCid, iSoup.mHeader.mITCid);
            return false;
        }
        iSoup.mValid = true;
        DUVTSoupTree side;
        iSoup.mSideTrusted = iSoup.mITree.mSize == 0 || readTree(&iSoup, iSoup.mHeader._Reserved[kSideSlot], &side);
        if (iSoup.mHeader._Reserved[kBusySlot]) {
            iRepaired = true;
            if (!repair()) iSoup.mValid = false;
        } else if (iSoup.mITree.mSize && iSoup.mHeader._Reserved[kRuleSlot] != kKeyedRule) {
            // Indexes built by an earlier rule may hold a term a query of another hash unifies
            // with (a real within the epsilon of a whole number): rebuild them from the
            // statements, as a repair does.
            if (!markBusy() || !repair()) iSoup.mValid = false;
        }
        return true;
    }
    // No soup header: only an empty store (or one whose own creation was cut short, holding no
    // more than the header and the two tree records) becomes a soup.
    uint32_t chunks = 0;
    iStore->iterateAllWithFunction_context(
        [](BUXCChunkStore*, const BUXTChunkInfo*, void* context) {
            return ++*static_cast<uint32_t*>(context) <= 3;
        },
        &chunks);
    uint32_t length = 0;
    if (chunks > 3 || (chunks && (!iStore->query_forLength_andCapacity(1, &length, nullptr) || length != 0)))
        return false;
    if (chunks) {
        iStore->wipeout();
        DUVFSoupCacheClear(&iSoup);
    }
    return create();
}

bool DUVCSoup::writeHeader() {
    uint8_t b[kDUVSoupHeaderSize];
    DUVFSoupEncodeHeader(&iSoup.mHeader, b);
    return DUVFSoupStore(&iSoup, 1, b, sizeof b);
}

bool DUVCSoup::create() {
    const uint32_t header = iStore->allotWithCapacity(kDUVSoupHeaderSize);
    if (header != 1) {
        if (header) iStore->erase(header);
        return false;
    }
    iSoup.mChunkBound = std::max<uint32_t>(iSoup.mChunkBound, 2);
    iSoup.mHeader = DUVTSoupHeader{};
    iSoup.mHeader.mVersion = 1;
    iSoup.mSTree = DUVTSoupTree{};
    iSoup.mITree = DUVTSoupTree{};
    iSoup.mSideTrusted = true;
    if (!DUVFSoupAllocTree(&iSoup, &iSoup.mSTree) || !DUVFSoupAllocTree(&iSoup, &iSoup.mITree)) {
        iSoup.mValid = false;
        return true;
    }
    iSoup.mHeader.mSTCid = iSoup.mSTree.mSelf;
    iSoup.mHeader.mITCid = iSoup.mITree.mSelf;
    if (!writeHeader()) {
        DUVFSoupEraseTree(&iSoup, &iSoup.mSTree);
        DUVFSoupEraseTree(&iSoup, &iSoup.mITree);
        return false;
    }
    iSoup.mValid = true;
    return true;
}

bool DUVCSoup::markBusy() {
    if (iSoup.mHeader._Reserved[kBusySlot]) return true;
    iSoup.mHeader._Reserved[kBusySlot] = 1;
    if (writeHeader()) return true;
    iSoup.mHeader._Reserved[kBusySlot] = 0;
    return false;
}

bool DUVCSoup::settle(bool idle) {
    if (!iStore->writeHeld()) {
        // The file missed some of the operation's writes and the busy mark stays: what this soup
        // remembers cannot be trusted any more, and the next opening repairs the file.
        DUVFSoupCacheClear(&iSoup);
        iSoup.mValid = false;
        return false;
    }
    if (idle) markIdle();
    return true;
}

void DUVCSoup::markIdle() {
    if (!iSoup.mHeader._Reserved[kBusySlot]) return;
    iSoup.mHeader._Reserved[kBusySlot] = 0;
    // A header that cannot be written stays busy on disk: the next opening repairs.
    writeHeader();
}

bool DUVCSoup::isValid() { return iSoup.mValid; }
uint32_t DUVCSoup::count() { return iSoup.mSTree.mSize; }
bool DUVCSoup::assert_(DUVCStatement* statement) {
    if (!iSoup.mValid || !statement || !statement->terms()) return false;
    const uint32_t hash = statement->hashCode();
    DUVTSoupNode found, last;
    found.key = hash;
    const bool present = DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mSTree, &found, &last);
    if (present) {
        // Equal hashes say where to look; the terms say whether it is the same statement.
        DUVFSoupAnyTreeFirstOfKey(&iSoup, &found);
        const uint32_t bound = DUVFSoupWalkBound(&iSoup);
        for (uint32_t steps = 0; steps <= bound; ++steps) {
            if (storedTermsEqual(&iSoup, found.data, statement->terms())) return true;
            if (!found.next || !DUVFSoupReadNode(&iSoup, found.next, &found) || found.key != hash) break;
        }
    }
    // The operation's writes are held and go out together at its end, the busy mark first
    // (with the tree records beside it), then the new chunks, then the links to them.
    iStore->holdWrites(kLeadChunks);
    if (!markBusy()) {
        iStore->writeHeld();
        return false;
    }
    const uint32_t record = DUVFSoupStoreStatement(&iSoup, statement);
    if (!record) {
        settle(true);
        return false;
    }
    DUVTSoupNode node;
    node.key = hash;
    node.data = record;
    node.self = DUVFSoupAllotChunk(&iSoup, kDUVSoupNodeSize);
    if (!node.self) {
        DUVFSoupEraseStatement(&iSoup, record);
        settle(true);
        return false;
    }
    if (!DUVFSoupAnyTreeAppend(&iSoup, &iSoup.mSTree, present || !last.self ? nullptr : &last, &node, present)) {
        // The tree may be half written: the busy mark stays, so the next opening repairs it.
        DUVFSoupErase(&iSoup, node.self);
        DUVFSoupEraseStatement(&iSoup, record);
        settle(false);
        return false;
    }
    if (iSoup.mITree.mSize) {
        std::vector<DUVTSoupNode> indexes;
        std::vector<IndexEntry> entries;
        size_t done = 0;
        bool ok = indexNodes(&iSoup, &indexes);
        if (ok) {
            DUVCList* terms = statement->terms();
            for (const DUVTSoupNode& index : indexes) {
                if (index.key >= terms->count()) continue;
                DUVBTerm* term = terms->fetchAtIndex(index.key);
                if (!term) continue;
                entries.push_back(IndexEntry{index.key, index.data, term->hashCode(), !isKeyable(term)});
            }
            ok = enterEntries(&iSoup, entries, hash, record, &done);
        }
        if (!ok) {
            // Undo the whole assert: an index that misses the statement would change answers.
            const bool undone = removeEntries(&iSoup, entries, done, hash, record) &&
                                DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mSTree, &node);
            if (undone) {
                DUVFSoupEraseNode(&iSoup, &node);
                DUVFSoupEraseStatement(&iSoup, record);
            }
            settle(undone);
            return false;
        }
    }
    return settle(true);
}

bool DUVCSoup::repeal(DUVCStatement* statement) {
    if (!iSoup.mValid || !statement || !statement->terms()) return false;
    const uint32_t hash = statement->hashCode();
    DUVTSoupNode node;
    node.key = hash;
    if (!DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mSTree, &node, nullptr)) return false;
    DUVFSoupAnyTreeFirstOfKey(&iSoup, &node);
    const uint32_t bound = DUVFSoupWalkBound(&iSoup);
    bool same = false;
    for (uint32_t steps = 0; steps <= bound; ++steps) {
        if ((same = storedTermsEqual(&iSoup, node.data, statement->terms()))) break;
        if (!node.next || !DUVFSoupReadNode(&iSoup, node.next, &node) || node.key != hash) break;
    }
    if (!same) return false;
    // The operation's writes are held and go out together at its end, the busy mark first
    // (with the tree records beside it), then the new chunks, then the links to them.
    iStore->holdWrites(kLeadChunks);
    if (!markBusy()) {
        iStore->writeHeld();
        return false;
    }
    // Index entries first (they name the record), then the statement tree, then the chunks.
    std::vector<DUVTSoupNode> indexes;
    std::vector<IndexEntry> entries;
    bool ok = true;
    if (iSoup.mITree.mSize) {
        ok = indexNodes(&iSoup, &indexes) && storedEntries(&iSoup, indexes, node.data, &entries, false) &&
             removeEntries(&iSoup, entries, entries.size(), hash, node.data);
    }
    if (!DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mSTree, &node)) {
        settle(false);
        return false;
    }
    const uint32_t record = node.data;
    DUVFSoupEraseNode(&iSoup, &node);
    DUVFSoupEraseStatement(&iSoup, record);
    return settle(ok);
}

void DUVCSoup::wipeout() {
    iSoup.mValid = false;
    iStore->wipeout();
    DUVFSoupCacheClear(&iSoup);
    iSoup.mChunkBound = 2;
    create();
}

void DUVCSoup::compact() { iStore->compact(); }

void DUVCSoup::getStats(DUVTSoupStats* stats) {
    if (!stats) return;
    BUXTChunkStoreStats s;
    iStore->getStats(&s);
    stats->mStatements = iSoup.mSTree.mSize;
    stats->mIndexes = iSoup.mITree.mSize;
    stats->mBlocks = s.mBlocks;
    stats->mUsage = s.mUsage;
    stats->mContiguity = s.mContiguity;
}
