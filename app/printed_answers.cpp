// The table of the answers a questioner printed lately: open addressing over notes kept in blocks.
#include "app/printed_answers.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Spreads a statement hash over the slots (the table's size is a power of two).
size_t slotOfHash(uint32_t hash, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Sequence numbers a slot tells apart: more than the notes there can ever be at once.
constexpr uint64_t kSequences = UINT32_MAX;
// The first room of a block's texts, which doubles as the block fills.
constexpr size_t kFirstTextRoom = size_t(16) << 10;
// The longest time from a block's first note to another of its notes, in seconds: a float keeps
// ages below it to 0.12 ms.
constexpr double kLongestAge = 1024.0;

}  // namespace

uint32_t QORTPrintedAnswers::slotValue(uint64_t sequence) const {
    return static_cast<uint32_t>(sequence % kSequences + 1);
}

uint64_t QORTPrintedAnswers::sequenceOf(uint32_t slot) const {
    uint64_t low = static_cast<uint64_t>(slot) - 1;
    return iFirst + (low + kSequences - iFirst % kSequences) % kSequences;
}

QORTPrintedAnswers::Block::~Block() { std::free(text); }

std::string_view QORTPrintedAnswers::textOf(uint64_t sequence) const {
    size_t at = static_cast<size_t>((sequence - iBlockBase) % kNotesPerBlock);
    const Block& block = blockOf(sequence);
    uint32_t start = at ? block.notes[at - 1].end & ~kLive : 0;
    return std::string_view(block.text + start, (block.notes[at].end & ~kLive) - start);
}

size_t QORTPrintedAnswers::find(uint32_t hash, std::string_view text) const {
    size_t mask = iSlots.size() - 1;
    for (size_t slot = slotOfHash(hash, mask);; slot = (slot + 1) & mask) {
        uint32_t value = iSlots[slot];
        if (value == 0) return slot;
        uint64_t sequence = sequenceOf(value);
        if (noteAt(sequence).hash != hash) continue;
        if (textOf(sequence) == text) return slot;
    }
}

