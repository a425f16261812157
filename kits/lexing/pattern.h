// A byte-wise matcher for POSIX extended regular expressions, built as a lazily filled DFA.
//
// It answers the question the tokenizer asks of its regex rows, "does regexec find a match in
// the text read so far", one byte at a time: feeding a byte costs one table lookup once the
// transition is known, where regexec would rescan the whole lexeme. The answer is the one
// regexec gives without flags in the C locale: a match anywhere in the text, "^" and "$"
// anchoring at the text's start and end, classes and ranges by byte value.
//
// `compile` accepts the common subset of the syntax (characters, escaped punctuation, ".",
// bracket expressions with ranges and character classes, groups, alternation, "*", "+", "?" and
// bounded intervals, anchors). Anything else (back-references, GNU escapes, collating elements,
// empty groups or branches, intervals above the bound) makes `compile` answer false, and the
// caller keeps using regexec for that expression.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class VAJTPattern {
public:
    typedef int32_t State;
    static constexpr State kNoState = -1;  // the table grew past its bound

    VAJTPattern() = default;
    VAJTPattern(const VAJTPattern&) = delete;
    VAJTPattern& operator=(const VAJTPattern&) = delete;

    // Builds the automaton; false when the expression uses a construct not handled here.
    bool compile(const char* expression);

    // The state before any byte has been read.
    State initial() const { return 0; }
    // The state after one more byte; kNoState when the table would exceed its bound.
    State next(State state, uint8_t byte) {
        int32_t t = iStates[state].next[byte];
        return t != kUnknown ? t : build(state, byte);
    }
    // True when regexec would report a match on the text read so far.
    bool accepts(State state) const { return iStates[state].accepting; }
    // True when no continuation of the text can ever match.
    bool isDead(State state) {
        int8_t dead = iStates[state].dead;
        return dead >= 0 ? dead != 0 : checkDead(state);
    }

private:
    static constexpr int32_t kUnknown = -2;
    static constexpr uint32_t kMaxStates = 2048;
    static constexpr uint32_t kMaxNodes = 4096;

    enum NodeKind : uint8_t { kChar, kSplit, kBol, kEol, kMatch };
    struct Node {
        NodeKind kind;
        uint32_t out = 0;
        uint32_t out1 = 0;
        uint64_t set[4] = {0, 0, 0, 0};  // bytes accepted by a kChar node
    };
    struct DState {
        std::vector<uint32_t> nodes;  // sorted ids of the NFA nodes of the closure
        bool matched = false;         // a match ended before the current byte: it stays found
        bool accepting = false;
        int8_t dead = -1;             // -1 not yet known
        int32_t next[256];
    };

    struct Ast;
    struct Parser;
    struct Fragment {
        uint32_t start = 0;
        std::vector<uint32_t> outs;  // dangling exits: node id * 2 + (0 for out, 1 for out1)
    };

    uint32_t addNode(NodeKind kind);
    bool emit(const Ast* ast, Fragment* fragment);
    void patch(const std::vector<uint32_t>& outs, uint32_t target);
    bool closure(const std::vector<uint32_t>& seeds, bool atStart, bool atEnd, std::vector<uint32_t>* out);
    State intern(std::vector<uint32_t>&& nodes, bool matched, bool atStart);
    State build(State state, uint8_t byte);
    bool checkDead(State state);

    std::vector<Node> iNodes;
    std::vector<DState> iStates;
    std::map<std::vector<uint32_t>, State> iIndex;  // closure + flags word → state
    std::vector<uint32_t> iStack;  // scratch for closures
    std::vector<uint32_t> iMark;   // generation marks for closures
    uint32_t iGeneration = 0;
    uint32_t iStart = 0;
};
