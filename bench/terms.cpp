// Terms against the same structures as plain C++ values (a std::variant tree with std::string
// symbols): building, hashing, comparing and copying three typical shapes:
//   Statement  - a list of three atoms, as a statement holds its terms: [bob, likes, 42]
//   Functor    - a functor nested three deep: f(g(h(a, 1), b), c)
//   Frame      - a frame of four slots: {a = 1, b = x, c = "s", d = 2.5}
// Comparing is DUVFTermEquals, the structural equality statements use. Building is measured from text (every symbol made afresh) and from atoms made once (as the
// reader's string cache and shared terms give them). Hashing runs the full feed with the same
// MaPrime32 chunks on both sides; the term's cached hashCode is measured on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bux/hash.h"
#include "bux/release_pool.h"
#include "reasoning/terms/terms.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The baseline: plain values.

struct VTerm;
struct VFunc;
struct VFrame;
// A type of its own, so that the variant can tell the symbol bob from the string "bob", which
// would otherwise be the same alternative.
struct VSymbol {
    std::string name;
    bool operator==(const VSymbol&) const = default;
};
using VNode = std::variant<int64_t, double, VSymbol, std::string, std::vector<VTerm>, std::shared_ptr<const VFunc>,
                           std::shared_ptr<const VFrame>>;
// Lists sit in the node by value, while functors and frames sit behind shared pointers to const.
// Copying a VTerm therefore duplicates a list with all its elements, but only adds an owner to a
// functor or a frame.
struct VTerm {
    VNode node;
    bool operator==(const VTerm& other) const;
};
struct VFunc {
    std::string label;
    std::vector<VTerm> args;
};
struct VSlot {
    std::string label;
    VTerm value;
};
struct VFrame {
    std::vector<VSlot> slots;
};

// Structural equality. The index check comes first, so the integer 1 and the real 1.0 differ, and
// the std::get calls below cannot throw. Functors and frames need their own branches because
// shared_ptr's == compares addresses, which would make two separately built equal trees unequal.
// Both branches dereference without a check, so a node must not hold a null pointer.
bool VTerm::operator==(const VTerm& other) const {
    if (node.index() != other.node.index()) return false;
    if (auto f = std::get_if<std::shared_ptr<const VFunc>>(&node)) {
        const VFunc& a = **f;
        const VFunc& b = *std::get<std::shared_ptr<const VFunc>>(other.node);
        return a.label == b.label && a.args == b.args;
    }
    if (auto f = std::get_if<std::shared_ptr<const VFrame>>(&node)) {
        const VFrame& a = **f;
        const VFrame& b = *std::get<std::shared_ptr<const VFrame>>(other.node);
        if (a.slots.size() != b.slots.size()) return false;
        // Slots are compared by position: {a = 1, b = x} and {b = x, a = 1} are unequal here.
        for (size_t i = 0; i < a.slots.size(); i++)
            if (a.slots[i].label != b.slots[i].label || !(a.slots[i].value == b.slots[i].value)) return false;
        return true;
    }
    // Left for the variant's own ==: numbers, symbols, strings and lists. A list compares its
    // elements through this operator again, so functors nested in it still get the structural
    // check.
    return node == other.node;
}

