// Conclusions a query record sent: each kept in two words (DUVTHeldConclusion; a join's in one,
// see DUVTConclusionSet), the set that tells a repeated one (DUVTConclusionSet), and the history
// of them in order that a joining sub-query replays (DUVTSentHistory). Like the records that own
// them, they live on the solver's worker only and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "bux/object_memory.h"
#include "bux/string.h"
#include "reasoning/terms/statement.h"

// A conclusion as a record keeps it once sent. A conclusion of the record's label (all of a
// record's conclusions carry its solver's, which the caller names) with one or two terms keeps
// the terms themselves, so that the statement and its term list can go once the reply was taken
// (a join's answer keeps nothing else alive); one with more terms keeps its term list; one of
// another label (or, where asked, with ancillary data) keeps the statement. The kind is marked in
// the first word's low bits (objects are aligned). Packed to four bytes, so that a value beside it
// takes no padding (entries of 20 bytes, not 24, on 64-bit processors).
//
// On 64-bit processors the addresses a program is given leave the words' top 16 bits clear: there
// the owner may keep a 32-bit hash of the conclusion, half in each word (keepHash), so that it is
// not made again from the terms (which lie anywhere in memory) when an index grows.
struct __attribute__((packed, aligned(4))) DUVTHeldConclusion {
    uintptr_t mFirst = 0;   // retained: the first term, the term list or the statement, marked
    uintptr_t mSecond = 0;  // retained: the second term of two, else 0; a code in the low bits

    static constexpr uintptr_t kTwo = 0, kOne = 1, kList = 2, kStatement = 3, kKind = 3;
    static constexpr bool kWide = sizeof(uintptr_t) == 8;
    static constexpr unsigned kHashShift = kWide ? 48 : 0;
    // The bits of a word that address an object (with the marks in the low ones).
    static constexpr uintptr_t kAddress = kWide ? (uintptr_t(1) << kHashShift) - 1 : ~uintptr_t(0);
    uintptr_t kind() const { return mFirst & kKind; }
    BUXBObject* first() const { return reinterpret_cast<BUXBObject*>(mFirst & kAddress & ~kKind); }
    // The second term of two, else nothing.
    DUVBTerm* second() const { return reinterpret_cast<DUVBTerm*>(mSecond & kAddress & ~kCode); }
    // Keeps a hash beside what it holds (after `hold`); false where there is no room for it (a
    // 32-bit processor, or an address that uses the top bits), and nothing is kept then.
    bool keepHash(uint32_t hash) {
        if constexpr (!kWide) {
            (void)hash;
            return false;
        } else {
            if (((mFirst | mSecond) & ~kAddress) != 0) return false;
            mFirst |= uintptr_t(hash >> 16) << kHashShift;
            mSecond |= uintptr_t(hash & 0xffffu) << kHashShift;
            return true;
        }
    }
    // The hash `keepHash` kept.
    uint32_t keptHash() const {
        if constexpr (!kWide) {
            return 0;
        } else {
            return static_cast<uint32_t>((mFirst >> kHashShift) << 16 | (mSecond >> kHashShift));
        }
    }
    // A number from 0 to 3 its owner may keep beside it (a conclusion set's code of its value).
    static constexpr uintptr_t kCode = 3;
    uint32_t code() const { return static_cast<uint32_t>(mSecond & kCode); }
    void setCode(uint32_t code) { mSecond = (mSecond & ~kCode) | (code & kCode); }

    // Keeps the statement (retaining what it keeps); `whole`: keep a statement with ancillary data
    // as it is.
    void hold(DUVCStatement* statement, BUXCString* label, bool whole);
    // Lets go of what it keeps.
    void release();
    // Asks for the lines of what it keeps (a release of many of them follows).
    void prefetch() const;
    // Whether it keeps the statement's fact (label and terms), as `DUVCStatement::isSameFactAs`
    // tells it.
    bool sameFact(DUVCStatement* statement, BUXCString* label) const;
    // The conclusion as a statement: the one kept, or an equal one made again with the value;
    // nothing when memory runs out.
    BUXTRef<DUVCStatement> statement(BUXCString* label, float value) const;
    // What it keeps, retained once more, without the owner's hash or code: a second holder's own.
    DUVTHeldConclusion retained() const;
    // The conclusion's terms: how many, and each (nothing for a statement kept without terms).
    uint64_t termCount() const;
    DUVBTerm* termAt(uint64_t index) const;
};

