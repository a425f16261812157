// Flat term images: writing, reading and inspecting (see flatten.h for the format).
#include "reasoning/terms/flatten.h"

#include <cstring>
#include <vector>

#include "bux/data.h"
#include "bux/number.h"
#include "bux/string.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"

namespace {

// These helpers store and load numbers lowest byte first by shifting, so an image reads the same
// on any processor and p needs no alignment.
inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t getU64(const uint8_t* p) { return uint64_t{getU32(p)} | (uint64_t{getU32(p + 4)} << 32); }

// Bytes needed to reach the next multiple of 4: a length of 5 gives 3, a length of 8 gives 0
// thanks to the outer mask.
inline uint32_t padOf(uint64_t length) { return static_cast<uint32_t>((4u - (length & 3u)) & 3u); }

const uint8_t kZeros[8] = {};

// ---- writing ----------------------------------------------------------------------------------

class Writer {
public:
    // Appends at the descriptor's current position and keeps no state besides the pointer, so the
    // descriptor must outlive the writer.
    explicit Writer(BUXTDescriptor* d) : d_(d) {}

    uint32_t image(DUVBTerm* term);

private:
    // An empty write succeeds without touching the descriptor, so bytes may be null when n is 0.
    bool put(const void* bytes, uint64_t n) { return n == 0 || BUXFDescriptorStore(d_, bytes, n); }
    // Patches four bytes already written or reserved. Writing goes on from pos() afterwards, so
    // the patch has to leave the position where it was.
    bool putU32At(uint32_t value, uint64_t offset) {
        uint8_t b[4];
        putU32(b, value);
        return BUXFDescriptorPoke(d_, b, 4, offset);
    }
    uint32_t pos() const { return BUXFDescriptorPosition(d_); }
    // Composites pass a length of 0 here because their payload size isn't known yet; closeLength
    // fills it in later.
    bool header(uint16_t type, bool final, uint8_t kind, uint32_t hash, uint32_t length) {
        uint8_t b[kDUVFlatHeaderSize];
        DUVTFlatHeader h;
        h.mType = type;
        h.mFinal = final ? 1 : 0;
        h.mKind = kind;
        h.mHash = hash;
        h.mLength = length;
        DUVFFlatHeaderEncode(&h, b);
        return put(b, sizeof b);
    }
    // Rewrites the length of the header at `start` from the bytes written since.
    bool closeLength(uint32_t start) {
        // Has to run before the padding is written, since the stored length leaves padding out.
        // For an image begun at 100 with the position now at 136, the length is 136 - 100 - 12 =
        // 24, poked at offset 108.
        const uint64_t length = uint64_t{pos()} - start - kDUVFlatHeaderSize;
        if (length > UINT32_MAX) return false;
        return putU32At(static_cast<uint32_t>(length), uint64_t{start} + 8);
    }
    // Ends an image begun at `start` (its header already holds the final length) with its padding.
    uint32_t finish(uint32_t start) {
        // The returned size counts header, payload and padding, unlike the stored length: the
        // symbol ab has a length of 3 with its NUL, gets 1 byte of padding and gives 16. A 0 means
        // failure, which can't be mistaken for a size because the header alone takes 12 bytes.
        const uint64_t length = uint64_t{pos()} - start - kDUVFlatHeaderSize;
        if (!put(kZeros, padOf(length))) return 0;
        const uint64_t size = uint64_t{pos()} - start;
        return size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
    }
    bool text(uint16_t type, bool final, uint32_t hash, BUXCString* s) {
        return s && text(type, final, hash, s->chars(), s->length());
    }
    // The characters with their NUL.
    bool text(uint16_t type, bool final, uint32_t hash, const char* chars, uint64_t length) {
        const uint64_t n = length + 1;
        // Leaves room for the 12 header bytes and up to 3 of padding, so the whole image still
        // fits in 32 bits. The caller's characters must have a NUL at chars[length], as it is
        // copied along with them.
        if (n > UINT32_MAX - 16) return false;
        return header(type, final, 0, hash, static_cast<uint32_t>(n)) && put(chars, n);
    }
    // A pair: its own header, the two images, the header's length rewritten, its padding.
    bool pair(DUVBTerm* first, DUVBTerm* second) {
        const uint32_t start = pos();
        // The && chain fixes the order: header, first, second, length, padding. A pair has no hash
        // or finality of its own, so both are written as 0.
        return header(kDUVFlatPair, false, 0, 0, 0) && image(first) && image(second) && closeLength(start) &&
               finish(start);
    }
    // u32 count, the reserved offsets table, then each element written by `element(i)`.
    template <class F>
    bool table(uint64_t n, F element) {
        // Keeps the 4 * n bytes of offsets within 32 bits.
        if (n > UINT32_MAX / 4) return false;
        uint8_t b[4];
        putU32(b, static_cast<uint32_t>(n));
        if (!put(b, 4)) return false;
        const uint32_t offsets = pos();
        // Reserves the offsets now, as an element's start is known only after the ones before it
        // have been written.
        if (n && !BUXFDescriptorSkip(d_, static_cast<int64_t>(4 * n))) return false;
        const uint32_t first = pos();
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t at = pos();
            // Offsets count from the first element's image, not from the header. With the symbols
            // ab and cd, each 16 bytes long, the table holds 0 and 16. The entry is set before the
            // element is written, while the position is still at its start.
            if (!putU32At(at - first, offsets + 4 * i)) return false;
            if (!element(i)) return false;
        }
        return true;
    }
    bool variable(DUVCVariable* v, uint32_t hash);

