// The knowledge writer: manifestos (a label, a property frame and a knowledge block of rules and
// facts) as knowledge text that the reader reads back.
//
// Layout: a block is "\n", the label, " " and the properties when there are any, then " {}" for
// an empty knowledge or " {\n" and, one level in (4 spaces a level), the rules and then the facts,
// each group after an empty line, and "\n}". A fact is "(terms) [frame] [:= value];" (the label is
// the block's); its value is left out when it is 1, else written " := %.2f" unless two decimals
// would change it, in which case it gets the fewest digits that keep it. A frame of more than one
// slot written on its own (properties, a fact's frame or argument) is laid out over lines.
//
// Terms are written in their printed form, except where that form would not read back to an
// equal value: a real gets the digits it needs ("1e-07", "0.1234567"; "2" stays "2"), an unsigned
// integer beyond the signed range gets the suffix "u", and a goal keeps its offload mark "&".
// Nothing is cut, however long.
//
// The single-write functions answer whether the stream took anything, so writing nothing (an
// empty string, level 0 spaces) answers false. The block writer answers false when any write into the stream failed.
#pragma once

#include <cstdint>

#include "bux/container.h"
#include "bux/deque.h"
#include "bux/stream.h"
#include "bux/string.h"

class DUVBTerm;
class DUVCFrame;
class DUVCKnowledge;
class DUVCList;
class DUVCManifesto;
class DUVCPrototype;
class DUVCStatement;

class DUVCWriter : public BUXBObject {
    BUX_CLASS(DUVCWriter, BUXBObject)

public:
    // Writes every manifesto of the collection into a new file at the path, each followed by
    // "\n", stopping after the first that fails; true for an empty collection (the file is made
    // empty); false when the file cannot be opened.
    bool writeAny_intoPath(BUXBObjectContainer* collection, BUXCString* path);
    // One manifesto into a new file at the path.
    bool writeOne_intoPath(DUVCManifesto* manifesto, BUXCString* path);
    // Into the open file, under the writer's lock: 1 written, 0 when no file is open or the write
    // failed, 2 for a missing manifesto.
    uint32_t store(DUVCManifesto* manifesto);
    // Writes "\n" and closes the file: false when none is open.
    bool cease();
    // Into the open file without locking (a writer used by one thread): false when no file is
    // open or the write failed.
    bool write(DUVCManifesto* manifesto);
    // Creates (or truncates) the file and writes "\n": false when a file is open already or it
    // cannot be written.
    bool beginIntoPath(BUXCString* path);
    // The same into a stream the caller opened (a file being replaced, say).
    bool beginIntoStream(BUXCStreamIO* stream);

    DUVCWriter* init() override { return this; }
    static DUVCWriter* writer();

private:
    BUXTRef<BUXCStreamIO> iOutput;
};

// Stores the characters without the NUL: true when the stream took some (so "" answers false).
bool DUVFWriteString(BUXTPositionable* io, const char* chars);
// printf-style formatting, then written as by DUVFWriteString.
bool DUVFWriteFormat(BUXTPositionable* io, const char* format, ...) __attribute__((format(printf, 2, 3)));
// level x width spaces; at level 0 nothing is written and the answer is false.
bool DUVFWriteSpace(BUXTPositionable* io, uint32_t level, uint32_t width);
// A term; a frame of more than one slot over lines, at the level's indentation.
bool DUVFWriteTerm(BUXTPositionable* io, uint32_t level, DUVBTerm* term);
// The elements by DUVFWriteTerm, ", " between them; an empty list writes nothing (true).
bool DUVFWriteList(BUXTPositionable* io, uint32_t level, DUVCList* list);
// One fact line at the level.
bool DUVFWriteStatement(BUXTPositionable* io, uint32_t level, DUVCStatement* statement);
// One rule line at the level; at level 0 nothing is written and the answer is false.
bool DUVFWritePrototype(BUXTPositionable* io, uint32_t level, DUVCPrototype* prototype);
// Each of the deque's rules or facts in order, stopping at the first that answers false.
bool DUVFWritePrototypes(BUXTPositionable* io, uint32_t level, BUXCObjectDeque* deque);
bool DUVFWriteStatements(BUXTPositionable* io, uint32_t level, BUXCObjectDeque* deque);
// A whole block: label, properties (when they have slots) and the knowledge's rules and facts.
bool DUVFWriteKnowledge(BUXTPositionable* io, uint32_t level, BUXCString* label, DUVCKnowledge* knowledge,
                        DUVCFrame* properties);