// Entries kept in order in runs of at most 1 KiB from the small-block lists: one run that doubles
// up to that size, then further runs, so that a long row grows a run at a time and is never copied
// anew from the C library (a long chain's levels each send thousands of conclusions). Entries
// never move once the first run is full; what they hold is the owner's to let go of. A lone run
// is held by the row itself; more are listed in a block of their own that doubles as they come:
// every record has a set and most hold a few conclusions, so the rows stay 32 bytes and a row of
// one run takes one block.
template <class T>
class DUVTRuns {
public:
    // Entries per run: as many as 1 KiB takes.
    static constexpr uint32_t kPerRun = static_cast<uint32_t>(1024 / sizeof(T));
    static_assert(kPerRun >= 8, "runs hold several entries");

    DUVTRuns() = default;
    DUVTRuns(const DUVTRuns&) = delete;
    DUVTRuns& operator=(const DUVTRuns&) = delete;
    ~DUVTRuns() { clear(); }

    uint32_t size() const { return iCount; }
    T& operator[](size_t index) const {
        return iRunCount <= 1 ? iOnly[index] : iRuns[index / kPerRun][index % kPerRun];
    }
    // Room for one more entry at the end (uninitialised), counted at once; nothing when memory
    // runs out (nothing changes then).
    T* append() {
        if (__builtin_expect(iLeft != 0, 1)) {
            --iLeft;
            ++iCount;
            return iCursor++;
        }
        return appendElsewhere(1);
    }
    // Room for `n` more entries at the end, side by side in one run (uninitialised), counted at
    // once; nothing when memory runs out or they would span two runs (nothing changes then). A set
    // that appends its entries in pairs from an even count never spans two: the runs' sizes are
    // even.
    T* appendTogether(uint32_t n) {
        if (__builtin_expect(iLeft >= n && n != 0, 1)) {
            T* entry = iCursor;
            iCursor += n;
            iLeft -= n;
            iCount += n;
            return entry;
        }
        return appendElsewhere(n);
    }
    // Gives back the last entry (it holds nothing any more); its room stays for the next.
    void dropLast() {
        if (iCount) {
            --iCount;
            place();
        }
    }
    void swap(DUVTRuns& other) noexcept {
        std::swap(iRuns, other.iRuns);
        std::swap(iRunCount, other.iRunCount);
        std::swap(iCount, other.iCount);
        std::swap(iFirst, other.iFirst);
        std::swap(iCursor, other.iCursor);
        std::swap(iLeft, other.iLeft);
    }
    // Each run with the number of entries it holds, in order.
    template <class F>
    void forEachRun(F function) const {
        for (size_t r = 0; r < iRunCount && size_t(r) * kPerRun < iCount; ++r) {
            size_t left = iCount - r * kPerRun;
            function(runAt(r), static_cast<uint32_t>(left < kPerRun ? left : kPerRun));
        }
    }
    // Frees the runs (what the entries hold must have been let go of).
    void clear() {
        for (size_t r = 0; r < iRunCount; ++r) BUXFSmallBlockFree(runAt(r), (r == 0 ? iFirst : kPerRun) * sizeof(T));
        if (iRunCount > 1) BUXFSmallBlockFree(iRuns, size_t(listRoom(iRunCount)) * sizeof(T*));
        iRuns = nullptr;
        iRunCount = 0;
        iCount = 0;
        iFirst = 0;
        iCursor = nullptr;
        iLeft = 0;
    }

private:
    // The appends that find too little room left in the last run: the first run doubled or a
    // run added (only at a run's end: entries never span two runs), or nothing (nothing changes
    // then).
    [[gnu::noinline]] T* appendElsewhere(uint32_t n) {
        if (n == 0 || n > kPerRun) return nullptr;
        while (iLeft < n) {
            if (iLeft != 0 && !(iRunCount == 1 && iFirst < kPerRun)) return nullptr;
            if (!grow()) return nullptr;
        }
        T* entry = iCursor;
        iCursor += n;
        iLeft -= n;
        iCount += n;
        return entry;
    }
    // The cursor at the entry after the last, with the room left in its run (none where the
    // runs are full).
    void place() {
        size_t r = iCount / kPerRun;
        uint32_t inRun = iCount % kPerRun;
        uint32_t capacity = r == 0 ? iFirst : kPerRun;
        if (r < iRunCount && inRun < capacity) {
            iCursor = runAt(r) + inRun;
            iLeft = capacity - inRun;
        } else {
            iCursor = nullptr;
            iLeft = 0;
        }
    }

