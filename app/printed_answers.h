// The questioner's memory of the answers it printed lately, in a table of its own. The questioner
// reads it whenever the question's record cannot tell the repeats (record_notes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

// The answers a questioner printed lately, so that a repeat is not printed again. An answer is
// known by its statement's hash and the text of its terms, and noted with its truth and the time
// it was printed; notes leave in the order they were made, once older than the lifetime. It keeps
// a few dozen bytes an answer and never the statement itself, so a stream of a million answers
// does not hold a million statements alive. One thread uses it; it takes no lock.
class QORTPrintedAnswers {
public:
    // True when the answer was noted (and not forgotten yet) with a truth nearer than the margin
    // (strictly: the single-precision difference, widened, below it): nothing changes then.
    // Otherwise the answer is noted as printed at `now`, replacing a note of it with another truth
    // (its lifetime starts again), and the answer is false, also when there is no memory to note it.
    bool seen(uint32_t hash, std::string_view text, float truth, double margin, double now);
    // Notes the answer as printed at `now` (no earlier than any note made before), replacing a
    // note of it with whatever truth; nothing changes when there is no memory for it.
    void note(uint32_t hash, std::string_view text, float truth, double now);
    // Forgets the notes made more than `lifetime` seconds before `now`.
    void expire(double now, double lifetime);
    void clear();
    // Answers known.
    size_t count() const { return iUsed; }

private:
    // 16 bytes. The note's text lies in its block, right after the text of the note before it
    // there (the block's first text starts the block's text).
    struct Note {
        float age;        // the stamp less the block's first stamp, rounded up (never forgotten early)
        uint32_t hash;
        float truth;
        uint32_t end;     // where the text ends in its block's text, with kLive set while no newer
                          // note of the same answer replaced it
    };
    static_assert(sizeof(Note) == 16, "a note is 16 bytes");
    static constexpr uint32_t kLive = 0x80000000u;
    // The notes, oldest first, in blocks allocated whole (a million answers make a thousand
    // allocations, not one every dozen notes). A block's texts lie end to end in one buffer of
    // its own, which leaves with the block.
    static constexpr size_t kNotesPerBlock = 1024;
    struct Block {
        Note notes[kNotesPerBlock];
        double base = 0;       // the stamp of the block's first note
        char* text = nullptr;  // malloc'd; grows while the block fills, cut to size once full
        size_t used = 0;
        size_t room = 0;
        Block() {}
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block();
    };
    // The slot of the answer's live note, or of the empty slot where it would go.
    size_t find(uint32_t hash, std::string_view text) const;
    Block& blockOf(uint64_t sequence) const {
        return *iBlocks[static_cast<size_t>((sequence - iBlockBase) / kNotesPerBlock)];
    }
    Note& noteAt(uint64_t sequence) const {
        return blockOf(sequence).notes[static_cast<size_t>((sequence - iBlockBase) % kNotesPerBlock)];
    }
    std::string_view textOf(uint64_t sequence) const;
    double stampOf(uint64_t sequence) const { return blockOf(sequence).base + static_cast<double>(noteAt(sequence).age); }
    // A slot holds the note's sequence number (modulo kSequences, plus one); 0 is an empty slot.
    // The hash is the note's: a probe reads the notes it passes (at most half the slots are
    // taken), and the table is half the size it would be with the hash beside each number.
    uint32_t slotValue(uint64_t sequence) const;
    uint64_t sequenceOf(uint32_t slot) const;
    uint32_t hashOf(uint32_t slot) const { return noteAt(sequenceOf(slot)).hash; }
    bool grow();
    void removeSlot(size_t slot);
    // Notes the answer in place of the slot's note, or in the empty slot where it would go.
    void noteIn(size_t slot, uint32_t hash, std::string_view text, float truth, double now);
    // Notes the answer as the next note, its text in the note's block; false without memory.
    bool pushNote(uint32_t hash, std::string_view text, float truth, double now);
    void cutText(Block& block);
    void popNote();

    std::deque<std::unique_ptr<Block>> iBlocks;
    uint64_t iBlockBase = 0;        // the sequence number of the first note of iBlocks.front()
    uint64_t iFirst = 0;            // the oldest note's sequence number
    uint64_t iNext = 0;             // the next note's sequence number
    std::vector<uint32_t> iSlots;   // open addressing by hash
    size_t iUsed = 0;
};
