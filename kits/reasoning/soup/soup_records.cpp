// Statement records and term images as the soup's file holds them, and trees read by their chunk.
#include "reasoning/soup/soup_internal.h"

#include <cstring>
#include <vector>

#include "bux/release_pool.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/statement.h"

namespace {

inline void putU32(uint8_t* p, uint32_t v) {
    // Writes the low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t getU32(const uint8_t* p) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Writes a term's image into a new chunk; the chunk or 0.
uint32_t DUVFSoupStoreTerm(DUVTSoupPrivate* soup, DUVBTerm* term) {
    // The work buffer is shared by the soup's term reads and writes. Rewinding makes the image
    // start at the front of the buffer, where the store call below takes it from, and overwrites
    // whatever image was there.
    BUXFDescriptorRewind(&soup->mWork);
    const uint32_t size = DUVFFlattenDeflate(&soup->mWork, term);
    return size ? DUVFSoupAllotAndStore(soup, soup->mWork.mBuffer, size) : 0;
}

}  // namespace

namespace duv_soup {

bool readRecord(DUVTSoupPrivate* soup, uint32_t chunk, StatementRecord* record) {
    // The 16 bytes are the value at 0, the term count at 4, the chunk of the term array at 8 and
    // the ancillary's chunk at 12, with 0 there for none.
    uint8_t b[kStatementRecordSize];
    if (!DUVFSoupFetch(soup, chunk, b, sizeof b)) return false;
    memcpy(&record->value, b, 4);  // an IEEE single in the file's (little-endian) order
    record->count = getU32(b + 4);
    record->terms = getU32(b + 8);
    record->ancillary = getU32(b + 12);
    return true;
}

bool readTermChunks(DUVTSoupPrivate* soup, const StatementRecord& record, std::vector<uint32_t>* chunks) {
    chunks->clear();
    // A statement without terms still has an array chunk, so the record is accepted only if the
    // store knows that chunk.
    if (record.count == 0) return soup->mStore->query_forTag(record.terms, nullptr);
    uint32_t length = 0;
    // The count must be backed by the chunk's bytes before anything is allocated for it.
    if (!soup->mStore->query_forLength_andCapacity(record.terms, &length, nullptr) ||
        uint64_t{record.count} * 4 > length)
        return false;
    std::vector<uint8_t> bytes(size_t{record.count} * 4);
    // The test above multiplies in 64 bits, so a count of 0x40000000 does not wrap to 0 and slip
    // through. Having passed it, `count * 4` is at most a 32-bit length and cannot overflow here.
    if (!DUVFSoupFetch(soup, record.terms, bytes.data(), record.count * 4)) return false;
    chunks->resize(record.count);
    for (uint32_t i = 0; i < record.count; ++i) (*chunks)[i] = getU32(bytes.data() + 4 * i);
    return true;
}

bool fetchImage(DUVTSoupPrivate* soup, uint32_t chunk, BUXTDescriptor* view, DUVTFlatHeader* header) {
    BUXTDescriptor* work = &soup->mWork;
    if (!chunk || !work->mBuffer) return false;
    uint32_t got = 0;
    // A one-block image comes straight from the file's mapping.
    const uint8_t* mapped = soup->mStore->peek(chunk, &got);
    // A mapped block longer than the work buffer is not copied; the fetch below handles it and
    // enlarges the buffer.
    const bool direct = mapped && got <= work->mLength;
    if (direct) {
        memcpy(work->mBuffer, mapped, got);
    } else {
        got = soup->mStore->fetch_bytes_length(chunk, work->mBuffer, work->mLength);
    }
    // A fetch that fills the buffer may have been cut short, so the real length is asked for. With
    // a 64-byte buffer, a 64-byte chunk is complete, while a 100-byte one makes the buffer grow
    // and is fetched again.
    if (!direct && got == work->mLength) {
        uint32_t length = 0;
        if (!soup->mStore->query_forLength_andCapacity(chunk, &length, nullptr)) return false;
        if (length > work->mLength) {
            const uint32_t size = (length + 3u) & ~3u;
            // Rounding up to a multiple of 4 turns 101 into 104, but a length within 3 of the
            // 32-bit limit can wrap to a small number, which the comparison catches.
            if (size < length || !BUXFDescriptorResize(work, size)) return false;
            got = soup->mStore->fetch_bytes_length(chunk, work->mBuffer, length);
            if (got != length) return false;
        }
    }
    if (got < kDUVFlatHeaderSize) return false;
    DUVTFlatHeader h;
    DUVFFlatHeaderDecode(work->mBuffer, &h);
    // Summed in 64 bits, so a huge length in a damaged header cannot wrap and pass the test
    // against `got`.
    const uint64_t need = uint64_t{kDUVFlatHeaderSize} + h.mLength;
    const uint64_t size = DUVFFlatImageSize(h.mLength);
    if (need > got) return false;
    if (size > got) {
        // The padding was not stored: supply it.
        if (size > work->mLength && !BUXFDescriptorResize(work, static_cast<uint32_t>(size))) return false;
        // The buffer may still hold bytes of an earlier image, so the padding is cleared
        // explicitly.
        memset(work->mBuffer + got, 0, static_cast<size_t>(size - got));
    }
    if (header) *header = h;
    *view = BUXTDescriptor{};
    // The view lies on the shared work buffer, not on a copy. It must be decoded before the next
    // image is fetched or stored, as matchStatement does term by term.
    return BUXFDescriptorInit(view, work->mBuffer, static_cast<uint32_t>(size));
}

DUVBTerm* DUVFSoupFetchTerm(DUVTSoupPrivate* soup, uint32_t chunk) {
    BUXTDescriptor view;
    if (!fetchImage(soup, chunk, &view, nullptr)) return nullptr;
    DUVBTerm* term = nullptr;
    return DUVFFlattenInflate(&view, &term) ? term : nullptr;
}

bool fetchTermHeader(DUVTSoupPrivate* soup, uint32_t chunk, DUVTFlatHeader* header) {
    uint8_t b[kDUVFlatHeaderSize];
    if (!DUVFSoupFetch(soup, chunk, b, sizeof b)) return false;
    DUVFFlatHeaderDecode(b, header);
    return true;
}

uint32_t DUVFSoupStoreStatement(DUVTSoupPrivate* soup, DUVCStatement* statement) {
    DUVCList* terms = statement->terms();
    const uint64_t n = terms ? terms->count() : 0;
    // The array takes four bytes per term and must fit in one chunk; testing first also limits the
    // allocations that follow.
    if (n > (kBUXChunkMaxLength / 4)) return 0;
    std::vector<uint32_t> stored;
    stored.reserve(static_cast<size_t>(n) + 3);
    // `stored` lists each chunk made so far, so a failure at any step can erase them all and
    // return 0.
    auto undo = [&]() {
        for (uint32_t chunk : stored) DUVFSoupErase(soup, chunk);
        return 0u;
    };
    std::vector<uint8_t> array(static_cast<size_t>(n) * 4);
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t chunk = DUVFSoupStoreTerm(soup, terms->fetchAtIndex(i));
        if (!chunk) return undo();
        stored.push_back(chunk);
        putU32(array.data() + 4 * i, chunk);
    }
    uint32_t ancillary = 0;
    if (statement->hasAncillary()) {
        ancillary = DUVFSoupStoreTerm(soup, statement->ancillary());
        if (!ancillary) return undo();
        stored.push_back(ancillary);
    }
    // Made even for zero terms, since readTermChunks expects the chunk to exist.
    const uint32_t arrayChunk = DUVFSoupAllotAndStore(soup, array.data(), static_cast<uint32_t>(n * 4));
    if (!arrayChunk) return undo();
    stored.push_back(arrayChunk);
    uint8_t record[kStatementRecordSize];
    const float value = statement->value();
    memcpy(record, &value, 4);
    putU32(record + 4, static_cast<uint32_t>(n));
    putU32(record + 8, arrayChunk);
    putU32(record + 12, ancillary);
    // The record comes last because it names the other chunks. A statement with two terms and an
    // ancillary takes five: two terms, the ancillary, the array and the record. The record is not
    // in `stored`, as nothing can fail after it.
    const uint32_t chunk = DUVFSoupAllotAndStore(soup, record, sizeof record);
    if (!chunk) return undo();
    return chunk;
}

bool DUVFSoupEraseStatement(DUVTSoupPrivate* soup, uint32_t chunk) {
    StatementRecord record;
    if (!readRecord(soup, chunk, &record)) return false;
    // The record's fields are already in memory, so its chunk can go first. If the record cannot
    // be read, nothing is erased.
    DUVFSoupErase(soup, chunk);
    if (record.ancillary) DUVFSoupErase(soup, record.ancillary);
    std::vector<uint32_t> terms;
    // The array must be read before it is erased below, since it is what names the term chunks.
    if (readTermChunks(soup, record, &terms))
        for (uint32_t term : terms)
            if (term) DUVFSoupErase(soup, term);
    if (record.terms) DUVFSoupErase(soup, record.terms);
    return true;
}

bool storedTermsEqual(DUVTSoupPrivate* soup, uint32_t recordChunk, DUVCList* terms) {
    StatementRecord record;
    std::vector<uint32_t> chunks;
    const uint64_t n = terms ? terms->count() : 0;
    // A record or array that cannot be read counts as unequal, just like a different number of
    // terms.
    if (!readRecord(soup, recordChunk, &record) || record.count != n || !readTermChunks(soup, record, &chunks))
        return false;
    // The decoded terms are needed only for the comparison and go with this pool.
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    bool same = true;
    for (uint32_t i = 0; same && i < n; ++i) {
        DUVBTerm* term = DUVFSoupFetchTerm(soup, chunks[i]);
        same = term && DUVFTermEquals(term, terms->fetchAtIndex(i));
    }
    if (pool) pool->release();
    return same;
}

bool storedIsKeyable(DUVTSoupPrivate* soup, uint32_t chunk, const DUVTFlatHeader& h) {
    if (h.mType == kDUVFlatSymbol || h.mType == kDUVFlatString) return true;
    // These kinds are refused by the header alone, without decoding: terms whose lowest `mFinal`
    // bit is clear, ranges, frames and binaries.
    if (!(h.mFinal & 1) || h.mType == kDUVFlatRange || h.mType == kDUVFlatFrame || h.mType == kDUVFlatBinary)
        return false;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVBTerm* term = DUVFSoupFetchTerm(soup, chunk);
    // The remaining kinds are decoded and put to the catalogs' rule. A term that cannot be decoded
    // counts as not keyable, so it goes on the side list, which indexed queries on that position
    // walk whatever their hash.
    const bool keyable = term && DUVFCatalogIsKeyable(term);
    if (pool) pool->release();
    return keyable;
}

bool readTree(DUVTSoupPrivate* soup, uint32_t chunk, DUVTSoupTree* tree) {
    // Chunk 0 stands for no tree, as in an unset side slot.
    if (!chunk) return false;
    // The fetch is given only the tree, so the chunk must be set in it first. After a failure
    // `mSelf` still holds that chunk, and a caller that reuses the struct has to reset it.
    tree->mSelf = chunk;
    return DUVFSoupFetchTree(soup, tree);
}

}  // namespace duv_soup