    // Room for the entries once more: the first run doubled or a run added after the last, full
    // one (kept out of the callers' loops, which mostly find room); the cursor placed in it.
    bool grow() {
        if (iRunCount == 1 && iFirst < kPerRun) {
            // The first run doubles (its entries move over).
            uint32_t capacity = iFirst * 2 < kPerRun ? iFirst * 2 : kPerRun;
            T* run = static_cast<T*>(BUXFSmallBlockAlloc(capacity * sizeof(T)));
            if (!run) return false;
            std::memcpy(static_cast<void*>(run), iOnly, iCount * sizeof(T));
            BUXFSmallBlockFree(iOnly, iFirst * sizeof(T));
            iOnly = run;
            iFirst = capacity;
            iCursor = run + iCount;
            iLeft = capacity - iCount;
        } else {
            // A run left empty by dropLast is taken again.
            size_t next = iCount / kPerRun;
            if (iRunCount != 0 && next < iRunCount) {
                iCursor = runAt(next);
                iLeft = kPerRun;
                return true;
            }
            uint32_t capacity = iRunCount == 0 ? kFirst : kPerRun;
            T* run = static_cast<T*>(BUXFSmallBlockAlloc(capacity * sizeof(T)));
            if (!run) return false;
            if (iRunCount == 0) {
                iOnly = run;
                iFirst = capacity;
            } else {
                if ((iRunCount == 1 || iRunCount == listRoom(iRunCount)) && !growList()) {
                    BUXFSmallBlockFree(run, capacity * sizeof(T));
                    return false;
                }
                iRuns[iRunCount] = run;
            }
            ++iRunCount;
            iCursor = run;
            iLeft = capacity;
        }
        return true;
    }

    T* runAt(size_t r) const { return iRunCount <= 1 ? iOnly : iRuns[r]; }
    // The room of the list of runs that holds `runs` of them (two or more): the next power of two.
    static uint32_t listRoom(uint32_t runs) { return uint32_t(1) << (32 - __builtin_clz(runs - 1)); }
    // Room listed for one more run (the lone run listed with room for a second, or the list
    // doubled where it is full); false when memory runs out (nothing changes then).
    bool growList() {
        if (iRunCount == 1) {
            auto* list = static_cast<T**>(BUXFSmallBlockAlloc(2 * sizeof(T*)));
            if (!list) return false;
            list[0] = iOnly;
            iRuns = list;
            return true;
        }
        uint32_t room = iRunCount * 2;
        if (room < iRunCount) return false;
        auto* list = static_cast<T**>(
            BUXFSmallBlockRealloc(iRuns, size_t(iRunCount) * sizeof(T*), size_t(room) * sizeof(T*)));
        if (!list) return false;
        iRuns = list;
        return true;
    }

