// Conclusions a query record sent: a conclusion kept in two words (DUVTHeldConclusion), the set
// that finds a repeated one by hash (DUVTConclusionSet) and the history of them in order
// (DUVTSentHistory).

#include "reasoning/solver/solver_conclusions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "bux/hash.h"
#include "bux/object_memory.h"
#include "bux/toolbox.h"
#include "reasoning/messages/messages.h"
#include "reasoning/solver/solver_records_parts.h"
#include "reasoning/terms/conversions.h"

// --- conclusions sent ---

namespace {

// Mixes one more word into a running hash.
uint32_t mix(uint32_t hash, uint32_t word) {
    hash ^= word;
    hash *= 0x9e3779b1u;
    return hash ^ (hash >> 15);
}

// Spreads every bit over the others before the slot is taken from the low bits, so that the high
// bits count too.
uint32_t spread(uint32_t hash) {
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    return hash ^ (hash >> 16);
}

// The set's own hash of a conclusion, made of the hashes its label and terms keep (computed once
// per term, and the terms of a conclusion are mostly shared ones), rather than the statement's
// hash, which feeds every byte of the label and terms again and which a conclusion handed on
// from level to level never needs otherwise. The same fact gives the same hash here: its label
// text is equal and its terms feed the same bytes to the statement's hash (a pair that is one fact
// only because the statement's hashes of different bytes collide may be sent twice; nothing is
// ever taken for a fact it is not, as sameness is still `isSameFactAs`).
[[gnu::always_inline]] inline uint32_t conclusionHash(DUVCStatement* statement) {
    DUVCList* terms = statement->terms();
    uint64_t n = terms->count();
    uint32_t hash = mix(statement->label()->hashCode(), static_cast<uint32_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        hash = mix(hash, term ? term->hashCode() : 0);
    }
    return spread(hash);
}

}  // namespace

// --- a conclusion kept ---

void DUVTHeldConclusion::hold(DUVCStatement* statement, BUXCString* label, bool whole) {
    static_assert(alignof(DUVBTerm) >= 4 && alignof(DUVCStatement) >= 4, "kinds are marked in the low bits");
    mSecond = 0;
    if (!label || !DUVFSameLabel(label, statement->label()) || (whole && statement->hasAncillary())) {
        statement->retain();
        mFirst = reinterpret_cast<uintptr_t>(statement) | kStatement;
        return;
    }
    DUVCList* terms = statement->terms();
    // A list that lies in another fact's own block (a conclusion sharing the terms of the answer
    // it was drawn from) is held as it is: its count is the fact's, on the line that making the
    // conclusion has just written, where counting its terms would write theirs (symbols that the
    // holders' workers count too). It keeps the fact's block (statement and list, one allocation)
    // for as long as the conclusion is held, where the terms alone would have stayed. The class
    // is final: comparing the type is enough, and cheaper than a cast; its type's record is one
    // object in the program, so comparing addresses is enough too, where comparing the records
    // compares their names' texts. The conclusion's own list (a climbed conclusion, one passed
    // on, made in one block) is not held so: its block would stay as long as the record, where
    // its two terms cost nothing more (a level of a recursion keeps one, and each of a
    // question's answers is held by two records).
    if (&typeid(*terms) == &typeid(duv_statement::InPlaceList) &&
        static_cast<duv_statement::InPlaceList*>(terms)->owner() != statement) {
        terms->retain();
        mFirst = reinterpret_cast<uintptr_t>(terms) | kList;
        return;
    }
    uint64_t n = terms->count();
    DUVBTerm* a = n >= 1 && n <= 2 ? terms->fetchAtIndex(0) : nullptr;
    DUVBTerm* b = n == 2 ? terms->fetchAtIndex(1) : nullptr;
    if (a && (n == 1 || b)) {
        a->retain();
        mFirst = reinterpret_cast<uintptr_t>(a) | (n == 1 ? kOne : kTwo);
        if (b) {
            b->retain();
            mSecond = reinterpret_cast<uintptr_t>(b);
        }
        return;
    }
    terms->retain();
    mFirst = reinterpret_cast<uintptr_t>(terms) | kList;
}

void DUVTHeldConclusion::release() {
    if (BUXBObject* held = first()) held->release();
    if (DUVBTerm* term = second()) term->release();
    mFirst = mSecond = 0;
}

DUVTHeldConclusion DUVTHeldConclusion::retained() const {
    DUVTHeldConclusion copy;
    BUXBObject* held = first();
    DUVBTerm* term = second();
    if (held) held->retain();
    if (term) term->retain();
    copy.mFirst = reinterpret_cast<uintptr_t>(held) | kind();
    copy.mSecond = reinterpret_cast<uintptr_t>(term);
    return copy;
}

uint64_t DUVTHeldConclusion::termCount() const {
    switch (kind()) {
        case kTwo: return 2;
        case kOne: return 1;
        case kList: return static_cast<DUVCList*>(first())->count();
        default: {
            DUVCList* terms = static_cast<DUVCStatement*>(first())->terms();
            return terms ? terms->count() : 0;
        }
    }
}

DUVBTerm* DUVTHeldConclusion::termAt(uint64_t index) const {
    switch (kind()) {
        case kTwo:
        case kOne: return index == 0 ? static_cast<DUVBTerm*>(first()) : index == 1 ? second() : nullptr;
        case kList: return static_cast<DUVCList*>(first())->fetchAtIndex(index);
        default: {
            DUVCList* terms = static_cast<DUVCStatement*>(first())->terms();
            return terms && index < terms->count() ? terms->fetchAtIndex(index) : nullptr;
        }
    }
}

void DUVTHeldConclusion::prefetch() const {
    __builtin_prefetch(first(), 1);
    if (DUVBTerm* term = second()) __builtin_prefetch(term, 1);
}