    BUXTDescriptor* d_;
};

// Payload of a variable: 8 bytes of pinning, then for a named one the label length, the label with
// its NUL and padding, then the constraint's image if there is one. There is no flag for the
// constraint; the reader finds it by bytes left over, so the payload length must be exact.
bool Writer::variable(DUVCVariable* v, uint32_t hash) {
    uint8_t b[12];
    putU64(b, v->pinning());
    if (v->isWildcard()) {
        if (!header(kDUVFlatWildcard, false, 0, hash, 8) || !put(b, 8)) return false;
    } else {
        BUXCString* label = v->label();
        // Keeps m, its padding and the 12 bytes before it from overflowing 32 bits.
        if (!label || label->length() >= UINT32_MAX - 64) return false;
        const uint32_t m = static_cast<uint32_t>(label->length() + 1);
        const uint32_t p = m + padOf(m);
        putU32(b + 8, m);
        // For the label X, m is 2 and p is 4, so the length is 16. A constraint written below
        // isn't counted in it; closeLength in image() corrects that.
        if (!header(kDUVFlatVariable, false, 0, hash, 12 + p) || !put(b, 12) || !put(label->chars(), m) ||
            !put(kZeros, p - m))
            return false;
    }
    // Without a constraint this is true and nothing more is written; with one, its image must
    // succeed too.
    return !v->constraint() || image(v->constraint());
}