    // The first run takes 16 bytes (two entries of a conclusion set): a deep recursion keeps a
    // record per level, and most of them hold one conclusion.
    static constexpr uint32_t kFirst = 16 / sizeof(T) >= 2 ? static_cast<uint32_t>(16 / sizeof(T)) : 2;
    union {
        T** iRuns = nullptr;  // two runs or more: the runs, in a block with room for listRoom(iRunCount)
        T* iOnly;             // one run: that run
    };
    T* iCursor = nullptr;  // where the next entry goes while iLeft is not 0
    uint32_t iRunCount = 0;
    uint32_t iCount = 0;
    uint32_t iFirst = 0;  // entries the first run has room for
    uint32_t iLeft = 0;   // entries the last run has room for after the cursor
};

static_assert(sizeof(DUVTHeldConclusion) == 2 * sizeof(uintptr_t), "a conclusion kept is two words");

// The conclusions a record has sent, so that a repeated one is not sent again.
//
// Sameness: two statements are the same conclusion when they are the same fact (label and terms)
// and their values differ by less than the margin; a hash alone never decides it. Every value of a
// fact that was sent is held, not only the latest: a recursion over a cycle that reaches one fact
// with several truths by turns (0.9, 0.5, 0.9, ...) must find each of them sent, or it never
// settles.
//
// Entries: kept in the order they were held, each with its value, in runs of at most 1 KiB from
// the small-block lists (the first run doubles up to that size, then further runs are added).
// While every conclusion held has two terms kept by themselves and one of the set's few values
// (a join's answers are all 1; a rule whose last test fails for some answers concludes those with
// 0 besides), and the terms lie within 16 GiB of the first one held, an entry is 8 bytes: each
// term's distance from a base, in 16-byte steps (objects are aligned to 16), in 31 bits, the
// value's code in the two top bits. The first conclusion that cannot be kept so widens every
// entry to its full form.
//
// A set of a few conclusions (kScanMax at most) keeps no index: a look-up reads every entry (most
// records conclude a few times, and a first index block took 128 bytes a record). The index is
// made for all of them as the next one comes.
//
// Index: finds entries by hash. Its slots hold an entry's number (4 bytes) and one byte of its
// hash, probed linearly within blocks of at most 1 KiB, each at most three quarters full. A
// directory picks the block by the low bits of the hash; a full block splits in two by one more
// bit (the directory doubles when needed), so the index grows a block at a time, never through one
// large table copied anew. When a block splits, each entry's full hash is read from the entry, or
// made again from its terms where the entry keeps none (a narrow entry keeps none).
class DUVTConclusionSet {
public:
    DUVTConclusionSet() = default;
    DUVTConclusionSet(const DUVTConclusionSet&) = delete;
    DUVTConclusionSet& operator=(const DUVTConclusionSet&) = delete;
    ~DUVTConclusionSet() { clear(); }