bool DUVTHeldConclusion::sameFact(DUVCStatement* statement, BUXCString* label) const {
    uintptr_t k = kind();
    if (k == kStatement) return static_cast<DUVCStatement*>(first())->isSameFactAs(statement);
    if (!DUVFSameLabel(label, statement->label())) return false;
    DUVCList* terms = statement->terms();
    if (k == kList && static_cast<DUVCList*>(first()) == terms) return true;
    uint64_t count = k == kTwo ? 2 : k == kOne ? 1 : static_cast<DUVCList*>(first())->count();
    if (terms->count() != count) return false;
    // Most repeats are made anew from the very terms (symbols read once are one object): the same
    // fact, and the same hash, without reading the terms' bytes again.
    auto heldAt = [&](uint64_t i) -> DUVBTerm* {
        if (k == kList) return static_cast<DUVCList*>(first())->fetchAtIndex(i);
        return i == 0 ? static_cast<DUVBTerm*>(first()) : second();
    };
    bool same = true;
    for (uint64_t i = 0; i < count && same; ++i) same = heldAt(i) == terms->fetchAtIndex(i);
    if (same) return true;
    for (uint64_t i = 0; i < count; ++i)
        if (!DUVFTermsAreSame(heldAt(i), terms->fetchAtIndex(i))) return false;
    // Equal terms of other objects: the same fact only when the statement's hashes agree too, as
    // `isSameFactAs` has it (rare enough to make the list the hash is taken over).
    BUXTRef<DUVCList> held;
    if (k == kList) {
        held = BUXTRef<DUVCList>::retain(static_cast<DUVCList*>(first()));
    } else {
        DUVBTerm* pair[2] = {heldAt(0), heldAt(1)};
        DUVCList* made = DUVCList::alloc();
        if (made) made = made->initWithTerms_length(pair, count);
        held = BUXTRef<DUVCList>::adopt(made);
        if (!held) return false;
    }
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    label->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
    return held->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state) == statement->hashCode();
}

BUXTRef<DUVCStatement> DUVTHeldConclusion::statement(BUXCString* label, float value) const {
    uintptr_t k = kind();
    if (k == kStatement) return BUXTRef<DUVCStatement>::retain(static_cast<DUVCStatement*>(first()));
    BUXTRef<DUVCList> terms;
    if (k == kList) {
        terms = BUXTRef<DUVCList>::retain(static_cast<DUVCList*>(first()));
    } else {
        DUVBTerm* pair[2] = {static_cast<DUVBTerm*>(first()), second()};
        DUVCList* made = DUVCList::alloc();
        if (made) made = made->initWithTerms_length(pair, k == kTwo ? 2 : 1);
        terms = BUXTRef<DUVCList>::adopt(made);
        if (!terms) return {};
    }
    DUVCStatement* made = DUVCStatement::alloc();
    if (made) made = made->initWithLabel_terms_andValue(label, terms.get(), value);
    return BUXTRef<DUVCStatement>::adopt(made);
}

// --- conclusions sent ---

// An index block: this header, then a byte of the hash per slot (0 for a free slot), then the
// slots' entries. A slot keeps the entry's number only: the full hash is read from the entry (or
// made again from its terms) when the block splits or doubles, and a probe reads an
// entry only where the byte agrees (one in 255 of the others on average).
struct DUVTConclusionSet::Block {
    uint32_t mBytes;     // the block's size, header included
    uint32_t mDepth;     // its entries' hashes agree in this many low bits
    uint32_t mCapacity;  // slots
    uint32_t mCount;     // entries indexed

    static constexpr uint32_t kFirstBytes = 128;

    static constexpr uint32_t capacityOf(uint32_t bytes) {
        return static_cast<uint32_t>((bytes - sizeof(Block)) / (1 + sizeof(uint32_t)));
    }
    static constexpr size_t entriesOffset(uint32_t capacity) { return (size_t(capacity) + 3) & ~size_t(3); }
    uint8_t* tags() { return reinterpret_cast<uint8_t*>(this + 1); }
    uint32_t* entries() { return reinterpret_cast<uint32_t*>(tags() + entriesOffset(mCapacity)); }
    // The byte a hash leaves in its slot: bits mixed from all of it (the low ones pick the block,
    // the high ones the probe's start), never 0.
    static uint8_t tagOf(uint32_t hash) {
        uint8_t tag = static_cast<uint8_t>((hash * 0x2545f491u) >> 24);
        return tag ? tag : 1;
    }
    // Where a hash's probe starts among `capacity` slots: from its high bits, as the low ones pick
    // the block.
    static uint32_t start(uint32_t hash, uint32_t capacity) {
        return static_cast<uint32_t>((uint64_t(hash) * capacity) >> 32);
    }
    uint32_t start(uint32_t hash) const { return start(hash, mCapacity); }
    uint32_t next(uint32_t at) const { return at + 1 == mCapacity ? 0 : at + 1; }
    // The first free slot of the hash's probe run.
    uint32_t freeSlot(uint32_t hash) {
        const uint8_t* all = tags();
        uint32_t at = start(hash);
        while (all[at]) at = next(at);
        return at;
    }
    // Indexes an entry (its number plus one) by its hash.
    void put(uint32_t entry, uint32_t hash) { putAt(freeSlot(hash), entry, hash); }
    // The same at the free slot that ends the hash's probe run, found already.
    void putAt(uint32_t at, uint32_t entry, uint32_t hash) {
        tags()[at] = tagOf(hash);
        entries()[at] = entry;
        ++mCount;
    }
    // Room for one more at most three quarters full (a join holds a conclusion per answer, in two
    // records); when it cannot split any more, up to one free slot.
    bool roomy() const { return (mCount + 1) * 4 <= mCapacity * 3; }