// Writes the header with the term's own hash and finality, then the payload by kind, recursing for
// parts. A part that fails gives 0, which makes each enclosing call fail too, so there is either a
// whole image or a return of 0.
uint32_t Writer::image(DUVBTerm* term) {
    if (!term) return 0;
    const uint32_t start = pos();
    bool ok = false;
    switch (term->ttid()) {
        case kDUVTtidList: {
            DUVCList* list = term->asList();
            // The count goes into the payload through table(), and the 0 length is replaced at the
            // end. A list holding just the symbol ab has a payload of 4 + 4 + 16 = 24 and a size
            // of 36.
            ok = header(kDUVFlatList, list->isFinal(), 0, list->hashCode(), 0) &&
                 table(list->count(), [&](uint64_t i) { return image(list->fetchAtIndex(i)) != 0; });
            break;
        }
        case kDUVTtidSplitList: {
            DUVCSplitList* split = term->asSplitList();
            // Head and tail travel in a pair image inside the split list's own image, so two
            // headers come before the head.
            ok = header(kDUVFlatSplitList, split->isFinal(), 0, split->hashCode(), 0) &&
                 pair(split->head(), split->tail());
            break;
        }
        case kDUVTtidVariable:
            ok = variable(term->asVariable(), term->hashCode());
            break;
        case kDUVTtidVolatile:
            ok = text(kDUVFlatVolatile, false, term->hashCode(), term->asVolatile()->label());
            break;
        case kDUVTtidConstant:
            ok = text(kDUVFlatConstant, false, term->hashCode(), term->asConstant()->label());
            break;
        case kDUVTtidEscaper:
            ok = header(kDUVFlatEscaper, term->isFinal(), 0, term->hashCode(), 0) &&
                 image(term->asEscaper()->term());
            break;
        case kDUVTtidFunc: {
            DUVCFunc* func = term->asFunc();
            // The arguments are written as a list image of their own, after the symbol's image.
            ok = header(kDUVFlatFunctor, func->isFinal(), 0, func->hashCode(), 0) && image(func->label()) &&
                 image(func->terms());
            break;
        }
        case kDUVTtidFrame: {
            DUVCFrame* frame = term->asFrame();
            ok = header(kDUVFlatFrame, frame->isFinal(), 0, frame->hashCode(), 0) &&
                 table(frame->count(), [&](uint64_t i) {
                     DUVCSymbol* label = nullptr;
                     DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
                     return label && value && pair(label, value);
                 });
            break;
        }
        case kDUVTtidRange: {
            DUVCRange* range = term->asRange();
            ok = header(kDUVFlatRange, range->isFinal(), 0, range->hashCode(), 0) && image(range->min()) &&
                 image(range->max());
            break;
        }
        case kDUVTtidNumber: {
            const DUVCNumber* n = term->asNumber();
            // Stays 0 for a number type not listed below, and the test of kind further down then
            // refuses the number before a header is written.
            uint8_t kind = 0;
            uint64_t bits = 0;
            switch (n->type()) {
                case kBUXValueTypeBool:
                    kind = kDUVFlatKindBoolean;
                    bits = n->bool_() ? 1 : 0;
                    break;
                case kBUXValueTypeUint:
                    kind = kDUVFlatKindUnsigned;
                    bits = n->uint();
                    break;
                case kBUXValueTypeSint:
                    kind = kDUVFlatKindSigned;
                    // The cast keeps the bit pattern, so -1 is stored as eight 0xFF bytes and the
                    // reader's cast back restores it.
                    bits = static_cast<uint64_t>(n->sint());
                    break;
                case kBUXValueTypeReal: {
                    kind = kDUVFlatKindReal;
                    const double r = n->real();
                    // Copies the bits instead of converting the value, so negative zero and NaN
                    // payloads are kept.
                    memcpy(&bits, &r, 8);
                    break;
                }
                default:
                    break;
            }
            uint8_t b[8];
            putU64(b, bits);
            ok = kind && header(kDUVFlatNumber, true, kind, term->hashCode(), 8) && put(b, 8);
            break;
        }
        case kDUVTtidString:
            ok = text(kDUVFlatString, true, term->hashCode(), term->asString()->chars(), term->asString()->length());
            break;
        case kDUVTtidSymbol:
            ok = text(kDUVFlatSymbol, true, term->hashCode(), term->asSymbol()->value());
            break;
        case kDUVTtidBinary: {
            BUXCData* data = term->asBinary()->value();
            // An empty binary gets an image with an empty payload, so it can be stored like any
            // other atom.
            ok = data && data->length() <= UINT32_MAX - 16 &&
                 header(kDUVFlatBinary, true, 0, term->hashCode(), static_cast<uint32_t>(data->length())) &&
                 put(data->bytes(), data->length());
            break;
        }
        default:  // GUIDs and the abstract roots have no image
            break;
    }
    // Composite headers were written with the length known so far; set the whole payload's.
    uint32_t size = 0;
    // closeLength comes first because finish adds padding that the stored length must not count.
    // For atoms it writes the length they already had.
    if (ok && closeLength(start)) size = finish(start);
    // Puts the position back where this image began, so a failed write leaves no half image ahead
    // of the next one. Bytes beyond that position may have been overwritten.
    if (!size) BUXFDescriptorSeek(d_, start);
    return size;
}

// ---- reading ----------------------------------------------------------------------------------

// Nesting of images read at once (a term is at most kDUVTermMaxDepth deep; pairs and a
// constraint's own image add levels, so allow twice that).
constexpr uint32_t kMaxReadDepth = 2 * kDUVTermMaxDepth + 8;

