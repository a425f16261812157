/*
 * Compiles a text expression into a node graph and derives search states from it on demand. The
 * parser makes a tree, emit turns the tree into nodes whose open exits are patched to whatever
 * follows, and compile interns the starting state. After that, build steps a state's character
 * nodes over one byte, closure follows the edges that read nothing, and intern finds or adds the
 * resulting node set. Nodes, states and index depend on each other, so compile clears all three
 * before it starts.
 */
#include "lexing/pattern.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace {

// Negative, so it cannot be confused with an upper bound read from the expression.
constexpr int kInfinite = -1;
// Each counted copy gets nodes of its own, so this bounds how far a single interval multiplies its
// operand; nested intervals are held back by kMaxNodes.
constexpr int kMaxRepeat = 64;

// The top two bits pick one of four words and the low six a bit in it: 'a' is 97, so word 1, bit
// 33.
void setAdd(uint64_t* set, uint8_t c) { set[c >> 6] |= uint64_t(1) << (c & 63); }
bool setHas(const uint64_t* set, uint8_t c) { return (set[c >> 6] >> (c & 63)) & 1; }
void setRange(uint64_t* set, int lo, int hi) {
    // The counter is an int because a byte counter would wrap at 255 and never pass a top of 255.
    for (int c = lo; c <= hi; ++c) setAdd(set, uint8_t(c));
}

// Character classes by byte value, as in the C locale.
bool addClass(uint64_t* set, const char* name, size_t length) {
    // The name points into the expression and is not terminated at its end, so the length has to
    // match as well as the bytes.
    auto is = [&](const char* n) { return strlen(n) == length && memcmp(n, name, length) == 0; };
    if (is("alpha")) { setRange(set, 'A', 'Z'); setRange(set, 'a', 'z'); }
    else if (is("digit")) setRange(set, '0', '9');
    else if (is("alnum")) { setRange(set, 'A', 'Z'); setRange(set, 'a', 'z'); setRange(set, '0', '9'); }
    else if (is("upper")) setRange(set, 'A', 'Z');
    else if (is("lower")) setRange(set, 'a', 'z');
    else if (is("space")) { setRange(set, 9, 13); setAdd(set, ' '); }
    else if (is("blank")) { setAdd(set, ' '); setAdd(set, '\t'); }
    else if (is("punct")) { setRange(set, '!', '/'); setRange(set, ':', '@'); setRange(set, '[', '`'); setRange(set, '{', '~'); }
    else if (is("print")) setRange(set, 0x20, 0x7e);
    else if (is("graph")) setRange(set, 0x21, 0x7e);
    else if (is("cntrl")) { setRange(set, 0, 0x1f); setAdd(set, 0x7f); }
    else if (is("xdigit")) { setRange(set, '0', '9'); setRange(set, 'A', 'F'); setRange(set, 'a', 'f'); }
    else return false;
    return true;
}

}  // namespace

// One node of the syntax tree. The set serves only kSet, and min and max only kRepeat; kids are
// borrowed pointers to nodes the parser's arena owns, so the tree must not outlive the parser.
struct VAJTPattern::Ast {
    enum Kind { kSet, kConcat, kAlt, kRepeat, kBol, kEol } kind;
    uint64_t set[4] = {0, 0, 0, 0};
    std::vector<const Ast*> kids;
    int min = 0;
    int max = 0;
};

// Recursive-descent parser of the expression into a syntax tree; every node lives in `arena`.
struct VAJTPattern::Parser {
    const char* p;
    std::vector<std::unique_ptr<Ast>> arena;
    bool ok = true;

    Ast* make(Ast::Kind kind) {
        // Nodes are allocated one by one so that their addresses stay valid when the arena vector
        // grows.
        arena.push_back(std::make_unique<Ast>());
        arena.back()->kind = kind;
        return arena.back().get();
    }
    const Ast* fail() {
        // The flag is never set back, so each level of the descent sees it and unwinds without
        // reading further.
        ok = false;
        return nullptr;
    }