    static Block* make(uint32_t bytes, uint32_t depth) {
        static_assert(sizeof(Block) % alignof(uint32_t) == 0, "the tags follow the header aligned");
        static_assert(sizeof(Block) + entriesOffset(capacityOf(kBUXSmallBlockMax)) +
                              capacityOf(kBUXSmallBlockMax) * sizeof(uint32_t) <= kBUXSmallBlockMax,
                      "a block's slots fit in it");
        static_assert(sizeof(Block) + entriesOffset(capacityOf(kFirstBytes)) +
                              capacityOf(kFirstBytes) * sizeof(uint32_t) <= kFirstBytes,
                      "a first block's slots fit in it");
        static_assert(capacityOf(kBUXSmallBlockMax) <= UINT16_MAX, "a lone block's slots fit the set's count of them");
        auto* block = static_cast<Block*>(allocBytes(bytes));
        if (!block) return nullptr;
        block->mBytes = bytes;
        block->mDepth = depth;
        block->mCapacity = capacityOf(bytes);
        block->mCount = 0;
        // The entries of free slots are never read: only the tags need zeroing.
        std::memset(block->tags(), 0, block->mCapacity);
        return block;
    }
    static void free(Block* block) { freeBytes(block, block->mBytes); }
};

namespace {
// The directory stops doubling at 2^20 entries (4 or 8 MiB), far beyond any set that is not made
// of colliding hashes; a block that cannot split then fills up to its last free slot.
constexpr uint32_t kMaxDepth = 20;

// The set's hash of a conclusion it keeps, equal to that of the statement it was held from: the
// record's label for one kept by its terms or term list (equal labels hash alike).
uint32_t heldHash(const DUVTHeldConclusion& held, uint32_t labelHash) {
    uintptr_t k = held.kind();
    if (k == DUVTHeldConclusion::kStatement) return conclusionHash(static_cast<DUVCStatement*>(held.first()));
    if (k == DUVTHeldConclusion::kList) {
        auto* terms = static_cast<DUVCList*>(held.first());
        uint64_t n = terms->count();
        uint32_t hash = mix(labelHash, static_cast<uint32_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
            DUVBTerm* term = terms->fetchAtIndex(i);
            hash = mix(hash, term ? term->hashCode() : 0);
        }
        return spread(hash);
    }
    uint32_t hash = mix(labelHash, k == DUVTHeldConclusion::kTwo ? 2u : 1u);
    hash = mix(hash, static_cast<DUVBTerm*>(held.first())->hashCode());
    if (k == DUVTHeldConclusion::kTwo) hash = mix(hash, held.second()->hashCode());
    return spread(hash);
}
}  // namespace

uint32_t DUVTConclusionSet::rehash(Block* block, uint32_t* numbers, uint32_t* hashes, BUXCString* label) const {
    // The entries lie anywhere in the set's runs and their terms anywhere in memory: the slots
    // are read once, each entry's line asked for as it is found, then its terms' lines, and only
    // then are the hashes made.
    uint32_t capacity = block->mCapacity;
    const uint8_t* tags = block->tags();
    const uint32_t* entries = block->entries();
    uint32_t n = 0;
    uint32_t units = iNarrow ? 1 : kWideUnits;
    for (uint32_t i = 0; i < capacity; ++i) {
        if (!tags[i]) continue;
        uint32_t number = entries[i];
        __builtin_prefetch(&iEntries[size_t(number - 1) * units]);
        numbers[n++] = number;
    }
    if (iHashesKept && !iNarrow) {
        for (uint32_t i = 0; i < n; ++i) hashes[i] = heldAt(numbers[i] - 1).keptHash();
        return n;
    }
    DUVTHeldConclusion held[Block::capacityOf(kBUXSmallBlockMax)];
    for (uint32_t i = 0; i < n; ++i) {
        held[i] = heldAt(numbers[i] - 1);
        held[i].prefetch();
    }
    uint32_t labelHash = label ? label->hashCode() : 0;
    for (uint32_t i = 0; i < n; ++i) hashes[i] = heldHash(held[i], labelHash);
    return n;
}

bool DUVTConclusionSet::doubleDirectory() {
    if (iDepth >= kMaxDepth) return false;
    uint32_t n = 1u << iDepth;
    if (iDepth < kInlineDepth) {
        for (uint32_t j = 0; j < n; ++j) iInline[j + n] = iInline[j];
        ++iDepth;
        return true;
    }
    auto* fresh = static_cast<Block**>(allocBytes(size_t(n) * 2 * sizeof(Block*)));
    if (!fresh) return false;
    Block** old = directory();
    for (uint32_t j = 0; j < n; ++j) fresh[j] = fresh[j + n] = old[j];
    if (iDirectory) freeBytes(iDirectory, size_t(n) * sizeof(Block*));
    iDirectory = fresh;
    ++iDepth;
    return true;
}

uint32_t DUVTConclusionSet::expectedDepth() const {
    if (iExpected <= iCount) return 0;
    uint64_t held = uint64_t(iCount) + 1;
    uint64_t target = iExpected <= held * 128 ? iExpected : held * 64;
    // Three quarters of a full-sized block each, as a block holds before it splits.
    constexpr uint64_t kPerBlock = Block::capacityOf(kBUXSmallBlockMax) * 3 / 4;
    uint32_t depth = 0;
    while (depth < kMaxDepth && (uint64_t(1) << depth) * kPerBlock < target) ++depth;
    return depth > iDepth ? depth : 0;
}