// Rebuilds terms from images by recursive descent. image() checks the bounds and restores the
// position on failure, body() makes the term for the header's type, and take() is the step that
// moves over payload bytes. Each nested read gets the end of its enclosing payload as limit, so an
// inner length can't reach outside its parent.
class Reader {
public:
    explicit Reader(BUXTDescriptor* d) : d_(d) {}

    // Reads one image lying inside [position, limit): its size with the position after it, or 0.
    uint32_t image(uint64_t limit, DUVBTerm** term);

private:
    // The header at the position when the whole image fits below limit.
    bool head(uint64_t limit, DUVTFlatHeader* h, uint64_t* size) {
        // Widened to 64 bits so that adding the header size and a length near the 32-bit maximum
        // can't wrap round.
        const uint64_t at = d_->mOffset;
        if (at + kDUVFlatHeaderSize > limit) return false;
        DUVFFlatHeaderDecode(d_->mBuffer + at, h);
        *size = DUVFFlatImageSize(h->mLength);
        // The payload must lie inside the enclosing image; the padding of the outermost image may
        // be missing only when the buffer ends (checked by the final skip).
        return at + kDUVFlatHeaderSize + h->mLength <= limit;
    }
    // Hands out n bytes and moves past them, or gives null and stays put when they would cross
    // end. Taking 0 bytes gives a non-null pointer, so null means out of bounds and not empty. The
    // pointer is into the descriptor's buffer.
    const uint8_t* take(uint64_t n, uint64_t end) {
        if (uint64_t{d_->mOffset} + n > end) return nullptr;
        const uint8_t* p = d_->mBuffer + d_->mOffset;
        d_->mOffset += static_cast<uint32_t>(n);
        return p;
    }
    uint32_t body(const DUVTFlatHeader& h, uint64_t end, DUVBTerm** term);
    // Reads a pair's two images: first and second.
    bool pair(uint64_t end, DUVBTerm** first, DUVBTerm** second);
    // Reads a count and skips the offsets table; the count, with *ok.
    uint64_t table(uint64_t end, bool* ok) {
        // On failure the returned count may still be nonzero, so callers must look at *ok before
        // using it.
        const uint8_t* p = take(4, end);
        *ok = p != nullptr;
        if (!p) return 0;
        const uint64_t n = getU32(p);
        // Each element takes 4 bytes of offsets and at least 12 of image: never believe a count
        // the payload cannot hold.
        if (n * 16 > end - d_->mOffset || !take(4 * n, end)) *ok = false;
        return n;
    }

    BUXTDescriptor* d_;
    uint32_t depth_ = 0;
};

uint32_t Reader::image(uint64_t limit, DUVBTerm** term) {
    *term = nullptr;
    // The depth test keeps nested input from exhausting the stack.
    if (!d_->mBuffer || limit > d_->mLength || depth_ >= kMaxReadDepth) return 0;
    const uint32_t start = d_->mOffset;
    DUVTFlatHeader h;
    uint64_t size = 0;
    if (!head(limit, &h, &size) || size > UINT32_MAX) return 0;
    d_->mOffset += kDUVFlatHeaderSize;
    // Raised and lowered around the one call to body, so an early return inside body can't leave
    // the count off.
    ++depth_;
    const uint64_t end = uint64_t{start} + kDUVFlatHeaderSize + h.mLength;
    uint32_t ok = body(h, end, term);
    --depth_;
    // The whole payload must have been read, then the padding is skipped.
    if (ok && d_->mOffset == end && start + size <= limit) {
        d_->mOffset = static_cast<uint32_t>(start + size);
        return static_cast<uint32_t>(size);
    }
    *term = nullptr;
    // Back to the start, so after a failure the caller finds the position where it was.
    d_->mOffset = start;
    return 0;
}

// Called from body where a pair is expected. A failure may leave the position part way through;
// the enclosing image() puts it back.
bool Reader::pair(uint64_t end, DUVBTerm** first, DUVBTerm** second) {
    DUVTFlatHeader h;
    uint64_t size = 0;
    const uint32_t start = d_->mOffset;
    if (!head(end, &h, &size) || h.mType != kDUVFlatPair || start + size > end) return false;
    d_->mOffset += kDUVFlatHeaderSize;
    const uint64_t pairEnd = uint64_t{start} + kDUVFlatHeaderSize + h.mLength;
    // Both images together must fill the pair's payload exactly, so a third image inside would be
    // refused.
    if (!image(pairEnd, first) || !image(pairEnd, second) || d_->mOffset != pairEnd) return false;
    d_->mOffset = static_cast<uint32_t>(start + size);
    return true;
}