bool QORTPrintedAnswers::grow() {
    size_t size = iSlots.empty() ? 1024 : iSlots.size() * 2;
    std::vector<uint32_t> slots;
    try {
        slots.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    slots.swap(iSlots);
    size_t mask = size - 1;
    for (uint32_t value : slots) {
        if (value == 0) continue;
        size_t slot = slotOfHash(hashOf(value), mask);
        while (iSlots[slot] != 0) slot = (slot + 1) & mask;
        iSlots[slot] = value;
    }
    return true;
}

bool QORTPrintedAnswers::seen(uint32_t hash, std::string_view text, float truth, double margin, double now) {
    if (text.size() >= kLive) return false;  // block texts are at most kLive - 1 bytes long
    size_t slot = iSlots.empty() ? 0 : find(hash, text);
    if (!iSlots.empty() && iSlots[slot] != 0) {
        const Note& note = noteAt(sequenceOf(iSlots[slot]));
        float difference = std::fabs(note.truth - truth);
        if (margin > static_cast<double>(difference)) return true;
    }
    noteIn(slot, hash, text, truth, now);
    return false;
}

void QORTPrintedAnswers::note(uint32_t hash, std::string_view text, float truth, double now) {
    if (text.size() >= kLive) return;
    noteIn(iSlots.empty() ? 0 : find(hash, text), hash, text, truth, now);
}

void QORTPrintedAnswers::noteIn(size_t slot, uint32_t hash, std::string_view text, float truth, double now) {
    if (iSlots.empty() || (iSlots[slot] == 0 && (iUsed + 1) * 2 > iSlots.size())) {
        if (!grow()) return;
        slot = find(hash, text);
    }
    if (!pushNote(hash, text, truth, now)) return;
    if (iSlots[slot] != 0) {
        noteAt(sequenceOf(iSlots[slot])).end &= ~kLive;
    } else {
        iUsed++;
    }
    iSlots[slot] = slotValue(iNext - 1);
}

bool QORTPrintedAnswers::pushNote(uint32_t hash, std::string_view text, float truth, double now) {
    size_t at = static_cast<size_t>((iNext - iBlockBase) % kNotesPerBlock);
    // A note long after the first of its block starts a new block, so that ages stay short
    // enough for a float to keep them to a tenth of a millisecond: the rest of the block is
    // filled with notes of no answer, which leave as any other.
    if (at != 0 && std::fabs(now - blockOf(iNext).base) >= kLongestAge) {
        Block& block = blockOf(iNext);
        Note none = block.notes[at - 1];
        none.hash = 0;
        none.truth = 0.0f;
        none.end &= ~kLive;
        for (; at < kNotesPerBlock; at++, iNext++) block.notes[at] = none;
        cutText(block);
        at = 0;
    }
    if (iNext - iBlockBase == iBlocks.size() * kNotesPerBlock) {
        try {
            iBlocks.push_back(std::make_unique<Block>());
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    Block& block = blockOf(iNext);
    if (block.room - block.used < text.size()) {
        size_t room = block.room ? block.room * 2 : kFirstTextRoom;
        if (room - block.used < text.size()) room = block.used + text.size();
        if (room >= kLive) room = kLive - 1;  // ends are 31-bit
        if (room - block.used < text.size()) return false;
        char* grown = static_cast<char*>(std::realloc(block.text, room));
        if (!grown) return false;
        block.text = grown;
        block.room = room;
    }
    if (at == 0) block.base = now;
    // The age as a float, rounded up: the note is never taken for older than it is.
    double age = now - block.base;
    float rounded = static_cast<float>(age);
    if (static_cast<double>(rounded) < age) rounded = std::nextafter(rounded, HUGE_VALF);
    if (!text.empty()) std::memcpy(block.text + block.used, text.data(), text.size());
    block.used += text.size();
    block.notes[at] = Note{rounded, hash, truth, static_cast<uint32_t>(block.used) | kLive};
    iNext++;
    if (at + 1 == kNotesPerBlock) cutText(block);
    return true;
}

// A full block takes no more texts: its buffer is cut to what they use.
void QORTPrintedAnswers::cutText(Block& block) {
    if (block.used == block.room) return;
    if (char* cut = static_cast<char*>(std::realloc(block.text, block.used ? block.used : 1))) {
        block.text = cut;
        block.room = block.used;
    }
}

void QORTPrintedAnswers::popNote() {
    iFirst++;
    if (iFirst - iBlockBase == kNotesPerBlock) {
        iBlocks.pop_front();
        iBlockBase += kNotesPerBlock;
    }
}

// Backward-shift deletion: the entries after the freed slot that would no longer be found from
// their home slot move up into it.
void QORTPrintedAnswers::removeSlot(size_t slot) {
    size_t mask = iSlots.size() - 1;
    size_t hole = slot;
    iSlots[hole] = 0;
    for (size_t next = (hole + 1) & mask; iSlots[next] != 0; next = (next + 1) & mask) {
        size_t home = slotOfHash(hashOf(iSlots[next]), mask);
        bool reachable = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (reachable) continue;
        iSlots[hole] = iSlots[next];
        iSlots[next] = 0;
        hole = next;
    }
}

void QORTPrintedAnswers::expire(double now, double lifetime) {
    while (iFirst != iNext && now - stampOf(iFirst) > lifetime) {
        const Note& note = noteAt(iFirst);
        if (note.end & kLive) {
            removeSlot(find(note.hash, textOf(iFirst)));
            iUsed--;
        }
        popNote();
    }
    if (iFirst == iNext && !iBlocks.empty()) clear();
}

void QORTPrintedAnswers::clear() {
    // Making an empty deque allocates: a short one is emptied in place (its blocks go either way).
    if (iBlocks.size() > 64) {
        std::deque<std::unique_ptr<Block>>().swap(iBlocks);
    } else {
        iBlocks.clear();
    }
    iFirst = iNext = iBlockBase = 0;
    std::vector<uint32_t>().swap(iSlots);
    iUsed = 0;
}