bool DUVTConclusionSet::spreadTo(uint32_t depth, BUXCString* label) {
    uint32_t blocks = 1u << depth;
    auto* fresh = static_cast<Block**>(allocBytes(size_t(blocks) * sizeof(Block*)));
    if (!fresh) return false;
    uint32_t made = 0;
    for (; made < blocks; ++made) {
        fresh[made] = Block::make(kBUXSmallBlockMax, depth);
        if (!fresh[made]) break;
    }
    auto dropFresh = [&] {
        for (uint32_t j = 0; j < made; ++j) Block::free(fresh[j]);
        freeBytes(fresh, size_t(blocks) * sizeof(Block*));
        return false;
    };
    if (made < blocks) return dropFresh();
    // The entries in the order they were held, each by the hash it keeps or made again from its
    // terms, a run at a time (their terms lie anywhere in memory).
    uint32_t labelHash = label ? label->hashCode() : 0;
    bool kept = iHashesKept && !iNarrow;
    constexpr uint32_t kAtOnce = 64;
    DUVTHeldConclusion held[kAtOnce];
    for (uint32_t first = 0; first < iCount; first += kAtOnce) {
        uint32_t end = std::min(iCount, first + kAtOnce);
        if (!kept) {
            for (uint32_t i = first; i < end; ++i) {
                held[i - first] = heldAt(i);
                held[i - first].prefetch();
            }
        }
        for (uint32_t i = first; i < end; ++i) {
            uint32_t hash = kept ? heldAt(i).keptHash() : heldHash(held[i - first], labelHash);
            Block* block = fresh[hash & (blocks - 1)];
            // Hashes that crowd one block leave the index as it is: it splits as it would have.
            if (block->roomy()) {
                block->put(i + 1, hash);
            } else {
                return dropFresh();
            }
        }
    }
    freeIndex();
    iDirectory = fresh;
    iDepth = static_cast<uint8_t>(depth);
    return true;
}

void DUVTConclusionSet::freeIndex() {
    Block** dir = directory();
    uint32_t entries = 1u << iDepth;
    for (uint32_t j = 0; j < entries; ++j) {
        Block* block = dir[j];
        if (!block) continue;
        // Its other entries follow every 2^depth: they are emptied, so it is let go once.
        for (uint32_t k = j; k < entries; k += 1u << block->mDepth) dir[k] = nullptr;
        Block::free(block);
    }
    if (iDirectory) freeBytes(iDirectory, size_t(entries) * sizeof(Block*));
    iDirectory = nullptr;
    for (Block*& entry : iInline) entry = nullptr;
}

bool DUVTConclusionSet::makeRoom(uint32_t hash, BUXCString* label) {
    uint32_t numbers[Block::capacityOf(kBUXSmallBlockMax)];
    uint32_t hashes[Block::capacityOf(kBUXSmallBlockMax)];
    for (;;) {
        Block** dir = directory();
        uint32_t index = hash & ((1u << iDepth) - 1);
        Block* block = dir[index];
        if (!block) {
            // The first statement: one small block.
            dir[index] = Block::make(Block::kFirstBytes, 0);
            if (dir[index]) iFirstCapacity = static_cast<uint16_t>(dir[index]->mCapacity);
            return dir[index] != nullptr;
        }
        if (block->roomy()) return true;
        // A full-sized block that would split while more conclusions are expected: the index is
        // made at once for them.
        if (iExpected > iCount && !iSpreadFailed && block->mBytes == kBUXSmallBlockMax) {
            uint32_t depth = expectedDepth();
            if (depth > kInlineDepth) {
                if (spreadTo(depth, label)) continue;
                // Hashes that crowd a block (or no memory): the index grows a block at a time
                // from then on, rather than trying again at every conclusion.
                iSpreadFailed = true;
            }
        }
        Block* low = nullptr;
        Block* high = nullptr;
        if (iDepth == 0 && block->mBytes < kBUXSmallBlockMax) {
            // The only block doubles until it is as large as a block may be.
            low = Block::make(block->mBytes * 2, 0);
            if (!low) return false;
            uint32_t n = rehash(block, numbers, hashes, label);
            for (uint32_t i = 0; i < n; ++i) low->put(numbers[i], hashes[i]);
            dir[0] = low;
            iFirstCapacity = static_cast<uint16_t>(low->mCapacity);
            Block::free(block);
            continue;
        }
        // The block splits by its next hash bit, the directory doubling first when it tells the
        // block apart by no more bits than the block's entries share.
        uint32_t depth = block->mDepth;
        bool split = depth < 32 && (depth < iDepth || doubleDirectory());
        if (split) {
            low = Block::make(kBUXSmallBlockMax, depth + 1);
            high = low ? Block::make(kBUXSmallBlockMax, depth + 1) : nullptr;
            if (!high) {
                if (low) Block::free(low);
                split = false;
            }
        }
        if (!split) return block->mCount + 1 < block->mCapacity;
        uint32_t n = rehash(block, numbers, hashes, label);
        for (uint32_t i = 0; i < n; ++i) ((hashes[i] >> depth) & 1u ? high : low)->put(numbers[i], hashes[i]);
        dir = directory();
        uint32_t step = 1u << depth;
        for (uint32_t j = hash & (step - 1); j < (1u << iDepth); j += step) dir[j] = (j >> depth) & 1u ? high : low;
        Block::free(block);
        // All of them may have gone to the side this hash picks: look again.
    }
}

// Inline in its two callers: the check and hold pays no call for it.
[[gnu::always_inline]] inline int64_t DUVTConclusionSet::probe(Block* block, uint32_t hash, DUVCStatement* statement,
                                                               BUXCString* label,
                                 double margin, bool exact, uint32_t* freeAt) {
    // The first tag's line and the header's are asked for at once: every block but a lone small
    // one has the largest size, so the probe's start needs nothing from the header.
    uint32_t capacity = iDepth ? Block::capacityOf(kBUXSmallBlockMax) : iFirstCapacity;
    uint32_t at = Block::start(hash, capacity);
    const uint8_t* tags = block->tags();
    __builtin_prefetch(&tags[at]);
    __builtin_prefetch(block);
    const uint32_t* entries = reinterpret_cast<const uint32_t*>(tags + Block::entriesOffset(capacity));
    // Every value of a fact sits in the probe run of the fact's hash; an entry is read only where
    // the tag agrees, and a fact is told by its terms, never by its hash.
    uint8_t tag = Block::tagOf(hash);
    float value = statement->value();
    for (; tags[at]; at = at + 1 == capacity ? 0 : at + 1) {
        if (tags[at] != tag) continue;
        uint32_t index = entries[at] - 1;
        float heldValue = valueAt(index);
        bool near = exact ? heldValue == value
                          : margin > std::fabs(static_cast<double>(heldValue) - static_cast<double>(value));
        if (near && heldAt(index).sameFact(statement, label)) return index;
    }
    if (freeAt) *freeAt = at;
    return -1;
}