    // True when the same fact is held with a value nearer than the margin (nothing changes);
    // otherwise the statement is held beside the fact's other values and the answer is false, also
    // when there is no room to hold it. `label`: the label of the record's conclusions, the same at
    // every call.
    bool checkOrHold(DUVCStatement* statement, double margin, BUXCString* label);
    // As checkOrHold for a statement whose hash holdsTerms has just given for its terms (which
    // brought the index up to date with what holdNew held).
    // `absentAt`, when not kNoSlot: the free slot holdsTerms found ending the hash's probe run with
    // no entry of the hash's tag in it, the set unchanged since: the statement is not held, and
    // goes there unless the block grows first.
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    bool checkOrHoldHashed(DUVCStatement* statement, double margin, BUXCString* label, uint32_t hash,
                           uint32_t absentAt = kNoSlot);
    // Whether the set holds the fact of the record's label made of these very term objects with a
    // value nearer than the margin, as checkOrHold would find it for a statement of them: a
    // repeat told before the statement is made. Only a conclusion kept by its terms, and holding
    // the same objects, is found; false tells nothing more.
    // `hash`, when given: the hash of such a statement, for checkOrHoldHashed; `absentAt`, when
    // given: where no entry of the run has the hash's tag (no value of any statement of these terms
    // is held), the free slot that ends it, else kNoSlot, for checkOrHoldHashed.
    bool holdsTerms(BUXCString* label, DUVBTerm* const* terms, uint32_t count, float value, double margin,
                    uint32_t* hash = nullptr, uint32_t* absentAt = nullptr) const;
    // Holds a conclusion its caller knows to be new: no entry holds the same fact with a value
    // nearer than the margin (a question's record passing on, as they stand, what one record of
    // another solver sent it, each of them new to that record's own set). It is held as
    // checkOrHold holds a new one, but the index takes it only when the index is next read (a
    // check, a look-up, a walk of a fact's entries): a set whose conclusions all come so is never
    // hashed. False when there is no room to hold it (nothing changes then).
    bool holdNew(DUVCStatement* statement, BUXCString* label);
    // Number of conclusions held (a fact once per value).
    uint32_t count() const { return iCount; }
    // A guess that about `count` conclusions will come (a join's first premise told how many
    // candidates its walk has): once the index outgrows its first full-sized block it is made at
    // once for that many, where it would have split a block at a time, every split hashing its
    // entries again. Only a set that already needs a second block pays for a guess, and for at
    // most 128 times what it holds then (a larger guess is reached in steps of 64 times). The
    // largest guess stands; clear forgets it. Where hashes crowd one block the index grows a block
    // at a time after all.
    void expect(uint64_t count) {
        uint32_t n = count < UINT32_MAX ? static_cast<uint32_t>(count) : UINT32_MAX;
        if (n > iExpected) iExpected = n;
    }
    // The largest guess expect() was told (0 for none).
    uint32_t expected() const { return iExpected; }
    void clear();