    const Ast* alternation() {
        Ast* alt = make(Ast::kAlt);
        for (;;) {
            const Ast* branch = concatenation();
            if (!ok) return nullptr;
            alt->kids.push_back(branch);
            if (*p != '|') break;
            ++p;
        }
        // A lone branch stands for itself. This also lets "(^)*" reach the repetition test as a
        // bare anchor, where it is refused.
        return alt->kids.size() == 1 ? alt->kids[0] : alt;
    }

    const Ast* concatenation() {
        Ast* cat = make(Ast::kConcat);
        while (*p && *p != '|' && *p != ')') {
            const Ast* atom = this->atom();
            if (!ok) return nullptr;
            while (*p == '*' || *p == '+' || *p == '?' || *p == '{') {
                // An anchor reads no byte, so repeating it is refused.
                if (atom->kind == Ast::kBol || atom->kind == Ast::kEol) return fail();
                int min = 0, max = kInfinite;
                if (*p == '+') min = 1;
                else if (*p == '?') max = 1;
                else if (*p == '{' && !interval(&min, &max)) return fail();
                ++p;  // past the operator or the interval's closing brace
                // Operators stack: in "a+?" the second wraps the first as an optional repetition
                // and does not make it lazy.
                Ast* rep = make(Ast::kRepeat);
                rep->kids.push_back(atom);
                rep->min = min;
                rep->max = max;
                atom = rep;
            }
            cat->kids.push_back(atom);
        }
        if (cat->kids.empty()) return fail();  // empty branch or group
        return cat->kids.size() == 1 ? cat->kids[0] : cat;
    }

    // Reads "{m}", "{m,}" or "{m,n}"; leaves p on the closing brace.
    bool interval(int* min, int* max) {
        const char* q = p + 1;
        auto number = [&](int* out) {
            if (*q < '0' || *q > '9') return false;
            int v = 0;
            while (*q >= '0' && *q <= '9') {
                v = v * 10 + (*q++ - '0');
                // Testing after each digit keeps the value at 649 or less before refusal, so a
                // long digit string cannot overflow.
                if (v > kMaxRepeat) return false;
            }
            *out = v;
            return true;
        };
        if (!number(min)) return false;
        if (*q == ',') {
            ++q;
            if (*q == '}') *max = kInfinite;
            else if (!number(max) || *max < *min) return false;
        } else {
            *max = *min;
        }
        if (*q != '}') return false;
        // Refuses "{0}" and "{0,0}", for which emit would have no node to start from. "{0,}"
        // passes because its maximum is kInfinite.
        if (*max == 0) return false;
        p = q;
        return true;
    }

    const Ast* atom() {
        char c = *p++;
        switch (c) {
        case '(': {
            if (*p == ')') return fail();
            const Ast* inner = alternation();
            // Also catches a group that runs into the end of the expression, as in "(a".
            if (!ok || *p != ')') return fail();
            ++p;
            return inner;
        }
        case '*': case '+': case '?': case '{': case ')':
            return fail();
        case '^':
            return make(Ast::kBol);
        case '$':
            return make(Ast::kEol);
        case '.': {
            Ast* any = make(Ast::kSet);
            // Any byte except NUL, newline included.
            setRange(any->set, 1, 255);
            return any;
        }
        case '[':
            return bracket();
        case '\\': {
            unsigned char e = uint8_t(*p);
            // The zero test must come first: it catches a trailing backslash, and strchr would
            // otherwise find its own terminator. Escaped ASCII letters and digits are refused, not
            // taken literally.
            if (!e || (e < 128 && (isalnum(e) || strchr("<>`'", e)))) return fail();
            ++p;
            Ast* lit = make(Ast::kSet);
            setAdd(lit->set, e);
            return lit;
        }
        default: {
            Ast* lit = make(Ast::kSet);
            setAdd(lit->set, uint8_t(c));
            return lit;
        }
        }
    }