// Inline in appendEntry: every conclusion a narrow set holds asks it.
[[gnu::always_inline]] inline bool DUVTConclusionSet::narrowOf(const DUVTHeldConclusion& held, Unit* unit) {
    if (held.kind() != DUVTHeldConclusion::kTwo) return false;
    uintptr_t a = reinterpret_cast<uintptr_t>(held.first());
    uintptr_t b = reinterpret_cast<uintptr_t>(held.second());
    if (((a | b) & 15) != 0) return false;
    if (iCount == 0) {
        // The base lies 16 GiB below the first term (or at 0), so that terms on either side of
        // it fit.
        uintptr_t low = std::min(a, b);
        uintptr_t below = uintptr_t(1) << 34;
        uintptr_t base = low > below ? low - below : 0;
        if ((base >> kBaseShift) > UINT32_MAX) return false;
        iBase = static_cast<uint32_t>(base >> kBaseShift);
    }
    uintptr_t base = uintptr_t(iBase) << kBaseShift;
    uintptr_t most = (uintptr_t(kNarrowOffset) << 4) + base;
    if (a < base || b < base || a > most || b > most) return false;
    uint32_t code = held.code();
    unit->mFirst = static_cast<uint32_t>((a - base) >> 4) | (code & 1u) << 31;
    unit->mSecond = static_cast<uint32_t>((b - base) >> 4) | (code >> 1) << 31;
    return true;
}

// Appends the statement's entry (and its value where values are kept wide) after the last one;
// `hash`, when given, is kept in a wide entry while the set keeps hashes so. False, with nothing
// changed, when there is no room. Shared by the two ways of holding, inline in each.
[[gnu::always_inline]] inline bool DUVTConclusionSet::appendEntry(DUVCStatement* statement, BUXCString* label,
                                                                  const uint32_t* hash) {
    float value = statement->value();
    int32_t code = 0;
    if (!iWide) {
        // Most sets hold one value (a join's answers are all 1): its code is told at once.
        uint32_t bits, first;
        std::memcpy(&bits, &value, sizeof bits);
        std::memcpy(&first, &iCodes[0], sizeof first);
        if (iCoded == 0 || bits != first) code = codeOf(value);
    }
    if (code < 0) {
        if (!widen()) return false;
        code = 0;
    }
    DUVTHeldConclusion held;
    // A conclusion of the record's label on another fact's own list (a join's, drawn from its
    // answer) is held by that list, as `hold` holds it, without the call: retaining the list
    // retains its fact.
    DUVCList* terms = statement->terms();
    if (label && statement->label() == label && &typeid(*terms) == &typeid(duv_statement::InPlaceList) &&
        static_cast<duv_statement::InPlaceList*>(terms)->owner() != statement) {
        static_cast<duv_statement::InPlaceList*>(terms)->owner()->retain();
        held.mFirst = reinterpret_cast<uintptr_t>(terms) | DUVTHeldConclusion::kList;
        held.mSecond = 0;
    } else {
        held.hold(statement, label, false);
    }
    held.setCode(static_cast<uint32_t>(code));
    Unit narrow{0, 0};
    bool isNarrow = iNarrow && narrowOf(held, &narrow);
    if (iNarrow && !isNarrow && !widenEntries(label)) {
        held.release();
        return false;
    }
    uint32_t units = isNarrow ? 1 : kWideUnits;
    // A full entry's units lie side by side: every entry is written out in full from an even
    // count on, into runs of even sizes.
    Unit* entry = iEntries.appendTogether(units);
    float* wide = entry && iWide ? iWide->append() : nullptr;
    if (!entry || (iWide && !wide)) {
        if (entry)
            for (uint32_t u = 0; u < units; ++u) iEntries.dropLast();
        held.release();
        return false;
    }
    if (wide) *wide = value;
    if (isNarrow) {
        *entry = narrow;
    } else {
        if (hash && iHashesKept && !held.keepHash(*hash)) iHashesKept = false;
        // Word by word: `held` was just written a word at a time, and a copy of both at once would
        // have to wait for those stores to reach the cache rather than take them as they stand.
        auto* to = reinterpret_cast<unsigned char*>(entry);
        uintptr_t first = held.mFirst;
        uintptr_t second = held.mSecond;
        std::memcpy(to, &first, sizeof first);
        std::memcpy(to + sizeof first, &second, sizeof second);
    }
    return true;
}