    // The entry of a conclusion held: the same fact with the very same value (as it was held);
    // -1 when there is none.
    int64_t indexOf(DUVCStatement* statement, BUXCString* label);
    // The conclusion of an entry as a statement (the one kept, or an equal one made again);
    // nothing when memory runs out.
    BUXTRef<DUVCStatement> statementAt(uint32_t index, BUXCString* label) const {
        return heldAt(index).statement(label, valueAt(index));
    }
    // Whether the entry keeps the statement's fact with the very same value.
    bool holdsAt(uint32_t index, DUVCStatement* statement, BUXCString* label) const {
        return valueAt(index) == statement->value() && heldAt(index).sameFact(statement, label);
    }
    // The value an entry holds.
    float valueOfEntry(uint32_t index) const { return valueAt(index); }
    // The conclusion an entry holds, as it holds it (not retained: the set's while it holds it).
    DUVTHeldConclusion heldOfEntry(uint32_t index) const { return heldAt(index); }
    // Calls `visit(context, entry)` for every entry below `below` that holds the statement's fact,
    // whatever its value, in no particular order (those of other facts under the same hash, and
    // later entries, are passed over without reading them).
    void forEachEntryOfFact(DUVCStatement* statement, BUXCString* label, void (*visit)(void*, uint32_t),
                            void* context, uint32_t below = UINT32_MAX) const;

private:
    // The room of entries, 8 bytes. A conclusion held takes two (a DUVTHeldConclusion, 16 bytes;
    // 8 on 32-bit processors, where it takes one), or one while the set is narrow: the offsets of
    // its two terms from the set's base. Its value is one of the set's few values by its code, or
    // beside it in iWide once the set holds more values than codes tell apart.
    struct Unit {
        uint32_t mFirst;
        uint32_t mSecond;
    };
    static constexpr uint32_t kWideUnits = sizeof(DUVTHeldConclusion) / sizeof(Unit);
    static constexpr uint32_t kCodes = 4;
    // The conclusion held at an entry (made from its narrow form while the set is narrow).
    DUVTHeldConclusion heldAt(uint32_t index) const {
        DUVTHeldConclusion held;
        if (iNarrow) {
            const Unit& unit = iEntries[index];
            uintptr_t base = uintptr_t(iBase) << kBaseShift;
            held.mFirst = base + (uintptr_t(unit.mFirst & kNarrowOffset) << 4);  // two terms
            held.mSecond = (base + (uintptr_t(unit.mSecond & kNarrowOffset) << 4)) | narrowCode(unit);
        } else {
            std::memcpy(static_cast<void*>(&held), &iEntries[size_t(index) * kWideUnits], sizeof held);
        }
        return held;
    }
    // A narrow entry's offsets (31 bits each), and its value's code (the top bit of each).
    static constexpr uint32_t kNarrowOffset = 0x7fffffffu;
    static uint32_t narrowCode(const Unit& unit) { return (unit.mFirst >> 31) | (unit.mSecond >> 31) << 1; }
    float valueAt(uint32_t index) const {
        if (iWide) return (*iWide)[index];
        return iCodes[iNarrow ? narrowCode(iEntries[index]) : heldAt(index).code()];
    }
    // The narrow form of a conclusion held (the set's base picked by its first); false where it
    // has none.
    bool narrowOf(const DUVTHeldConclusion& held, Unit* unit);
    // Writes every entry out in its full form (with its hash, made again from its terms), from
    // then on; false when memory runs out (nothing changes then).
    bool widenEntries(BUXCString* label);
    // The code of a value (its very bits: -0 and 0 are two values), a new one while there is one
    // left; -1 when there is none.
    int32_t codeOf(float value);
    // Writes every entry's value out beside it, from then on; false when memory runs out
    // (nothing changes then).
    bool widen();
    struct Block;
    Block** directory() { return iDirectory ? iDirectory : iInline; }
    // The block the hash picks; nothing before the first conclusion.
    Block* blockOf(uint32_t hash) const { return (iDirectory ? iDirectory : iInline)[hash & ((1u << iDepth) - 1)]; }
    // The entry in the hash's block (the one it picks) of the same fact with a value nearer than
    // the margin (`exact`: the very same value); -1 when there is none. `freeAt`, when given and
    // there is none: the free slot that ended the probe run, where the hash's entry goes.
    int64_t probe(Block* block, uint32_t hash, DUVCStatement* statement, BUXCString* label, double margin, bool exact,
                  uint32_t* freeAt = nullptr);
    // Calls `visit(index)` for each entry in the probe run of the hash whose tag agrees, until one
    // call says true; whether one did. `endAt`, when given and none did: the free slot that ended
    // the run (kNoSlot when there is no block).
    template <class Visit>
    bool anyInRun(uint32_t hash, Visit visit, uint32_t* endAt = nullptr) const;
    // Makes room for one more slot in the block the hash picks: false when there is none.
    bool makeRoom(uint32_t hash, BUXCString* label);
    // The directory's depth at which the expected conclusions fit (the entries held now and the
    // next one at least, at most 128 times as many unless that covers the guess); 0 when the
    // guess asks for no more than the index has.
    uint32_t expectedDepth() const;
    // Indexes every entry anew in 2^depth full-sized blocks, one per directory entry; false when
    // memory runs out or a block would fill (nothing changes then).
    bool spreadTo(uint32_t depth, BUXCString* label);
    // The numbers of a block's entries in slot order, and their hashes (those the entries keep,
    // else made again from their terms); how many there are.
    uint32_t rehash(Block* block, uint32_t* numbers, uint32_t* hashes, BUXCString* label) const;
    bool doubleDirectory();
    // Lets the index's blocks and its directory go (each block once, however many entries point to
    // it); the set keeps its entries and has no index until one is given.
    void freeIndex();
    // checkOrHoldHashed's work, for checkOrHold too.
    bool checkOrHoldAt(DUVCStatement* statement, double margin, BUXCString* label, uint32_t hash, uint32_t absentAt);
    // Appends a new entry for the statement, as both ways of holding do (`hash`: kept in a wide
    // entry where hashes are kept; none when not known yet). False, nothing changed, without room.
    bool appendEntry(DUVCStatement* statement, BUXCString* label, const uint32_t* hash);
    // Indexes the entries holdNew held since the index was last read. The index is the entries'
    // cache: the look-ups that read it (const ones too) bring it up to date first. A set without
    // an index holds every entry unindexed, and is indexed once it holds more than kScanMax.
    [[gnu::noinline]] void indexHeld(BUXCString* label);
    void indexHeldFirst(BUXCString* label) const {
        if (__builtin_expect(iUnindexed != 0, 0) && (iCount > kScanMax || hasIndex()))
            const_cast<DUVTConclusionSet*>(this)->indexHeld(label);
    }
    // Conclusions a set holds before it makes an index.
    static constexpr uint32_t kScanMax = 8;
    bool hasIndex() const { return iDepth != 0 || iInline[0] != nullptr; }
    // Without an index: the first entry of the same fact with a value nearer than the margin
    // (`exact`: the very same value); -1 when there is none.
    int64_t scan(DUVCStatement* statement, BUXCString* label, double margin, bool exact) const;