// The same chunks as the term model feeds.
uint32_t feedVTerm(const VTerm& t, uint32_t* state) {
    // Each overload feeds one alternative into the shared state and returns the value of the last
    // feed made. The state carries everything fed before, so the order of the feeds is part of the
    // hash.
    struct Visitor {
        uint32_t* state;
        // A number becomes 16 bytes: the sign flag in byte 0, seven zero bytes, then the magnitude
        // with its lowest byte first. 42 gives byte 8 = 42 and zeros elsewhere; -1 gives byte 0 =
        // 1 and byte 8 = 1.
        uint32_t number(int64_t v) const {
            uint8_t bytes[16] = {};
            // Negating after the cast to unsigned keeps the lowest int64_t defined: its magnitude
            // comes out as 2^63, which a signed negation could not represent.
            const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            bytes[0] = v < 0;
            for (int i = 0; i < 8; i++) bytes[8 + i] = static_cast<uint8_t>(magnitude >> (8 * i));
            return BUXFHashMaPrime32Feed(state, bytes, 16);
        }
        uint32_t operator()(int64_t v) const { return number(v); }
        // The fraction is cut off before feeding, so 2.5 feeds the same bytes as 2. Equality still
        // separates the two by their variant index.
        uint32_t operator()(double v) const { return number(static_cast<int64_t>(v)); }
        uint32_t operator()(const VSymbol& s) const { return BUXFHashMaPrime32Feed(state, s.name.data(), s.name.size()); }
        uint32_t operator()(const std::string& s) const { return BUXFHashMaPrime32Feed(state, s.data(), s.size()); }
        // The element count goes in ahead of the elements, which keeps nesting visible: [[a], b]
        // feeds 2, 1, a, b, whereas [a, [b]] feeds 2, a, 1, b. An empty list still feeds its zero
        // count, so h has a value even when the loop does not run.
        uint32_t list(const std::vector<VTerm>& v) const {
            uint8_t count[8];
            const uint64_t n = v.size();
            for (int i = 0; i < 8; i++) count[i] = static_cast<uint8_t>(n >> (8 * i));
            uint32_t h = BUXFHashMaPrime32Feed(state, count, 8);
            for (const VTerm& e : v) h = feedVTerm(e, state);
            return h;
        }
        uint32_t operator()(const std::vector<VTerm>& v) const { return list(v); }
        // The result of feeding the label can be dropped, since list() feeds at least the count
        // afterwards and returns the later value.
        uint32_t operator()(const std::shared_ptr<const VFunc>& f) const {
            BUXFHashMaPrime32Feed(state, f->label.data(), f->label.size());
            return list(f->args);
        }
        // Label and value alternate in slot order with no count in front, so the four-slot shape
        // makes eight feeds. A frame without slots feeds nothing and returns 0.
        uint32_t operator()(const std::shared_ptr<const VFrame>& f) const {
            uint32_t h = 0;
            for (const VSlot& s : f->slots) {
                BUXFHashMaPrime32Feed(state, s.label.data(), s.label.size());
                h = feedVTerm(s.value, state);
            }
            return h;
        }
    };
    return std::visit(Visitor{state}, t.node);
}

VTerm vsym(const char* name) { return VTerm{VSymbol{name}}; }

// A vector copies its elements out of an initializer list, so each atom is constructed and then
// copied; that is part of what the baseline's build time measures.
VTerm vStatement() { return VTerm{std::vector<VTerm>{vsym("bob"), vsym("likes"), VTerm{int64_t{42}}}}; }

VTerm vFunc(const char* label, std::vector<VTerm> args) {
    return VTerm{std::make_shared<const VFunc>(VFunc{label, std::move(args)})};
}

VTerm vFunctor() {
    return vFunc("f", {vFunc("g", {vFunc("h", {vsym("a"), VTerm{int64_t{1}}}), vsym("b")}), vsym("c")});
}

// The frame is filled through a pointer to non-const and converted to const only at the end, after
// which VTerm gives no way to change it.
VTerm vFrame() {
    auto frame = std::make_shared<VFrame>();
    frame->slots.push_back({"a", VTerm{int64_t{1}}});
    frame->slots.push_back({"b", vsym("x")});
    frame->slots.push_back({"c", VTerm{std::string("s")}});
    frame->slots.push_back({"d", VTerm{2.5}});
    return VTerm{std::shared_ptr<const VFrame>(std::move(frame))};
}

// ---------------------------------------------------------------------------------------------
// Terms, built the way the reader builds them: owned, by alloc and initializer.

template <class T>
BUXTRef<T> own(T* made) {
    // Takes over the reference that alloc and the initializer hand back, without adding one.
    return BUXTRef<T>::adopt(made);
}

BUXTRef<DUVCSymbol> tsym(const char* name) { return own(DUVCSymbol::alloc()->initWithChars(name)); }
BUXTRef<DUVCNumber> tnum(int64_t v) { return own(DUVCNumber::alloc()->initWithSint(v)); }

// Gathers the pointers into a local array because the initializer wants a run and a length. The
// array has room for 8 terms and the count is not checked; the shapes here pass two or three. The
// caller's references must stay alive during the call.
BUXTRef<DUVCList> tlist(std::initializer_list<DUVBTerm*> terms) {
    DUVBTerm* run[8];
    size_t n = 0;
    for (DUVBTerm* t : terms) run[n++] = t;
    return own(DUVCList::alloc()->initWithTerms_length(run, n));
}

BUXTRef<DUVCFunc> tfunc(DUVCSymbol* label, std::initializer_list<DUVBTerm*> terms) {
    BUXTRef<DUVCList> args = tlist(terms);
    return own(DUVCFunc::alloc()->initWithLabel_terms(label, args.get()));
}

// Atoms made once, as interned symbols and shared numbers are.
struct Atoms {
    BUXTRef<DUVCSymbol> bob = tsym("bob"), likes = tsym("likes"), a = tsym("a"), b = tsym("b"), c = tsym("c"),
                        f = tsym("f"), g = tsym("g"), h = tsym("h"), x = tsym("x");
    // Separate objects with the same text as a, b and c above, used as frame labels only.
    BUXTRef<DUVCSymbol> la = tsym("a"), lb = tsym("b"), lc = tsym("c"), ld = tsym("d");
    BUXTRef<DUVCNumber> n42 = tnum(42), n1 = tnum(1);
    BUXTRef<DUVCString> s = own(DUVCString::alloc()->initWithChars("s"));
    BUXTRef<DUVCNumber> r25 = own(DUVCNumber::alloc()->initWithReal(2.5));
};