// Both ways of checking, the hash given or made, come here, inline in each.
[[gnu::always_inline]] inline bool DUVTConclusionSet::checkOrHoldAt(DUVCStatement* statement, double margin,
                                                                    BUXCString* label, uint32_t hash,
                                                                    uint32_t absentAt) {
    Block* block = blockOf(hash);
    // The probe run ends at the free slot the conclusion takes, unless the block grows first.
    // Where the run was read already and no entry had the hash's tag, no probe would find one.
    uint32_t at = absentAt;
    if (__builtin_expect(!block, 0)) {
        // A few conclusions and no index: they are read one by one, and the next one joins them
        // unindexed while they stay few; else all of them are indexed first.
        if (iCount != 0 && scan(statement, label, margin, false) >= 0) return true;
        if (iCount < kScanMax) {
            if (!appendEntry(statement, label, &hash)) return false;
            ++iCount;
            ++iUnindexed;
            return false;
        }
        indexHeld(label);
        block = blockOf(hash);
        at = kNoSlot;
        if (block && probe(block, hash, statement, label, margin, false, &at) >= 0) return true;
    } else if (at == kNoSlot) {
        at = 0;
        if (probe(block, hash, statement, label, margin, false, &at) >= 0) return true;
    }
    if (iCount == UINT32_MAX - 1) return false;
    bool placed = block && block->roomy();
    if (!placed) {
        if (!makeRoom(hash, label)) return false;
        block = blockOf(hash);
    }
    if (!appendEntry(statement, label, &hash)) return false;
    ++iCount;
    if (placed)
        block->putAt(at, iCount, hash);
    else
        block->put(iCount, hash);
    return false;
}

int64_t DUVTConclusionSet::scan(DUVCStatement* statement, BUXCString* label, double margin, bool exact) const {
    float value = statement->value();
    for (uint32_t index = 0; index < iCount; ++index) {
        float heldValue = valueAt(index);
        bool near = exact ? heldValue == value
                          : margin > std::fabs(static_cast<double>(heldValue) - static_cast<double>(value));
        if (near && heldAt(index).sameFact(statement, label)) return index;
    }
    return -1;
}

bool DUVTConclusionSet::checkOrHoldHashed(DUVCStatement* statement, double margin, BUXCString* label,
                                          uint32_t hash, uint32_t absentAt) {
    if (!statement) return false;
    return checkOrHoldAt(statement, margin, label, hash, absentAt);
}

bool DUVTConclusionSet::checkOrHold(DUVCStatement* statement, double margin, BUXCString* label) {
    if (!statement) return false;
    indexHeldFirst(label);
    return checkOrHoldAt(statement, margin, label, conclusionHash(statement), kNoSlot);
}

bool DUVTConclusionSet::holdNew(DUVCStatement* statement, BUXCString* label) {
    if (!statement || iCount == UINT32_MAX - 1) return false;
    if (!appendEntry(statement, label, nullptr)) return false;
    ++iCount;
    ++iUnindexed;
    return true;
}

void DUVTConclusionSet::indexHeld(BUXCString* label) {
    uint32_t count = iCount;
    uint32_t labelHash = label ? label->hashCode() : 0;
    for (uint32_t i = count - iUnindexed; i < count; ++i) {
        DUVTHeldConclusion held = heldAt(i);
        uint32_t hash = heldHash(held, labelHash);
        // The index, and a spread of it, see the entries indexed so far, as if this one were the
        // next to be held.
        iCount = i;
        bool room = makeRoom(hash, label);
        iCount = count;
        // Without room the entry stays out of the index, as checkOrHold leaves out one it has no
        // room for.
        if (!room) continue;
        // A wide entry keeps its hash where the others do (widenEntries may have written it).
        if (!iNarrow && iHashesKept && ((held.mFirst | held.mSecond) & ~DUVTHeldConclusion::kAddress) == 0) {
            if (held.keepHash(hash))
                std::memcpy(static_cast<void*>(&iEntries[size_t(i) * kWideUnits]), &held, sizeof held);
            else
                iHashesKept = false;
        }
        blockOf(hash)->put(i + 1, hash);
    }
    iUnindexed = 0;
}

template <class Visit>
bool DUVTConclusionSet::anyInRun(uint32_t hash, Visit visit, uint32_t* endAt) const {
    if (endAt) *endAt = kNoSlot;
    Block* block = blockOf(hash);
    if (!block) {
        // No index: every entry is a candidate (the visit tells the fact).
        for (uint32_t index = 0; index < iCount; ++index)
            if (visit(index)) return true;
        return false;
    }
    // As a probe: the block's size is known without its header, whose line need not come in.
    uint32_t capacity = iDepth ? Block::capacityOf(kBUXSmallBlockMax) : iFirstCapacity;
    const uint8_t* tags = block->tags();
    const uint32_t* entries = reinterpret_cast<const uint32_t*>(tags + Block::entriesOffset(capacity));
    uint8_t tag = Block::tagOf(hash);
    uint32_t at = Block::start(hash, capacity);
    for (; tags[at]; at = at + 1 == capacity ? 0 : at + 1)
        if (tags[at] == tag && visit(entries[at] - 1)) return true;
    if (endAt) *endAt = at;
    return false;
}

bool DUVTConclusionSet::holdsTerms(BUXCString* label, DUVBTerm* const* terms, uint32_t count, float value,
                                   double margin, uint32_t* hash, uint32_t* absentAt) const {
    if (absentAt) *absentAt = kNoSlot;
    if (!label) return false;
    indexHeldFirst(label);
    // conclusionHash of a statement with this label and these terms.
    uint32_t mixed = mix(label->hashCode(), count);
    for (uint32_t i = 0; i < count; ++i) mixed = mix(mixed, terms[i]->hashCode());
    mixed = spread(mixed);
    if (hash) *hash = mixed;
    if (iCount == 0) return false;
    // The run's end counts only where no entry had the tag (a probe would then find none).
    bool tagged = false;
    uint32_t endAt = kNoSlot;
    bool held = anyInRun(mixed, [&](uint32_t index) {
        tagged = true;
        if (!(margin > std::fabs(static_cast<double>(valueAt(index)) - static_cast<double>(value)))) return false;
        const DUVTHeldConclusion held = heldAt(index);
        uintptr_t kind = held.kind();
        if (kind == DUVTHeldConclusion::kStatement) return false;
        auto* list = kind == DUVTHeldConclusion::kList ? static_cast<DUVCList*>(held.first()) : nullptr;
        uint64_t n = list ? list->count() : kind == DUVTHeldConclusion::kTwo ? 2 : 1;
        if (n != count) return false;
        for (uint32_t i = 0; i < count; ++i) {
            DUVBTerm* kept = list     ? list->fetchAtIndex(i)
                             : i == 0 ? static_cast<DUVBTerm*>(held.first())
                                      : held.second();
            if (kept != terms[i]) return false;
        }
        return true;
    }, &endAt);
    if (absentAt && !held && !tagged) *absentAt = endAt;
    return held;
}