    // The directory while it has one entry (most records conclude a few times at most: the set
    // keeps the record small); a larger one is a block of its own.
    // Laid out in 96 bytes on 64-bit processors: every record has a set (a deep recursion keeps
    // a record per level).
    static constexpr uint32_t kInlineDepth = 0;
    Block* iInline[1u << kInlineDepth] = {};
    Block** iDirectory = nullptr;               // a larger directory, from the small blocks or the heap
    DUVTRuns<float>* iWide = nullptr;
    DUVTRuns<Unit> iEntries;                    // in the order they were held
    // Most sets hold a few values (a join's answers are all 1): each has a code an entry keeps in
    // the spare bits of its terms. A set that holds more values keeps each entry's beside it.
    float iCodes[kCodes] = {};
    uint32_t iCount = 0;
    uint32_t iExpected = 0;                     // the conclusions expect() guessed, 0 for none
    uint32_t iUnindexed = 0;                    // the last entries, held by holdNew, are not indexed yet
    // The base of narrow entries' offsets, in 64 KiB steps.
    static constexpr unsigned kBaseShift = 16;
    uint32_t iBase = 0;
    uint16_t iFirstCapacity = 0;                // slots of the lone block while iDepth is 0 (at most 1 KiB)
    uint8_t iDepth = 0;                         // the directory has 2^iDepth entries
    uint8_t iCoded = 0;                         // values with a code (at most kCodes)
    // Every entry keeps its hash (DUVTHeldConclusion::keepHash): an index that grows reads it
    // there; once one could not, all are made again from the terms.
    bool iHashesKept = true;
    // Every entry is narrow (a DUVTHeldConclusion of two terms with its value's code, as offsets).
    bool iNarrow = DUVTHeldConclusion::kWide;
    bool iSpreadFailed = false;  // spreadTo failed once: no more tries
};
static_assert(sizeof(void*) != 8 || sizeof(DUVTConclusionSet) <= 96, "a conclusion set outgrew its 96 bytes");

// One conclusion a record sent that its conclusion set does not keep (one with ancillary data,
// kept whole, or one that climbed past it from below), or one a kept solving holds
// (DUVTKeptConclusions): the conclusion, its value.
struct DUVTSentConclusion {
    DUVTHeldConclusion mHeld;
    float mValue;
};

// The conclusions a record sent, in order, each with whether it was a completed goal's (not a
// failed one's) and the asker levels it climbed past (they never saw it; see mergeClimbed). What
// the record's conclusion set keeps, which is nearly everything it sent, the history names by its
// entry there (8 bytes a conclusion, none while they are the set's entries in order); the rest it
// keeps itself. A conclusion is made a statement again when it is read.
class DUVTSentHistory {
public:
    // `set`: the record's conclusion set, which must outlive every read of the history.
    explicit DUVTSentHistory(const DUVTConclusionSet* set = nullptr) : iSet(set) {}
    DUVTSentHistory(const DUVTSentHistory&) = delete;
    DUVTSentHistory& operator=(const DUVTSentHistory&) = delete;
    ~DUVTSentHistory() { clear(); }