    const Ast* bracket() {
        Ast* node = make(Ast::kSet);
        bool negate = false;
        if (*p == '^') {
            negate = true;
            ++p;
        }
        bool first = true;
        for (;;) {
            unsigned char c = uint8_t(*p);
            if (!c) return fail();
            // A "]" in first place, also after "^", is an ordinary member: "[]a]" holds "]" and
            // "a".
            if (c == ']' && !first) {
                ++p;
                break;
            }
            first = false;
            if (c == '[' && (p[1] == '.' || p[1] == '=')) return fail();
            if (c == '[' && p[1] == ':') {
                const char* name = p + 2;
                const char* end = strstr(name, ":]");
                if (!end || !addClass(node->set, name, size_t(end - name))) return fail();
                p = end + 2;
                // A class cannot begin a range, so a "-" after it is accepted only as the last
                // member.
                if (*p == '-' && p[1] != ']') return fail();
                continue;
            }
            ++p;
            // A "-" just before the closing bracket is no range operator and is read as a literal
            // on the next turn.
            if (*p == '-' && p[1] && p[1] != ']') {
                unsigned char hi = uint8_t(p[1]);
                if (hi == '[' || hi < c) return fail();
                p += 2;
                setRange(node->set, c, hi);
                // The end of one range cannot begin another: "[a-c-e]" is refused, while "[a-c-]"
                // adds a literal "-".
                if (*p == '-' && p[1] != ']') return fail();
            } else {
                setAdd(node->set, c);
            }
        }
        // The complement covers all 256 bits, so a negated set also takes newline and the bytes
        // above 127.
        if (negate)
            for (uint64_t& w : node->set) w = ~w;
        node->set[0] &= ~uint64_t(1);  // the text never holds a NUL byte
        return node;
    }
};

uint32_t VAJTPattern::addNode(NodeKind kind) {
    iNodes.emplace_back();
    iNodes.back().kind = kind;
    // Nodes are named by index because growth of the vector would invalidate pointers and
    // references to them.
    return uint32_t(iNodes.size() - 1);
}

void VAJTPattern::patch(const std::vector<uint32_t>& outs, uint32_t target) {
    // An open exit is packed as twice the node index, plus 1 for the second edge: 7 means out1 of
    // node 3.
    for (uint32_t o : outs) {
        Node& n = iNodes[o >> 1];
        (o & 1 ? n.out1 : n.out) = target;
    }
}