// Makes the term from the header's type, length and number kind. The stored hash and finality
// aren't used here: the term is built anew from its parts. Returning 0 leaves the cleanup to
// image().
uint32_t Reader::body(const DUVTFlatHeader& h, uint64_t end, DUVBTerm** term) {
    const uint32_t length = h.mLength;
    switch (h.mType) {
        case kDUVFlatNumber: {
            // A number's payload is 8 bytes whatever its kind; another length is refused before
            // anything is read.
            const uint8_t* p = length == 8 ? take(8, end) : nullptr;
            if (!p) return 0;
            const uint64_t bits = getU64(p);
            switch (h.mKind) {
                // A number term holds its value.
                case kDUVFlatKindBoolean:
                    *term = BUXFAutorelease(DUVCNumber::newWithBool(bits != 0));
                    break;
                case kDUVFlatKindUnsigned:
                    *term = BUXFAutorelease(DUVCNumber::newWithUint(bits));
                    break;
                case kDUVFlatKindSigned:
                    *term = BUXFAutorelease(DUVCNumber::newWithSint(static_cast<int64_t>(bits)));
                    break;
                case kDUVFlatKindReal: {
                    double r;
                    memcpy(&r, &bits, 8);
                    *term = BUXFAutorelease(DUVCNumber::newWithReal(r));
                    break;
                }
                default:
                    return 0;
            }
            break;
        }
        case kDUVFlatString:
        case kDUVFlatSymbol:
        case kDUVFlatVolatile:
        case kDUVFlatConstant: {
            // The characters end with their NUL (a string may hold others: its length counts).
            const uint8_t* p = length ? take(length, end) : nullptr;
            // The length counts the closing NUL, so it is at least 1 and the text is length - 1
            // bytes: for ab, length is 3 and p[2] must be 0.
            if (!p || p[length - 1] != 0) return 0;
            if (h.mType == kDUVFlatString) {
                // A string term holds its text in its own block.
                DUVCString* made = DUVCString::newWithBytes_length(reinterpret_cast<const char*>(p), length - 1);
                if (!made) return 0;
                *term = BUXFAutorelease(made);
                break;
            }
            BUXCString* s = BUXCString::stringWithBytes_length(reinterpret_cast<const char*>(p), length - 1);
            if (!s) return 0;
            if (h.mType == kDUVFlatSymbol) *term = DUVCSymbol::symbolWithValue(s);
            else if (h.mType == kDUVFlatVolatile) *term = DUVCVolatile::volatileWithLabel(s);
            else *term = DUVCConstant::constantWithLabel(s);
            break;
        }
        case kDUVFlatBinary: {
            const uint8_t* p = take(length, end);
            BUXCData* data = p ? BUXCData::dataWithLength(length) : nullptr;
            // Covers both a payload that doesn't fit and a failed allocation. A length of 0
            // passes, and the copy below is then skipped.
            if (!data) return 0;
            if (length) memcpy(data->bytes(), p, length);
            *term = DUVCBinary::binaryWithValue(data);
            break;
        }
        case kDUVFlatList: {
            bool ok = false;
            const uint64_t n = table(end, &ok);
            if (!ok) return 0;
            if (n == 0) {
                *term = DUVCList::list();
                break;
            }
            std::vector<DUVBTerm*> terms;
            // Table() has already limited n to what the payload can hold, so a false count can't
            // ask for a huge block.
            terms.reserve(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i) {
                DUVBTerm* element = nullptr;
                if (!image(end, &element)) return 0;
                terms.push_back(element);
            }
            *term = DUVCList::listWithTerms_length(terms.data(), n);
            break;
        }
        case kDUVFlatSplitList: {
            DUVBTerm* head = nullptr;
            DUVBTerm* tail = nullptr;
            // The head has to be a list since it is passed on as one; the tail may be a term of
            // any kind.
            if (!pair(end, &head, &tail) || !head->asList()) return 0;
            *term = DUVCSplitList::listWithHead_andTail(head->asList(), tail);
            break;
        }
        case kDUVFlatVariable: {
            const uint8_t* p = take(12, end);
            if (!p) return 0;
            const uint64_t pinning = getU64(p);
            const uint64_t m = getU32(p + 8);
            // Done in 64 bits, so a label length near the 32-bit maximum isn't wrapped to a small
            // number by its padding.
            const uint64_t padded = m + padOf(m);
            // Even an empty label has its NUL, so m is at least 1 and a 0 is refused.
            const uint8_t* label = m ? take(padded, end) : nullptr;
            if (!label || label[m - 1] != 0) return 0;
            BUXCString* name = BUXCString::stringWithBytes_length(reinterpret_cast<const char*>(label), m - 1);
            if (!name) return 0;
            DUVBTerm* constraint = nullptr;
            // Bytes beyond the padded label are the constraint. For the label X, padded is 4: a
            // length of 16 means no constraint, and 36 leaves 20 for a number's image.
            if (length > 12 + padded && !image(end, &constraint)) return 0;
            *term = constraint ? DUVCVariable::variableWithLabel_andConstraint_andPinning(name, constraint, pinning)
                               : DUVCVariable::variableWithLabel_andPinning(name, pinning);
            break;
        }
        case kDUVFlatWildcard: {
            const uint8_t* p = take(8, end);
            if (!p) return 0;
            const uint64_t pinning = getU64(p);
            DUVBTerm* constraint = nullptr;
            // Same rule as for a named variable, with just the 8 pinning bytes ahead of the
            // constraint.
            if (length > 8 && !image(end, &constraint)) return 0;
            *term = constraint ? DUVCVariable::variableAsWildcardWithPinning_andConstraint(pinning, constraint)
                               : DUVCVariable::variableAsWildcardWithPinning(pinning);
            break;
        }
        case kDUVFlatEscaper: {
            DUVBTerm* inner = nullptr;
            const uint32_t size = image(end, &inner);
            // The single inner image with its padding must make up the whole payload.
            if (!size || size != length) return 0;
            *term = DUVCEscaper::escaperWithTerm(inner);
            break;
        }
        case kDUVFlatFunctor: {
            DUVBTerm* label = nullptr;
            DUVBTerm* args = nullptr;
            // Checked before the casts are used, as each image could hold any kind of term.
            if (!image(end, &label) || !image(end, &args) || !label->asSymbol() || !args->asList()) return 0;
            *term = DUVCFunc::funcWithLabel_terms(label->asSymbol(), args->asList());
            break;
        }
        case kDUVFlatFrame: {
            bool ok = false;
            const uint64_t n = table(end, &ok);
            if (!ok) return 0;
            DUVCFrame* frame = n ? DUVCFrame::frameWithCapacity(n) : DUVCFrame::frame();
            if (!frame) return 0;
            for (uint64_t i = 0; i < n; ++i) {
                DUVBTerm* label = nullptr;
                DUVBTerm* value = nullptr;
                if (!pair(end, &label, &value) || !label->asSymbol()) return 0;
                // A slot that can't be stored fails the whole frame, so no frame with missing
                // slots is handed out.
                if (frame->store_forLabel(value, label->asSymbol()) != 0) return 0;
            }
            *term = frame;
            break;
        }
        case kDUVFlatRange: {
            // Bounds of any kind read back, as they were written (variables included).
            DUVBTerm* lo = nullptr;
            DUVBTerm* hi = nullptr;
            if (!image(end, &lo) || !image(end, &hi)) return 0;
            *term = DUVCRange::rangeWithMin_andMax(lo, hi);
            break;
        }
        default:  // 0, pairs outside their place, unknown codes
            return 0;
    }
    // The constructors above may give null, which counts as a failed read.
    return *term ? 1 : 0;
}

}  // namespace