// Only the list itself is made per call; its three atoms come from the shared set.
BUXTRef<DUVBTerm> tStatement(const Atoms& at) { return tlist({at.bob, at.likes, at.n42}); }

BUXTRef<DUVBTerm> tStatementFromText() {
    BUXTRef<DUVCSymbol> bob = tsym("bob"), likes = tsym("likes");
    BUXTRef<DUVCNumber> n = tnum(42);
    return tlist({bob, likes, n});
}

// Built from the inside out, since each functor needs its arguments first: h(a, 1), then g(h, b),
// then f(g, c). That makes three functors and three argument lists per call. The local references
// to h and g end on return.
BUXTRef<DUVBTerm> tFunctor(const Atoms& at) {
    BUXTRef<DUVCFunc> h = tfunc(at.h, {at.a, at.n1});
    BUXTRef<DUVCFunc> g = tfunc(at.g, {h, at.b});
    return tfunc(at.f, {g, at.c});
}

// The same tree with six new symbols and a new number on top. The symbol for h is called hs
// because h names the functor built from it.
BUXTRef<DUVBTerm> tFunctorFromText() {
    BUXTRef<DUVCSymbol> a = tsym("a"), b = tsym("b"), c = tsym("c"), f = tsym("f"), g = tsym("g"), hs = tsym("h");
    BUXTRef<DUVCNumber> one = tnum(1);
    BUXTRef<DUVCFunc> h = tfunc(hs, {a, one});
    BUXTRef<DUVCFunc> gg = tfunc(g, {h, b});
    return tfunc(f, {gg, c});
}

// store_forLabel takes the value first and the label second, so the first call stores a = 1. The
// capacity matches the four slots.
BUXTRef<DUVBTerm> tFrame(const Atoms& at) {
    BUXTRef<DUVCFrame> frame = own(DUVCFrame::alloc()->initWithCapacity(4));
    frame->store_forLabel(at.n1, at.la);
    frame->store_forLabel(at.x, at.lb);
    frame->store_forLabel(at.s, at.lc);
    frame->store_forLabel(at.r25, at.ld);
    return frame;
}

BUXTRef<DUVBTerm> tFrameFromText() {
    BUXTRef<DUVCFrame> frame = own(DUVCFrame::alloc()->initWithCapacity(4));
    // The value and the label are temporaries that last until the end of the statement, so they
    // are alive throughout the call and give up their references right after it.
    frame->store_forLabel(tnum(1), tsym("a"));
    frame->store_forLabel(tsym("x"), tsym("b"));
    frame->store_forLabel(own(DUVCString::alloc()->initWithChars("s")), tsym("c"));
    frame->store_forLabel(own(DUVCNumber::alloc()->initWithReal(2.5)), tsym("d"));
    return frame;
}

// The benchmarks declare this first, so it is destroyed last, after the term references declared
// below it. The pool is public because Copy_Term sinks it inside its loop.
struct PoolScope {
    PoolScope() : iPool(BUXCAutoreleasePool::new_()) {}
    ~PoolScope() { iPool->release(); }
    BUXCAutoreleasePool* iPool;
};

// The values double as benchmark arguments: 0, 1 and 2 select the shape in vShape, tShape and
// tShapeFromText, where anything but the first two falls through to the frame.
enum Shape { kStatement, kFunctor, kFrame };

VTerm vShape(int shape) { return shape == kStatement ? vStatement() : shape == kFunctor ? vFunctor() : vFrame(); }

BUXTRef<DUVBTerm> tShape(int shape, const Atoms& at) {
    return shape == kStatement ? tStatement(at) : shape == kFunctor ? tFunctor(at) : tFrame(at);
}

BUXTRef<DUVBTerm> tShapeFromText(int shape) {
    return shape == kStatement ? tStatementFromText() : shape == kFunctor ? tFunctorFromText() : tFrameFromText();
}

void ShapeArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("shape");
    for (int s : {kStatement, kFunctor, kFrame}) b->Arg(s);
}

// ---------------------------------------------------------------------------------------------