    // Appends; throws std::bad_alloc when memory runs out (nothing is appended then).
    void push_back(DUVCStatement* statement, BUXCString* label, bool answered, uint32_t climbed = 0);
    // Appends the set's entries `first` to `first + count - 1`, in order, as push_back appends
    // the conclusions they hold (none with ancillary data), each of which climbed past `climbed`
    // levels; throws as push_back does (the entries appended before stay).
    void pushHeld(uint32_t first, uint32_t count, bool answered, uint32_t climbed = 0);
    size_t size() const { return iPrefix + (iNamed ? iNamed->size() : 0); }
    // The conclusion (the statement kept, or an equal one made again); nothing when memory runs out.
    BUXTRef<DUVCStatement> statementAt(size_t index, BUXCString* label) const;
    // The conclusion as its holder keeps it, retained for the caller (who releases it), with its
    // value: nothing is made.
    DUVTSentConclusion heldAt(size_t index) const;
    bool answeredAt(size_t index) const {
        return index < iPrefix ? !quietAt(static_cast<uint32_t>(index))
                               : ((*iNamed)[index - iPrefix].mFlags & kAnswered);
    }
    uint32_t climbedAt(size_t index) const {
        return index < iPrefix ? iPrefixClimbed : (*iNamed)[index - iPrefix].mFlags & ~kAnswered;
    }
    // Sets the levels a conclusion climbed past; false when memory runs out (nothing changes then).
    bool setClimbed(size_t index, uint32_t climbed);
    // The levels the conclusions from `from` on climbed past, each counted up to `cap`: what
    // taking them in level by level over at most `cap` askers would make (a run's in one step).
    uint64_t climbedFrom(size_t from, uint32_t cap) const;
    void clear();

private:
    static constexpr uint32_t kAnswered = 0x80000000u;
    static constexpr uint32_t kOwn = 0x80000000u;
    struct Sent {
        uint32_t mAt;     // the entry in the set, or (with kOwn) in iOwn
        uint32_t mFlags;  // kAnswered, and the levels climbed below it
    };
    // Writes the leading run out as entries of its own; throws std::bad_alloc when memory runs
    // out (nothing changes then).
    void spell();
    // The entries of its own, made where it has none; throws std::bad_alloc when memory runs out.
    void makeNamed();
    // Marks the leading run's entries from `first` on, `count` of them, as no completed goal's;
    // throws std::bad_alloc when memory runs out (nothing changes then).
    void quieten(uint32_t first, uint32_t count);
    // Whether the leading run's entry is one quieten marked.
    bool quietAt(uint32_t index) const;

    const DUVTConclusionSet* iSet;
    // The set's entry after the last one named: conclusions are sent in the order they were held,
    // so it is mostly the next one's, found without hashing.
    uint32_t iNext = 0;
    // A history that so far names the set's entries 0, 1, 2, ... in order, each a completed
    // goal's that climbed past the same number of levels (nothing for a join's; a right
    // recursion's level sends one that climbed), is that count alone: no entry of its own until
    // a conclusion breaks the run (iNamed is empty meanwhile).
    uint32_t iPrefix = 0;
    // The levels each conclusion of that run climbed past.
    uint32_t iPrefixClimbed = 0;
    // The entries of its own once the run broke, made then: a deep recursion keeps a record per
    // level, and nearly every one of them sends a run.
    struct Named : DUVTRuns<Sent>, BUXTSmallBlockNew {};
    Named* iNamed = nullptr;
    // Entries of the leading run that were no completed goal's (a failed one's, published with
    // truth 0), as ranges in order: a rule whose last test fails for a few of its answers keeps
    // its run.
    struct Quiet {
        uint32_t mFirst;
        uint32_t mEnd;
    };
    // The conclusions it keeps itself, and the quiet ranges, made on first use (most records keep
    // neither).
    struct Own : DUVTRuns<DUVTSentConclusion>, BUXTSmallBlockNew {
        DUVTRuns<Quiet> mQuiet;
    };
    Own* iOwn = nullptr;
};
static_assert(sizeof(void*) != 8 || sizeof(DUVTSentHistory) <= 40, "a history that is a run stays 40 bytes");