bool VAJTPattern::emit(const Ast* ast, Fragment* f) {
    // Checked on every call, so nested repetitions stop soon after passing the limit instead of
    // expanding in full.
    if (iNodes.size() > kMaxNodes) return false;
    switch (ast->kind) {
    case Ast::kSet: {
        uint32_t n = addNode(kChar);
        memcpy(iNodes[n].set, ast->set, sizeof(ast->set));
        f->start = n;
        f->outs = {n * 2};
        return true;
    }
    case Ast::kBol:
    case Ast::kEol: {
        // An anchor becomes a node with one exit and no set; closure decides whether that exit may
        // be taken.
        uint32_t n = addNode(ast->kind == Ast::kBol ? kBol : kEol);
        f->start = n;
        f->outs = {n * 2};
        return true;
    }
    case Ast::kConcat: {
        Fragment first;
        if (!emit(ast->kids[0], &first)) return false;
        f->start = first.start;
        f->outs = std::move(first.outs);
        for (size_t i = 1; i < ast->kids.size(); ++i) {
            Fragment next;
            if (!emit(ast->kids[i], &next)) return false;
            // Everything that left the piece so far now enters the next one, and only the new
            // piece's exits stay open.
            patch(f->outs, next.start);
            f->outs = std::move(next.outs);
        }
        return true;
    }
    case Ast::kAlt: {
        // split(k0, split(k1, ... k(n-1)))
        f->outs.clear();
        uint32_t previousSplit = 0;
        for (size_t i = 0; i < ast->kids.size(); ++i) {
            Fragment kid;
            if (!emit(ast->kids[i], &kid)) return false;
            f->outs.insert(f->outs.end(), kid.outs.begin(), kid.outs.end());
            uint32_t entry = kid.start;
            if (i + 1 < ast->kids.size()) {
                uint32_t s = addNode(kSplit);
                // The first edge tries this branch and the second is filled on the next turn. The
                // last branch gets no split, so three branches use two.
                iNodes[s].out = kid.start;
                entry = s;
            }
            if (i == 0) f->start = entry;
            else iNodes[previousSplit].out1 = entry;
            previousSplit = entry;
        }
        return true;
    }
    case Ast::kRepeat: {
        const Ast* kid = ast->kids[0];
        bool started = false;
        std::vector<uint32_t> outs;
        // Chains one more copy to the repetition: the first copy sets the start, later ones
        // receive the exits still open.
        auto append = [&](uint32_t start, std::vector<uint32_t>&& kidOuts) {
            if (!started) f->start = start;
            else patch(outs, start);
            started = true;
            outs = std::move(kidOuts);
        };
        for (int i = 0; i < ast->min; ++i) {
            Fragment k;
            // The operand is emitted afresh for each copy, because a shared node could lead to
            // only one successor.
            if (!emit(kid, &k)) return false;
            append(k.start, std::move(k.outs));
        }
        if (ast->max == kInfinite) {
            Fragment k;
            if (!emit(kid, &k)) return false;
            uint32_t s = addNode(kSplit);
            iNodes[s].out = k.start;
            // The copy leads back to the split, which either enters it again or leaves by its
            // second edge. For "a*" the split is the start; for "a+" a separate required copy
            // comes before it.
            patch(k.outs, s);
            append(s, {s * 2 + 1});
        } else {
            // Optional copies; each split either enters the copy or leaves the repetition.
            std::vector<uint32_t> exits;
            for (int i = ast->min; i < ast->max; ++i) {
                Fragment k;
                if (!emit(kid, &k)) return false;
                uint32_t s = addNode(kSplit);
                iNodes[s].out = k.start;
                exits.push_back(s * 2 + 1);
                append(s, std::move(k.outs));
            }
            // For "a{2,4}" starting at node 0 the copies are nodes 0, 1, 2 and 4 and the splits 3
            // and 5. The open exits end up as 8, 7 and 11: the last copy and both ways of stopping
            // early.
            outs.insert(outs.end(), exits.begin(), exits.end());
        }
        f->outs = std::move(outs);
        return true;
    }
    }
    return false;
}

bool VAJTPattern::compile(const char* expression) {
    iNodes.clear();
    iStates.clear();
    iIndex.clear();
    if (!expression) return false;
    Parser parser;
    parser.p = expression;
    const Ast* ast = parser.alternation();
    if (!parser.ok || *parser.p) return false;  // an unmatched ")" stops the parse early
    Fragment f;
    if (!emit(ast, &f) || iNodes.size() > kMaxNodes) {
        iNodes.clear();
        return false;
    }
    uint32_t match = addNode(kMatch);
    patch(f.outs, match);
    iStart = f.start;
    // Sized after the match node is added, since closure indexes the marks by node.
    iMark.assign(iNodes.size(), 0);
    iGeneration = 0;

    std::vector<uint32_t> nodes;
    bool reached = closure({iStart}, true, false, &nodes);
    // Interned into an empty table, so the starting state gets id 0.
    intern(std::move(nodes), reached, true);
    return true;
}