// Layout: type in bytes 0 and 1, finality in 2, number kind in 3, hash in 4 to 7, length in 8 to
// 11. Fields are moved one by one, so the struct's padding and the processor's byte order don't
// matter. DUVFFlatHeaderEncode must mirror it, and closeLength relies on the length being at 8.
void DUVFFlatHeaderDecode(const uint8_t bytes[kDUVFlatHeaderSize], DUVTFlatHeader* header) {
    header->mType = getU16(bytes);
    header->mFinal = bytes[2];
    header->mKind = bytes[3];
    header->mHash = getU32(bytes + 4);
    header->mLength = getU32(bytes + 8);
}

void DUVFFlatHeaderEncode(const DUVTFlatHeader* header, uint8_t bytes[kDUVFlatHeaderSize]) {
    putU16(bytes, header->mType);
    bytes[2] = header->mFinal;
    bytes[3] = header->mKind;
    putU32(bytes + 4, header->mHash);
    putU32(bytes + 8, header->mLength);
}

// Writes at the current position and gives the size with padding, so repeated calls lay images end
// to end. A 0 means that no image was added.
uint32_t DUVFFlattenDeflate(BUXTDescriptor* descriptor, DUVBTerm* term) {
    if (!descriptor || !descriptor->mBuffer) return 0;
    return Writer(descriptor).image(term);
}