void Build_Baseline(benchmark::State& state) {
    // The tree is destroyed at the end of each pass, so the figure covers building and tearing
    // down. The same holds for the two term builds below.
    for (auto _ : state) {
        VTerm t = vShape(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(Build_Baseline)->Apply(ShapeArgs);

void Build_TermFromText(benchmark::State& state) {
    PoolScope pool;
    for (auto _ : state) {
        BUXTRef<DUVBTerm> t = tShapeFromText(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(t.get());
    }
}
BENCHMARK(Build_TermFromText)->Apply(ShapeArgs);

void Build_TermFromAtoms(benchmark::State& state) {
    PoolScope pool;
    // Made before the loop and therefore not timed, and declared after the pool so that the atoms
    // are released first.
    Atoms at;
    for (auto _ : state) {
        BUXTRef<DUVBTerm> t = tShape(static_cast<int>(state.range(0)), at);
        benchmark::DoNotOptimize(t.get());
    }
}
BENCHMARK(Build_TermFromAtoms)->Apply(ShapeArgs);

void Hash_Baseline(benchmark::State& state) {
    VTerm t = vShape(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The state is initialized afresh in each pass; otherwise one pass would continue the hash
        // of the previous one. Hash_TermFeed does the same, so both sides carry this cost.
        uint32_t s;
        BUXFHashMaPrime32Init(&s);
        benchmark::DoNotOptimize(feedVTerm(t, &s));
    }
}
BENCHMARK(Hash_Baseline)->Apply(ShapeArgs);

void Hash_TermFeed(benchmark::State& state) {
    PoolScope pool;
    Atoms at;
    BUXTRef<DUVBTerm> t = tShape(static_cast<int>(state.range(0)), at);
    for (auto _ : state) {
        uint32_t s;
        BUXFHashMaPrime32Init(&s);
        // The term gets the feed function and its state as arguments, so it runs the same
        // MaPrime32 code as feedVTerm.
        benchmark::DoNotOptimize(t->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &s));
    }
}
BENCHMARK(Hash_TermFeed)->Apply(ShapeArgs);

void Hash_TermCached(benchmark::State& state) {
    PoolScope pool;
    Atoms at;
    BUXTRef<DUVBTerm> t = tShape(static_cast<int>(state.range(0)), at);
    for (auto _ : state) benchmark::DoNotOptimize(t->hashCode());
}
BENCHMARK(Hash_TermCached)->Apply(ShapeArgs);

void Compare_Baseline(benchmark::State& state) {
    VTerm a = vShape(static_cast<int>(state.range(0)));
    VTerm b = vShape(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Makes the compiler assume that a may have changed, so it cannot compute the comparison
        // once and move it out of the loop.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(Compare_Baseline)->Apply(ShapeArgs);

void Compare_Term(benchmark::State& state) {
    PoolScope pool;
    // Two separately built terms from separately made atoms: nothing is shared.
    BUXTRef<DUVBTerm> a = tShapeFromText(static_cast<int>(state.range(0)));
    BUXTRef<DUVBTerm> b = tShapeFromText(static_cast<int>(state.range(0)));
    // The two terms are equal, so no early mismatch cuts the comparison short.
    for (auto _ : state) benchmark::DoNotOptimize(DUVFTermEquals(a, b));
}
BENCHMARK(Compare_Term)->Apply(ShapeArgs);

// Where terms are told apart in practice (catalogs, caches): cached hash codes first, the
// structural check only when they match.
void Compare_TermHashFirst(benchmark::State& state) {
    PoolScope pool;
    BUXTRef<DUVBTerm> a = tShapeFromText(static_cast<int>(state.range(0)));
    BUXTRef<DUVBTerm> b = tShapeFromText(static_cast<int>(state.range(0)));
    // && skips the structural check when the codes differ. The terms here are equal, so this
    // measures the cost of a match: two hash codes plus the full comparison.
    for (auto _ : state) benchmark::DoNotOptimize(a->hashCode() == b->hashCode() && DUVFTermEquals(a, b));
}
BENCHMARK(Compare_TermHashFirst)->Apply(ShapeArgs);

void Copy_Baseline(benchmark::State& state) {
    VTerm a = vShape(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // What this costs depends on the shape: the statement duplicates its vector and symbols,
        // while the functor and the frame only gain one more owner of the same node.
        VTerm b = a;
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(Copy_Baseline)->Apply(ShapeArgs);

void Copy_Term(benchmark::State& state) {
    PoolScope pool;
    Atoms at;
    BUXTRef<DUVBTerm> a = tShape(static_cast<int>(state.range(0)), at);
    uint64_t n = 0;
    for (auto _ : state) {
        BUXBObject* b = a->copy();
        benchmark::DoNotOptimize(b);
        // The loop does not release b itself; it sinks the pool when n reaches 64, 128 and so on,
        // so that objects waiting there do not pile up over a long run. The time for sinking is
        // part of the figure.
        if ((++n & 63) == 0) pool.iPool->sink();
    }
}
BENCHMARK(Copy_Term)->Apply(ShapeArgs);

}  // namespace