// Collects the nodes reachable from the seeds without reading a byte; "^" edges are followed only
// at the start of the text and "$" edges only at its end. Answers whether the match node is among
// them. The result is sorted.
bool VAJTPattern::closure(const std::vector<uint32_t>& seeds, bool atStart, bool atEnd,
                          std::vector<uint32_t>* out) {
    // Raising the generation unmarks every node at once. When the counter wraps to 0 old marks
    // could look current, so they are cleared for real.
    if (++iGeneration == 0) {
        std::fill(iMark.begin(), iMark.end(), 0);
        iGeneration = 1;
    }
    // Cleared before the seeds are read, so the output must not be the seed vector itself.
    out->clear();
    bool reached = false;
    iStack.assign(seeds.begin(), seeds.end());
    while (!iStack.empty()) {
        uint32_t n = iStack.back();
        iStack.pop_back();
        // Besides dropping duplicates this ends loops that read nothing, such as those of "(a*)*".
        if (iMark[n] == iGeneration) continue;
        iMark[n] = iGeneration;
        out->push_back(n);
        const Node& node = iNodes[n];
        switch (node.kind) {
        case kSplit:
            iStack.push_back(node.out1);
            iStack.push_back(node.out);
            break;
        case kBol:
            if (atStart) iStack.push_back(node.out);
            break;
        case kEol:
            if (atEnd) iStack.push_back(node.out);
            break;
        case kMatch:
            reached = true;
            break;
        case kChar:
            break;
        }
    }
    // Sorting makes equal sets equal as keys, whatever order the walk found them in.
    std::sort(out->begin(), out->end());
    return reached;
}

VAJTPattern::State VAJTPattern::intern(std::vector<uint32_t>&& nodes, bool matched, bool atStart) {
    if (matched) nodes.clear();  // once found, a match stays found: one state is enough
    std::vector<uint32_t> key = nodes;
    // The start flag belongs in the key because equal node sets can accept differently. With "$^"
    // the set is just the "$" node both at the start and later, yet only at the start does the end
    // of the text lead on through "^" to the match.
    key.push_back((matched ? 1u : 0u) | (atStart ? 2u : 0u));
    auto it = iIndex.find(key);
    if (it != iIndex.end()) return it->second;
    // Callers must handle kNoState; existing states stay valid and can still be found.
    if (iStates.size() >= kMaxStates) return kNoState;

    DState d;
    d.matched = matched;
    if (matched) {
        d.accepting = true;
    } else {
        std::vector<uint32_t> scratch;
        // Precomputes whether the text may end here, by following "$" edges from the same nodes.
        d.accepting = closure(nodes, atStart, true, &scratch);
    }
    d.nodes = std::move(nodes);
    std::fill(std::begin(d.next), std::end(d.next), kUnknown);
    State id = State(iStates.size());
    // A matched state leads to itself on every byte, so it never needs its emptied node list.
    if (matched) std::fill(std::begin(d.next), std::end(d.next), id);
    iStates.push_back(std::move(d));
    iIndex.emplace(std::move(key), id);
    return id;
}

VAJTPattern::State VAJTPattern::build(State state, uint8_t byte) {
    std::vector<uint32_t> seeds;
    for (uint32_t n : iStates[state].nodes) {
        const Node& node = iNodes[n];
        // Splits and anchors in the set are skipped, as closure has already followed those that
        // were open.
        if (node.kind == kChar && setHas(node.set, byte)) seeds.push_back(node.out);
    }
    seeds.push_back(iStart);  // a match may also begin after this byte
    std::vector<uint32_t> nodes;
    bool reached = closure(seeds, false, false, &nodes);
    State t = intern(std::move(nodes), reached, false);
    // The state is indexed again because intern may have grown the vector. A refusal is not
    // recorded, so the transition stays unknown.
    if (t != kNoState) iStates[state].next[byte] = t;
    return t;
}

// A state is dead when it cannot accept and every byte leads back to it (the usual fate of an
// anchored expression once the text has left it).
bool VAJTPattern::checkDead(State state) {
    bool dead = !iStates[state].accepting;
    // For "^a" and a text starting with "b", the state after that byte holds only the "^" node,
    // which no longer opens, so each further byte leads back to it. The loop ends at the first
    // byte that leads elsewhere, and skips 0 because the text holds no NUL.
    for (int b = 1; dead && b < 256; ++b) dead = next(state, uint8_t(b)) == state;
    iStates[state].dead = dead ? 1 : 0;
    return dead;
}