uint32_t DUVFFlattenInflate(BUXTDescriptor* descriptor, DUVBTerm** term) {
    DUVBTerm* scratch = nullptr;
    // With no term pointer the image is still read in full, so the call can serve to check an
    // image and step over it.
    DUVBTerm** out = term ? term : &scratch;
    *out = nullptr;
    if (!descriptor || !descriptor->mBuffer || descriptor->mOffset > descriptor->mLength) return 0;
    return Reader(descriptor).image(descriptor->mLength, out);
}

uint32_t DUVFFlattenInquire(BUXTDescriptor* descriptor, DUVTFlatHeader* header) {
    if (!descriptor || !descriptor->mBuffer || descriptor->mOffset > descriptor->mLength ||
        descriptor->mLength - descriptor->mOffset < kDUVFlatHeaderSize)
        return 0;
    DUVTFlatHeader h;
    DUVFFlatHeaderDecode(descriptor->mBuffer + descriptor->mOffset, &h);
    // Filled in even when the size below is too large and 0 is returned. The position isn't moved,
    // and a nonzero result doesn't promise that the payload lies inside the buffer.
    if (header) *header = h;
    const uint64_t size = DUVFFlatImageSize(h.mLength);
    return size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
}

// A quick test by kind alone, before an image is inflated: false rules a match out, while true
// means just that the kinds don't forbid one, as two different symbols also pass. A variable as
// the query has no case of its own here, so DUVFFlattenCanUnify deals with it first.
bool DUVFFlattenCanUnifyFromType(uint16_t type, DUVBTerm* query) {
    if (!query) return false;
    const uint32_t q = query->ttid();
    switch (type) {
        case kDUVFlatNumber:
            // A range can take in a number, so the two kinds admit each other; the range case
            // below mirrors this.
            return q == kDUVTtidNumber || q == kDUVTtidRange;
        case kDUVFlatString:
            return q == kDUVTtidString;
        case kDUVFlatSymbol:
            return q == kDUVTtidSymbol;
        case kDUVFlatBinary:
            return q == kDUVTtidBinary;
        case kDUVFlatList:
        case kDUVFlatSplitList:
            return q == kDUVTtidList || q == kDUVTtidSplitList;
        case kDUVFlatVariable:
        case kDUVFlatVolatile:
        case kDUVFlatConstant:
        case kDUVFlatEscaper:
        case kDUVFlatWildcard:
            // These stored kinds can stand for other terms, so their type says nothing against any
            // query.
            return true;
        case kDUVFlatFunctor:
            return q == kDUVTtidFunc;
        case kDUVFlatFrame:
            return q == kDUVTtidFrame;
        case kDUVFlatRange:
            return q == kDUVTtidRange || q == kDUVTtidNumber;
        default:
            return false;
    }
}

bool DUVFFlattenCanUnify(BUXTDescriptor* descriptor, DUVBTerm* query, bool* final) {
    // Returns before the header is read, so *final is left as it was and even an unreadable image
    // gives true.
    if (query && query->isVariable()) return true;
    DUVTFlatHeader h;
    if (!DUVFFlattenInquire(descriptor, &h)) return false;
    // Set from the lowest bit once the header is readable, also when the kinds then turn out not
    // to match.
    if (final) *final = (h.mFinal & 1) != 0;
    return DUVFFlattenCanUnifyFromType(h.mType, query);
}