void DUVTConclusionSet::forEachEntryOfFact(DUVCStatement* statement, BUXCString* label,
                                           void (*visit)(void*, uint32_t), void* context, uint32_t below) const {
    if (!statement || iCount == 0) return;
    indexHeldFirst(label);
    // The same walk as a look-up's: every value of a fact lies in the probe run of its hash.
    anyInRun(conclusionHash(statement), [&](uint32_t index) {
        if (index < below && heldAt(index).sameFact(statement, label)) visit(context, index);
        return false;
    });
}

int64_t DUVTConclusionSet::indexOf(DUVCStatement* statement, BUXCString* label) {
    if (!statement || iCount == 0) return -1;
    indexHeldFirst(label);
    uint32_t hash = conclusionHash(statement);
    Block* block = blockOf(hash);
    return block ? probe(block, hash, statement, label, 0.0, true) : scan(statement, label, 0.0, true);
}

void DUVTConclusionSet::clear() {
    freeIndex();
    iDepth = 0;
    iExpected = 0;
    iSpreadFailed = false;
    // What is held lies anywhere in memory, and most of it is let go at a question's end,
    // thousands at a time: a run's terms are asked for first, and only then released.
    constexpr uint32_t kAtOnce = 64;
    if (iNarrow) {
        for (uint32_t first = 0; first < iCount; first += kAtOnce) {
            uint32_t end = std::min(iCount, first + kAtOnce);
            for (uint32_t i = first; i < end; ++i) heldAt(i).prefetch();
            for (uint32_t i = first; i < end; ++i) heldAt(i).release();
        }
    } else {
        // Full entries lie whole within a run: each run is read where it lies.
        iEntries.forEachRun([](Unit* run, uint32_t units) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(run);
            uint32_t n = units / kWideUnits;
            DUVTHeldConclusion held;
            for (uint32_t first = 0; first < n; first += kAtOnce) {
                uint32_t end = n - first > kAtOnce ? first + kAtOnce : n;
                for (uint32_t i = first; i < end; ++i) {
                    std::memcpy(static_cast<void*>(&held), bytes + size_t(i) * sizeof held, sizeof held);
                    held.prefetch();
                }
                for (uint32_t i = first; i < end; ++i) {
                    std::memcpy(static_cast<void*>(&held), bytes + size_t(i) * sizeof held, sizeof held);
                    held.release();
                }
            }
        });
    }
    iEntries.clear();
    iCount = 0;
    iUnindexed = 0;
    iBase = 0;
    iNarrow = DUVTHeldConclusion::kWide;
    delete iWide;
    iWide = nullptr;
    iCoded = 0;
    iHashesKept = true;
}

int32_t DUVTConclusionSet::codeOf(float value) {
    for (uint32_t code = 0; code < iCoded; ++code)
        if (std::memcmp(&iCodes[code], &value, sizeof value) == 0) return static_cast<int32_t>(code);
    if (iCoded == kCodes) return -1;
    iCodes[iCoded] = value;
    return static_cast<int32_t>(iCoded++);
}

bool DUVTConclusionSet::widenEntries(BUXCString* label) {
    DUVTRuns<Unit> wide;
    uint32_t labelHash = label ? label->hashCode() : 0;
    bool kept = true;
    for (uint32_t i = 0; i < iCount; ++i) {
        for (uint32_t u = 0; u < kWideUnits; ++u)
            if (!wide.append()) return false;
        DUVTHeldConclusion held = heldAt(i);
        if (kept) kept = held.keepHash(heldHash(held, labelHash));
        std::memcpy(&wide[size_t(i) * kWideUnits], static_cast<const void*>(&held), sizeof held);
    }
    // The narrow runs go with `wide` (what they hold is the entries' now).
    iEntries.swap(wide);
    iNarrow = false;
    iHashesKept = kept;
    return true;
}

bool DUVTConclusionSet::widen() {
    auto* wide = new (std::nothrow) DUVTRuns<float>();
    if (!wide) return false;
    for (uint32_t i = 0; i < iCount; ++i) {
        float* value = wide->append();
        if (!value) {
            delete wide;
            return false;
        }
        *value = iCodes[heldAt(i).code()];
    }
    iWide = wide;
    return true;
}

// --- conclusions sent, in order ---

void DUVTSentHistory::makeNamed() {
    if (!iNamed && !(iNamed = new (std::nothrow) Named)) throw std::bad_alloc();
}

void DUVTSentHistory::spell() {
    makeNamed();
    uint32_t written = 0;
    for (; written < iPrefix; ++written) {
        Sent* sent = iNamed->append();
        if (!sent) {
            while (written--) iNamed->dropLast();
            throw std::bad_alloc();
        }
        *sent = Sent{written, (quietAt(written) ? 0u : kAnswered) | iPrefixClimbed};
    }
    iPrefix = 0;
    iPrefixClimbed = 0;
    if (iOwn) iOwn->mQuiet.clear();
}

void DUVTSentHistory::quieten(uint32_t first, uint32_t count) {
    if (count == 0) return;
    if (!iOwn && !(iOwn = new (std::nothrow) Own)) throw std::bad_alloc();
    DUVTRuns<Quiet>& quiet = iOwn->mQuiet;
    if (quiet.size() != 0 && quiet[quiet.size() - 1].mEnd == first) {
        quiet[quiet.size() - 1].mEnd = first + count;
        return;
    }
    Quiet* range = quiet.append();
    if (!range) throw std::bad_alloc();
    *range = Quiet{first, first + count};
}

