// The direct path of the knowledge reader: most knowledge files are blocks of plain facts,
//
//     label {
//         (term, term, ...) [:= number];
//         ...
//     }
//
// whose terms are symbols, numbers and strings, with blanks, line ends and comments between
// tokens. Such a block is read here straight from the text in memory, into the very objects the
// rule processor would make of it (the same interned names and string texts, the same shared
// symbol terms, the same numbers and statements), without tokens, idioms or intermediate lists.
// Anything else in a block (rules, frames, variables, nested terms, strings holding line ends,
// control bytes or bytes that are not UTF-8, odd bytes, a text that does not read) is left to the
// rule processor, which reads the whole block again from its start: the direct path never
// reports an error of its own.
//
// Facts are read a batch at a time: a batch's names are interned together (the cache locked
// once, its slots asked for ahead) before its statements are made. A large block is read in
// parts on up to four threads, each part from a line's start; a part counts only when the one
// before it stops exactly where its first fact starts, and from a part that does not the calling
// thread reads on alone, so the statements, their order, the stop at a request and the places
// given are those of one thread reading the block whole.
#pragma once

#include <cstdint>

#include "reasoning/knowledge/grammar.h"

class DUVCManifesto;

namespace DUVGrammar {

// A place in a text held in memory: the next byte and its row and column as the tokenizer counts
// them (from 0; every CR or LF starts a new row).
struct TextCursor {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    uint64_t offset = 0;
    uint32_t row = 0;
    uint32_t column = 0;
};

// The block at the cursor, retained for the caller, with the cursor moved just past its "}";
// nothing (the cursor left as it was) when the block is not plain facts, when only blanks and
// comments are left, when memory runs out, or when the state asks the read to stop.
DUVCManifesto* ReadPlainBlock(State* state, TextCursor* cursor);

}  // namespace DUVGrammar