bool DUVTSentHistory::quietAt(uint32_t index) const {
    if (!iOwn || iOwn->mQuiet.size() == 0) return false;
    const DUVTRuns<Quiet>& quiet = iOwn->mQuiet;
    // The last range that starts at or before the index.
    uint32_t low = 0;
    uint32_t high = quiet.size();
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (quiet[middle].mFirst <= index)
            low = middle + 1;
        else
            high = middle;
    }
    return low != 0 && index < quiet[low - 1].mEnd;
}

void DUVTSentHistory::push_back(DUVCStatement* statement, BUXCString* label, bool answered, uint32_t climbed) {
    if (!statement) return;
    // Nearly every conclusion sent was held by the record's set just before: the history names
    // it there. One with ancillary data is kept whole (the set keeps the fact only).
    int64_t at = -1;
    if (iSet && !statement->hasAncillary()) {
        if (iNext < iSet->count() && iSet->holdsAt(iNext, statement, label))
            at = iNext;
        else
            at = const_cast<DUVTConclusionSet*>(iSet)->indexOf(statement, label);
    }
    // A run goes on while each climbed as far as the first (a right recursion's level sends its
    // one conclusion, climbed to the question's record, and is read again only if joined).
    uint32_t levels = climbed & ~kAnswered;
    if (at >= 0 && (!iNamed || iNamed->size() == 0) && static_cast<uint32_t>(at) == iPrefix &&
        (iPrefix == 0 || levels == iPrefixClimbed) && iPrefix < UINT32_MAX) {
        if (!answered) quieten(iPrefix, 1);
        if (iPrefix == 0) iPrefixClimbed = levels;
        ++iPrefix;
        iNext = iPrefix;
        return;
    }
    if (at < 0 && iOwn && iOwn->size() >= kOwn) throw std::bad_alloc();
    if (at < 0 && !iOwn && !(iOwn = new (std::nothrow) Own)) throw std::bad_alloc();
    spell();
    Sent* sent = iNamed->append();
    if (!sent) throw std::bad_alloc();
    if (at < 0) {
        DUVTSentConclusion* own = iOwn->append();
        if (!own) {
            // Nothing is appended: the entry just taken is given back.
            iNamed->dropLast();
            throw std::bad_alloc();
        }
        own->mHeld.hold(statement, label, true);
        own->mValue = statement->value();
        sent->mAt = (iOwn->size() - 1) | kOwn;
    } else {
        sent->mAt = static_cast<uint32_t>(at);
        iNext = static_cast<uint32_t>(at) + 1;
    }
    sent->mFlags = (answered ? kAnswered : 0u) | levels;
}

void DUVTSentHistory::pushHeld(uint32_t first, uint32_t count, bool answered, uint32_t climbed) {
    uint32_t levels = climbed & ~kAnswered;
    if ((!iNamed || iNamed->size() == 0) && first == iPrefix && (iPrefix == 0 || iPrefixClimbed == levels) &&
        count <= UINT32_MAX - iPrefix) {
        if (!answered) quieten(iPrefix, count);
        if (iPrefix == 0) iPrefixClimbed = levels;
        iPrefix += count;
        iNext = iPrefix;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        spell();
        Sent* sent = iNamed->append();
        if (!sent) throw std::bad_alloc();
        sent->mAt = first + i;
        sent->mFlags = (answered ? kAnswered : 0u) | levels;
        iNext = first + i + 1;
    }
}

bool DUVTSentHistory::setClimbed(size_t index, uint32_t climbed) {
    if (index < iPrefix) {
        if ((climbed & ~kAnswered) == iPrefixClimbed) return true;
        try {
            spell();
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    Sent& sent = (*iNamed)[index];
    sent.mFlags = (sent.mFlags & kAnswered) | (climbed & ~kAnswered);
    return true;
}

uint64_t DUVTSentHistory::climbedFrom(size_t from, uint32_t cap) const {
    uint64_t sum = 0;
    if (from < iPrefix) sum += uint64_t(iPrefix - from) * std::min(iPrefixClimbed, cap);
    if (iNamed)
        for (size_t i = from > iPrefix ? from - iPrefix : 0, n = iNamed->size(); i < n; ++i)
            sum += std::min((*iNamed)[i].mFlags & ~kAnswered, cap);
    return sum;
}

BUXTRef<DUVCStatement> DUVTSentHistory::statementAt(size_t index, BUXCString* label) const {
    if (index < iPrefix) return iSet->statementAt(static_cast<uint32_t>(index), label);
    const Sent& sent = (*iNamed)[index - iPrefix];
    if (sent.mAt & kOwn) {
        const DUVTSentConclusion& own = (*iOwn)[sent.mAt & ~kOwn];
        return own.mHeld.statement(label, own.mValue);
    }
    return iSet->statementAt(sent.mAt, label);
}

DUVTSentConclusion DUVTSentHistory::heldAt(size_t index) const {
    uint32_t at = index < iPrefix ? static_cast<uint32_t>(index) : (*iNamed)[index - iPrefix].mAt;
    if (index >= iPrefix && (at & kOwn)) {
        const DUVTSentConclusion& own = (*iOwn)[at & ~kOwn];
        return DUVTSentConclusion{own.mHeld.retained(), own.mValue};
    }
    return DUVTSentConclusion{iSet->heldOfEntry(at).retained(), iSet->valueOfEntry(at)};
}

void DUVTSentHistory::clear() {
    if (iOwn) {
        iOwn->forEachRun([](DUVTSentConclusion* run, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) run[i].mHeld.release();
        });
        delete iOwn;
        iOwn = nullptr;
    }
    delete iNamed;
    iNamed = nullptr;
    iNext = 0;
    iPrefix = 0;
    iPrefixClimbed = 0;
}
