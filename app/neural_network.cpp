/*
 * Trains neural networks on an elemental's statements and answers queries with them. A practice
 * flash shuffles the statements, learns a feature per position (a table of atoms or a range of
 * numbers), encodes the samples and hands one action per network to the offloader. The finished
 * action comes back to the elemental, which keeps its network. A query is encoded through the same
 * features and the outputs are decoded through them into a statement. Features and networks share
 * one state and must match, so they are stored together in the "data" property on saving and read
 * back on attaching.
 */
#include "app/neural_network.h"

#include <cmath>
#include <cstring>

#include "active/offloader.h"
#include "active/runtime.h"
#include "bux/binary_coder.h"
#include "bux/console.h"
#include "bux/data.h"
#include "bux/deque.h"
#include "bux/log.h"
#include "bux/object_table.h"
#include "bux/refusal.h"
#include "bux/stream.h"
#include "bux/toolbox.h"
#include "bux/user_file.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(QORCFFBNetworkPracticeAction);
BUX_IMPLEMENT_CLASS(QORCFFBNetwork, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(QORCFFBNetwork);

namespace {

// Used as the last step of an initialiser that cannot go on: the object lets go of itself, so
// whoever called alloc gets nullptr and has nothing left to release.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

// An elemental without a label gives an empty string, because the result goes straight to a %s,
// which must not receive a null pointer.
const char* labelChars(DUVBElemental* elemental) {
    BUXCString* label = elemental->label();
    return label ? label->chars() : "";
}

// A missing term and a term that is no symbol both compare as false, so callers can pass the
// result of a fetch unchecked.
bool symbolIs(DUVBTerm* term, const char* name) {
    DUVCSymbol* symbol = term ? term->asSymbol() : nullptr;
    return symbol && strcmp(symbol->chars(), name) == 0;
}

// The pattern of network i: the whole "generalize" list when it holds atoms only, else its i-th
// element (nothing when that is not a list).
DUVCList* patternOf(QORTFFBNetworkState* state, uint32_t network) {
    DUVCList* generalize = state->mGeneralize.get();
    if (!generalize) return nullptr;
    uint32_t count = 0;
    if (QORFFFBNetworkListIsAtomic(generalize, &count)) return generalize;
    DUVBTerm* element = generalize->fetchAtIndex(network);
    return element ? element->asList() : nullptr;
}

// A position is categorical unless its "formatting" entry is a symbol other than l.
bool isCategorical(QORTFFBNetworkState* state, uint32_t position) {
    DUVCList* formatting = state->mFormatting.get();
    DUVBTerm* entry = formatting ? formatting->fetchAtIndex(position) : nullptr;
    DUVCSymbol* symbol = entry ? entry->asSymbol() : nullptr;
    return !symbol || strcmp(symbol->chars(), "l") == 0;
}

// The slots a position takes in a sample row.
uint32_t slotsOf(QORTFFBNetworkState* state, uint32_t position) {
    const QORTFFBNetworkFeature& feature = state->mFeatures[position];
    return feature.mTable ? static_cast<uint32_t>(feature.mTable->count()) : 1;
}

// Leaves the value alone when the term is missing or is not a number; callers start it at 0 and
// rely on the result to tell the two apart.
bool realOf(DUVBTerm* term, double* value) {
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return false;
    *value = number->real();
    return true;
}

// Writes the encoding of one position's term at `slots`; the number of slots written.
uint32_t encodeTerm(const QORTFFBNetworkFeature& feature, DUVBTerm* term, float* slots) {
    DUVBAtom* atom = term ? term->asAtom() : nullptr;
    // One slot per known atom: with three atoms in the table, the one at index 1 is written as 0,
    // 1, 0. The slot is the atom's index in the table, so a network is only meaningful with the
    // table it was trained on.
    if (feature.mTable) {
        uint32_t n = static_cast<uint32_t>(feature.mTable->count());
        for (uint32_t i = 0; i < n; ++i) slots[i] = 0.0f;
        uint64_t index = 0;
        // An atom the table does not hold encodes as all zeros.
        if (atom && feature.mTable->fetchForKey_index(atom->hashCode(), &index) && index < n) slots[index] = 1.0f;
        return n;
    }
    // A number is scaled by the range seen in practice: with 10 to 20, the number 15 becomes 0.5.
    // Nothing is clamped, so a query's 25 becomes 1.5.
    double v = 0.0;
    double span = feature.mMaximum - feature.mMinimum;
    // A non-number reads as 0; a feature of one value normalises to 0.
    slots[0] = atom && realOf(atom, &v) && span != 0.0 ? static_cast<float>((v - feature.mMinimum) / span) : 0.0f;
    return 1;
}

DUVCList* termsOf(BUXBObject* statement) {
    return static_cast<DUVCStatement*>(statement)->terms();
}

// Reads the fields of a practice flash: false (after its message) when they do not fit.
bool readPracticeArgs(DUVCList* args, QORTFFBNetworkPracticeConfig* config, double* ratio) {
    // The checks run in the order of the arguments and the results are written only after the last
    // one, so a refused flash leaves the configuration and the ratio as they were.
    if (!args || args->count() == 0 || !args->isFinal()) {
        BUXFConsoleRefuse("FFBNetwork-practice arguments must be final.");
        return false;
    }
    // The ratio is the share of the statements used for training. 1 is allowed and leaves none for
    // validation; 0 is refused. The negated test also refuses a NaN, for which both comparisons
    // are false.
    double r = 0.0;
    if (!realOf(args->fetchAtIndex(0), &r) || !(r > 0.0 && r <= 1.0)) {
        BUXFConsoleRefuse("FFBNetwork-practice first argument must be a number between 0 and 1");
        return false;
    }
    DUVBTerm* epochs = args->fetchAtIndex(1);
    DUVCNumber* epochNumber = epochs ? epochs->asNumber() : nullptr;
    if (!epochNumber || epochNumber->value()->uint() == 0) {
        BUXFConsoleRefuse("FFBNetwork-practice 2nd argument must be a number greater than 0");
        return false;
    }
    double rate = 0.0;
    if (!realOf(args->fetchAtIndex(2), &rate) || !(rate > 0.0)) {
        BUXFConsoleRefuse("FFBNetwork-practice 3rd argument must be a number greater than 0");
        return false;
    }
    // The target error is optional and read only when there are exactly four arguments.
    double target = 0.0;
    if (args->count() == 4 && (!realOf(args->fetchAtIndex(3), &target) || !(target > 0.0))) {
        BUXFConsoleRefuse("FFBNetwork-practice 4th argument must be a number greater than 0");
        return false;
    }
    *ratio = r;
    config->mEpoch = epochNumber->value()->uint();
    config->mLRate = rate;
    // 0 stands for "no target", which the action tests to choose how it trains; a given target
    // can't be 0, since the check above refuses it.
    config->mTarget = args->count() == 4 ? target : 0.0;
    return true;
}

}  // namespace

// --- Plain functions of the state ---

bool QORFTerm2Uint32(DUVBTerm* term, uint32_t* out) {
    // The number is cut to 32 bits. A missing term or one that is no number gives false and leaves
    // the output as it was.
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return false;
    *out = static_cast<uint32_t>(number->value()->uint());
    return true;
}

// The count is set to the full length before the elements are looked at, so it holds on a false
// result too; setUpState needs it exactly then, to make one record per inner list. A missing or
// empty list counts as atomic, with a count of 0.
bool QORFFFBNetworkListIsAtomic(DUVCList* list, uint32_t* count) {
    uint64_t n = list ? list->count() : 0;
    *count = static_cast<uint32_t>(n);
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* element = list->fetchAtIndex(i);
        if (!element || !element->asAtom()) return false;
    }
    return true;
}

// Empties the tables but keeps them for the next fill. Without this, atoms from an earlier
// practice would keep their slots and widen every row.
void QORFFFBNetworkClearFeatures(QORTFFBNetworkState* state) {
    for (QORTFFBNetworkFeature& feature : state->mFeatures) {
        if (feature.mTable) feature.mTable->clear();
    }
}

// Learns the features from all the statements, the validation ones included, so each atom met
// there has a slot as well. Gives false only when a table cannot be made or an atom cannot be
// stored. The tables should have been cleared before.
bool QORFFFBNetworkFillFeatures(QORTFFBNetworkState* state, BUXCObjectDeque* statements) {
    uint64_t n = statements->count();
    for (uint32_t p = 0; p < state->mArity; ++p) {
        QORTFFBNetworkFeature& feature = state->mFeatures[p];
        if (isCategorical(state, p)) {
            if (!feature.mTable) {
                // A statement adds at most one atom per position, so the number of statements is
                // capacity enough; at least 1 is asked for even when there are none.
                feature.mTable = BUXTRef<BUXCObjectTable>::retain(BUXCObjectTable::tableWithCapacity(n ? n : 1));
                if (!feature.mTable) return false;
            }
        } else {
            // Having no table is what marks a position as numeric for the encoding, the slot
            // count, the decoding and the stored form.
            feature.mTable = nullptr;
        }
    }
    for (uint64_t k = 0; k < n; ++k) {
        DUVCList* terms = termsOf(statements->fetchAtIndex(k));
        for (uint32_t p = 0; p < state->mArity; ++p) {
            DUVBTerm* term = terms->fetchAtIndex(p);
            DUVBAtom* atom = term ? term->asAtom() : nullptr;
            if (!atom) continue;
            QORTFFBNetworkFeature& feature = state->mFeatures[p];
            if (feature.mTable) {
                uint32_t key = atom->hashCode();
                // An atom met again keeps the slot of its first appearance: a, b, a takes two
                // slots, not three.
                if (!feature.mTable->containsKey(key) && feature.mTable->store_forKey(atom, key) != kBUXStatusOK) {
                    return false;
                }
                continue;
            }
            double v = 0.0;
            if (!realOf(atom, &v)) continue;
            // When the first statement has a number here, it starts the range afresh and drops
            // that of an earlier practice; later numbers widen it. The numbers 4, 9, 2 end as the
            // range 2 to 9.
            if (k == 0) {
                feature.mMinimum = feature.mMaximum = v;
            } else {
                if (v > feature.mMaximum) feature.mMaximum = v;
                if (v < feature.mMinimum) feature.mMinimum = v;
            }
        }
    }
    return true;
}

// Only the symbol i marks an input. Any other entry, or a network without a pattern, makes the
// position an output: i, i, o gives true, true, false.
void QORFFFBNetworkGetAritySplit(QORTFFBNetworkState* state, uint32_t network, uint32_t arity, bool* flags) {
    DUVCList* pattern = patternOf(state, network);
    for (uint32_t p = 0; p < arity; ++p) flags[p] = pattern && symbolIs(pattern->fetchAtIndex(p), "i");
}

namespace {

// Adds up the slots of the input or of the output positions. With the pattern i, o, a table of
// three atoms at the first position and numbers at the second, the inputs take 3 slots and the
// outputs 1. The result changes with the tables, so it must be taken after they are filled.
uint32_t countSlots(QORTFFBNetworkState* state, uint32_t network, bool inputs) {
    std::unique_ptr<bool[]> split(new bool[state->mArity + 1]);
    QORFFFBNetworkGetAritySplit(state, network, state->mArity, split.get());
    uint32_t count = 0;
    for (uint32_t p = 0; p < state->mArity; ++p) {
        if (split[p] == inputs) count += slotsOf(state, p);
    }
    return count;
}

}  // namespace

uint32_t QORFFFBNetworkCountStimuli(QORTFFBNetworkState* state, uint32_t network) {
    return countSlots(state, network, true);
}

uint32_t QORFFFBNetworkCountOutputs(QORTFFBNetworkState* state, uint32_t network) {
    return countSlots(state, network, false);
}

void QORFFFBNetworkFillSamples(QORTFFBNetworkState* state, uint32_t network, BUXCObjectDeque* statements,
                               float* data, uint32_t S, uint32_t O, uint32_t L, uint32_t V) {
    std::unique_ptr<bool[]> split(new bool[state->mArity + 1]);
    QORFFFBNetworkGetAritySplit(state, network, state->mArity, split.get());
    // The buffer holds four blocks: training stimuli, training outputs, validation stimuli,
    // validation outputs. With S 3, O 1, L 8 and V 2 they start at floats 0, 24, 32 and 38 and end
    // at 40, which is (L + V) * (S + O). The practice action works out the same offsets, so both
    // must change together.
    float* trainStimuli = data;
    float* trainOutputs = data + size_t{L} * S;
    float* checkStimuli = data + size_t{L} * (S + O);
    float* checkOutputs = checkStimuli + size_t{V} * S;
    // The first L statements go to training and the next V to validation, so the queue must hold
    // at least L + V.
    for (uint32_t k = 0; k < L + V; ++k) {
        float* stimuli = k < L ? trainStimuli + size_t{k} * S : checkStimuli + size_t{k - L} * S;
        float* outputs = k < L ? trainOutputs + size_t{k} * O : checkOutputs + size_t{k - L} * O;
        DUVCList* terms = termsOf(statements->fetchAtIndex(k));
        for (uint32_t p = 0; p < state->mArity; ++p) {
            DUVBTerm* term = terms->fetchAtIndex(p);
            if (split[p]) {
                // The pointer moves on by the number of slots written, so a row is packed in
                // position order without gaps. S and O must come from the counting functions with
                // the same features, or rows would run into each other.
                stimuli += encodeTerm(state->mFeatures[p], term, stimuli);
            } else {
                outputs += encodeTerm(state->mFeatures[p], term, outputs);
            }
        }
    }
}

// Lays out a query's row in the same position order as a training row, so each value meets the
// weights trained for it. The buffer must have room for the count QORFFFBNetworkCountStimuli
// gives.
void QORFFFBNetworkFillStimuli(QORTFFBNetworkState* state, uint32_t network, DUVCList* terms, float* stimuli) {
    std::unique_ptr<bool[]> split(new bool[state->mArity + 1]);
    QORFFFBNetworkGetAritySplit(state, network, state->mArity, split.get());
    for (uint32_t p = 0; p < state->mArity; ++p) {
        if (split[p]) stimuli += encodeTerm(state->mFeatures[p], terms->fetchAtIndex(p), stimuli);
    }
}

// Builds a full list of terms: input positions repeat the query's terms, output positions are
// decoded from the network's row in the order they were encoded. Gives nothing when the row is too
// short for the features or a term cannot be had.
DUVCList* QORFFFBNetworkReadOutputs(QORTFFBNetworkState* state, uint32_t network, DUVCList* terms,
                                    const float* outputs, uint32_t O, float* truth) {
    std::unique_ptr<bool[]> split(new bool[state->mArity + 1]);
    QORFFFBNetworkGetAritySplit(state, network, state->mArity, split.get());
    std::vector<DUVBTerm*> answer(state->mArity, nullptr);
    float error = state->mNetworks[network].mError;
    uint32_t used = 0;
    for (uint32_t p = 0; p < state->mArity; ++p) {
        if (split[p]) {
            answer[p] = terms->fetchAtIndex(p);
            continue;
        }
        const QORTFFBNetworkFeature& feature = state->mFeatures[p];
        if (!feature.mTable) {
            if (used + 1 > O) return nullptr;
            double y = outputs[used++];
            // The reverse of the scaling in encodeTerm: an output of 0.5 in a range of 10 to 20 is
            // read as 15.
            answer[p] = DUVCNumber::numberWithReal(feature.mMinimum + (feature.mMaximum - feature.mMinimum) * y);
            // A number carries no certainty of its own, so the error kept from practice stands in
            // for it: an error of 0.1 gives a truth of about 0.9, and an error above 1 gives 0.
            // Each output position overwrites the truth, so the last one decides it.
            float confidence = 1.0f - error;
            *truth = confidence < 0.0f ? 0.0f : confidence > 1.0f ? 1.0f : confidence;
        } else {
            uint32_t n = static_cast<uint32_t>(feature.mTable->count());
            if (n == 0 || used + n > O) return nullptr;  // an empty table has no atom to answer
            // The atom with the largest output wins and that output becomes the truth: 0.1, 0.7,
            // 0.2 picks index 1 with 0.7. On a tie the earlier atom stays. If no output exceeds
            // the starting value, index 0 is the answer.
            float largest = 1.17549435e-38f;
            uint32_t index = 0;
            for (uint32_t i = 0; i < n; ++i) {
                if (outputs[used + i] > largest) {
                    largest = outputs[used + i];
                    index = i;
                }
            }
            used += n;
            answer[p] = static_cast<DUVBTerm*>(feature.mTable->fetchAtIndex(index));
            *truth = largest;
        }
        if (!answer[p]) return nullptr;
    }
    return DUVCList::listWithTerms_length(answer.data(), answer.size());
}

// --- The stored form ---

namespace {

// Drops the tables and networks but keeps the number of features and records, so the state can
// still be indexed by position and network, and queries simply find no network.
void letGo(QORTFFBNetworkState* state) {
    for (QORTFFBNetworkFeature& feature : state->mFeatures) feature.mTable = nullptr;
    for (QORTFFBNetworkRecord& record : state->mNetworks) record = QORTFFBNetworkRecord{};
}

// The order is the arity, then for each position a byte 1 with its table or a byte 2 with its
// minimum and maximum, then the number of networks, then for each a flag followed, when set, by
// the network and its error. decodeState reads in this same order.
bool encodeState(QORTFFBNetworkState* state, BUXBEncoder* coder) {
    if (!coder->encodeUint32(state->mArity)) return false;
    for (QORTFFBNetworkFeature& feature : state->mFeatures) {
        if (feature.mTable) {
            if (!coder->encodeByte(1) || !coder->encodeObject(feature.mTable.get())) return false;
        } else if (!coder->encodeByte(2) || !coder->encodeReal64(feature.mMinimum) ||
                   !coder->encodeReal64(feature.mMaximum)) {
            return false;
        }
    }
    if (!coder->encodeUint32(static_cast<uint32_t>(state->mNetworks.size()))) return false;
    for (QORTFFBNetworkRecord& record : state->mNetworks) {
        if (!coder->encodeBool(record.mNetwork != nullptr)) return false;
        if (record.mNetwork && (!coder->encodeObject(record.mNetwork.get()) || !coder->encodeReal32(record.mError))) {
            return false;
        }
    }
    return true;
}

bool decodeState(QORTFFBNetworkState* state, BUXBDecoder* coder) {
    uint32_t arity = 0;
    // The arity, and further down the number of networks, must equal those set up from the
    // elemental's own properties; stored data of another shape is refused rather than resized to.
    if (!coder->decodeUint32(&arity) || arity != state->mArity) return false;
    for (QORTFFBNetworkFeature& feature : state->mFeatures) {
        uint8_t kind = 0;
        if (!coder->decodeByte(&kind)) return false;
        if (kind == 1) {
            BUXBObject* table = coder->decodeObject();
            if (!table || !table->isSubclassOfClass(BUXCObjectTable::staticClass())) return false;
            feature.mTable = BUXTRef<BUXCObjectTable>::retain(static_cast<BUXCObjectTable*>(table));
        } else if (kind == 2) {
            if (!coder->decodeReal64(&feature.mMinimum) || !coder->decodeReal64(&feature.mMaximum)) return false;
            feature.mTable = nullptr;
        } else {
            return false;
        }
    }
    uint32_t count = 0;
    if (!coder->decodeUint32(&count) || count != state->mNetworks.size()) return false;
    for (QORTFFBNetworkRecord& record : state->mNetworks) {
        bool present = false;
        if (!coder->decodeBool(&present)) return false;
        record = QORTFFBNetworkRecord{};
        if (!present) continue;
        BUXBObject* network = coder->decodeObject();
        if (!network || !network->isSubclassOfClass(GIHCFFBNetwork::staticClass())) continue;  // left empty
        record.mNetwork = BUXTRef<GIHCFFBNetwork>::retain(static_cast<GIHCFFBNetwork*>(network));
        if (!coder->decodeReal32(&record.mError)) return false;
    }
    return true;
}

}  // namespace

bool EncodeNetworksInStream(QORTFFBNetworkState* state, BUXTPositionable* stream) {
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!encoder || !encoder->beginWithTarget(stream)) return false;
    bool written = encodeState(state, encoder);
    // The encoder is ended even after a failed write, and its own result counts as well, so true
    // means that both the content and the ending succeeded.
    bool ceased = encoder->cease();
    return written && ceased;
}

bool DecodeNetworksInStream(QORTFFBNetworkState* state, BUXTPositionable* stream) {
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    bool read = decoder && decoder->beginWithSource(stream) && decodeState(state, decoder);
    if (decoder) decoder->cease();
    // A read that breaks off may have filled some positions already. Emptying the state keeps
    // half-read networks from answering queries.
    if (!read) letGo(state);
    return read;
}

// The result is nothing when any part of the encoding fails, so storeNetworks never stores a
// partial block.
BUXCData* EncodeNetworks(QORTFFBNetworkState* state) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(128, 64);
    if (!memory || !EncodeNetworksInStream(state, memory)) return nullptr;
    return memory->dataWithTransfert();
}

bool DecodeNetworks(QORTFFBNetworkState* state, BUXCData* data) {
    if (!data) return false;
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(data->bytes(), data->length());
    return memory && DecodeNetworksInStream(state, memory);
}

bool SaveNetworks(QORTFFBNetworkState* state, const char* path) {
    // Replaced whole or not at all, and only when it is a regular file (or absent).
    BUXTFileReplacement replacement;
    if (!path || !replacement.begin(path)) return false;
    BUXCStreamIO* made = BUXCStreamIO::alloc();
    BUXTRef<BUXCStreamIO> file =
        BUXTRef<BUXCStreamIO>::adopt(made ? made->initWithBorrowedFile_readOnly(replacement.file(), false) : nullptr);
    bool written = file && EncodeNetworksInStream(state, file.get());
    // The stream is let go before the commit, so that nothing here is still using the
    // replacement's file when it takes the place of the old one. After a failed write the commit
    // is not reached.
    file = nullptr;
    return written && replacement.commit();
}

bool LoadNetworks(QORTFFBNetworkState* state, const char* path) {
    // A null path makes no stream and ends as false, with the state untouched; a file that opens
    // but cannot be decoded leaves the state emptied.
    BUXCStreamIO* made = path ? BUXCStreamIO::alloc() : nullptr;
    BUXTRef<BUXCStreamIO> file =
        BUXTRef<BUXCStreamIO>::adopt(made ? made->initWithRegularFile(path, nullptr) : nullptr);
    return file && DecodeNetworksInStream(state, file.get());
}

// --- The practice action ---

QORCFFBNetworkPracticeAction* QORCFFBNetworkPracticeAction::actionWithNetwork_index_samples_andConfig(
    GIHCFFBNetwork* network, uint32_t index, BUXCData* samples, const QORTFFBNetworkPracticeConfig* config) {
    QORCFFBNetworkPracticeAction* made = alloc();
    made = made ? made->initWithNetwork_index_samples_andConfig(network, index, samples, config) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCFFBNetworkPracticeAction* QORCFFBNetworkPracticeAction::initWithNetwork_index_samples_andConfig(
    GIHCFFBNetwork* network, uint32_t index, BUXCData* samples, const QORTFFBNetworkPracticeConfig* config) {
    if (!init()) return nullptr;
    if (!network || !samples || !config) return failed(this);
    // The stamp is taken when the action is made, so the time printed at completion includes any
    // wait for the offloader.
    iStamp = BUXFNowInS();
    iNetwork.reset(network);
    iSamples.reset(samples);
    // The configuration is copied because the caller reuses one on its stack for every network and
    // changes its counts between them.
    iConfig = *config;
    iIndex = index;
    return this;
}

// Trains the action's own network on the offloader. It reads only what the action holds and not
// the elemental's state, so the elemental can go on handling messages meanwhile. The result is 2
// when the trainer cannot be made, else 0.
int32_t QORCFFBNetworkPracticeAction::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) {
    GIHCGenericRandomizer* randomizer = GIHCGenericRandomizer::alloc();
    randomizer = randomizer ? randomizer->initWithSeed(static_cast<uint32_t>(BUXFRandomDrawWithRangeUint(0, UINT32_MAX)))
                            : nullptr;
    GIHCGenericTrainer* trainer = randomizer ? GIHCGenericTrainer::alloc() : nullptr;
    trainer = trainer ? static_cast<GIHCGenericTrainer*>(trainer->initWithRandomizer(randomizer)) : nullptr;
    if (randomizer) randomizer->release();
    if (!trainer) return 2;
    const QORTFFBNetworkPracticeConfig& c = iConfig;
    // The offsets repeat the block layout of QORFFFBNetworkFillSamples: all training rows, stimuli
    // before outputs, then the validation rows likewise.
    const float* data = reinterpret_cast<const float*>(iSamples->bytes());
    GIHTSamples training{c.mLCount, data, data + size_t{c.mLCount} * c.mSCount};
    const float* check = data + size_t{c.mLCount} * (c.mSCount + c.mOCount);
    GIHTSamples validation{c.mVCount, check, check + size_t{c.mVCount} * c.mSCount};
    uint32_t epochs = static_cast<uint32_t>(c.mEpoch);
    float error = c.mTarget > 0.0
                      ? trainer->train_withSamples_epoch_rate_target(iNetwork.get(), &training, epochs,
                                                                     static_cast<float>(c.mLRate),
                                                                     static_cast<float>(c.mTarget))
                      : trainer->train_withSamples_epoch_rate(iNetwork.get(), &training, epochs,
                                                              static_cast<float>(c.mLRate));
    // Stored with release order, so that a thread which reads the error with acquire order also
    // sees the writes made before it.
    iPError.store(error, std::memory_order_release);
    // Without validation rows there is nothing to check; the pointers then stand at the end of the
    // block and must not be read.
    if (c.mVCount != 0) iVError.store(trainer->check_withSamples(iNetwork.get(), &validation), std::memory_order_release);
    trainer->release();
    return 0;
}

// --- The elemental ---

void QORCFFBNetwork::buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, QORCFFBNetwork, onPracticeCompleted); }

// The object is handed out autoreleased, as by the other constructors here, so a caller that keeps
// it must retain it.
QORCFFBNetwork* QORCFFBNetwork::networkWithManifesto(DUVCManifesto* manifesto) {
    QORCFFBNetwork* made = alloc();
    made = made ? made->initWithManifesto(manifesto) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCFFBNetwork* QORCFFBNetwork::networkWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                          BUXCString* alias, DUVCFrame* properties) {
    QORCFFBNetwork* made = alloc();
    made = made ? made->initWithGuid_label_alias_andProperties(guid, label, alias, properties) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

// Shapes the state from the properties and leaves every record empty; stored networks come back
// later, in onAttached. On failure it releases the elemental itself, so the initialisers only
// return nullptr and must not touch the object again.
bool QORCFFBNetwork::setUpState(DUVCFrame* properties) {
    iState.mArity = arity();
    iState.mGeneralize = BUXTRef<DUVCList>::retain(generalize());
    iState.mFormatting = BUXTRef<DUVCList>::retain(formatting());
    // One feature per position: the other functions index this array by every position below the
    // arity without a test.
    iState.mFeatures.assign(iState.mArity, QORTFFBNetworkFeature{});
    uint32_t count = 0;
    // A "generalize" list of atoms describes a single network, and so does a missing list; a list
    // holding other lists gives one network per element, so two inner lists make two records.
    if (!QORFFFBNetworkListIsAtomic(iState.mGeneralize.get(), &count)) {
        iState.mNetworks.assign(count, QORTFFBNetworkRecord{});
    } else {
        iState.mNetworks.assign(1, QORTFFBNetworkRecord{});
    }
    DUVBTerm* layers = properties ? properties->fetchForString(BUXCString::stringWithChars("hidden_layers")) : nullptr;
    DUVBTerm* neurons =
        properties ? properties->fetchForString(BUXCString::stringWithChars("neurons_in_hidden_layers")) : nullptr;
    // Both numbers are required: without either, the elemental is not made.
    if (!QORFTerm2Uint32(layers, &iState.mHiddenLayers) || !QORFTerm2Uint32(neurons, &iState.mHiddenNeurons)) {
        release();
        return false;
    }
    return true;
}

QORCFFBNetwork* QORCFFBNetwork::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                       BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    return setUpState(properties) ? this : nullptr;
}

QORCFFBNetwork* QORCFFBNetwork::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    return setUpState(existingProperties()) ? this : nullptr;
}

QORCFFBNetwork* QORCFFBNetwork::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    return setUpState(existingProperties()) ? this : nullptr;
}

void QORCFFBNetwork::onAcquiresWithArgs(DUVCList* args) {
    super::onAcquiresWithArgs(args);
    BUXFConsolePrintf("%s - requesting training data ...", labelChars(this));
}

void QORCFFBNetwork::onValidateWithArgs(DUVCList*) {
    BUXFConsoleRefuse("%s - validation not implemented", labelChars(this));
}

void QORCFFBNetwork::onPracticeWithArgs(DUVCList* args) {
    super::onPracticeWithArgs(args);
    QORTFFBNetworkPracticeConfig config;
    double ratio = 0.0;
    if (!readPracticeArgs(args, &config, &ratio)) return;
    BUXCObjectDeque* statements = this->statements();
    uint64_t n = statements ? statements->count() : 0;
    if (n == 0) {
        BUXFConsoleRefuse("%s - sorry, no training data", labelChars(this));
        return;
    }
    // The sample counts are 32 bits wide, so further statements are left out. This also keeps L +
    // V within 32 bits below.
    if (n > UINT32_MAX) n = UINT32_MAX;
    BUXFConsolePrintf("%s - training set has %u samples", labelChars(this), static_cast<uint32_t>(n));
    // Shuffled before the split, so the validation rows are a random pick and not just the latest
    // statements. It is done once, ahead of the loop, so all the networks learn the features from
    // the same order of statements.
    statements->scramble();
    // The product is rounded to a float before the floor, which absorbs small errors of the
    // double: 100 * 0.29 comes out just under 29 and would otherwise give 28. With 10 statements
    // and a ratio of 0.8, L is 8 and V is 2.
    float widened = static_cast<float>(static_cast<double>(static_cast<float>(n)) * ratio);
    uint32_t L = static_cast<uint32_t>(std::floor(widened));
    // A large count can round up as a float: 16777219 becomes 16777220, and with a ratio of 1 L
    // would exceed n. The subtraction below would then wrap to a huge V.
    if (L > n) L = static_cast<uint32_t>(n);
    uint32_t V = static_cast<uint32_t>(n) - L;
    DUVCSubstrate* substrate = this->substrate();
    for (uint32_t i = 0; i < iState.mNetworks.size(); ++i) {
        QORFFFBNetworkClearFeatures(&iState);
        if (!QORFFFBNetworkFillFeatures(&iState, statements)) continue;
        // Counted only now, because the number of slots depends on the atoms just put in the
        // tables.
        uint32_t S = QORFFFBNetworkCountStimuli(&iState, i);
        uint32_t O = QORFFFBNetworkCountOutputs(&iState, i);
        uint64_t floats = uint64_t{L + V} * (uint64_t{S} + O);
        // Worked out in 64 bits: a million statements of 2000 slots need 8000000000 bytes, more
        // than 32 bits can hold. A size over half the address range is treated as out of memory.
        BUXCData* samples = floats * sizeof(float) <= SIZE_MAX / 2 ? BUXCData::dataWithLength(floats * sizeof(float)) : nullptr;
        if (!samples) {
            BUXFConsoleRefuse("FFBNetwork-practice out of memory");
            continue;
        }
        GIHTFFBNetworkSetup setup{S, O, iState.mHiddenNeurons, iState.mHiddenLayers};
        // Sigmoid values lie between 0 and 1, the range in which both atoms and scaled numbers are
        // encoded.
        GIHCFFBNetwork* network = GIHCFFBNetwork::networkWithSetup_andActivation(&setup, GIHCSigmoidActivation::activation());
        if (!network) {
            BUXFConsoleRefuse("FFBNetwork-practice out of memory");
            continue;
        }
        QORFFFBNetworkFillSamples(&iState, i, statements, reinterpret_cast<float*>(samples->bytes()), S, O, L, V);
        config.mSCount = S;
        config.mOCount = O;
        config.mLCount = L;
        config.mVCount = V;
        QORCFFBNetworkPracticeAction* action =
            QORCFFBNetworkPracticeAction::actionWithNetwork_index_samples_andConfig(network, i, samples, &config);
        if (!action || !substrate) continue;
        // The action runs elsewhere and is sent back to this elemental's guid, where
        // onPracticeCompleted takes it. If it is not accepted, the record keeps the network it
        // had.
        if (!substrate->runtime()->offloader()->submit_andNotify_withSelector(action, guid(), BUX_SEL(onPracticeCompleted))) {
            continue;
        }
        BUXFConsolePrintf("%s - training in progress", labelChars(this));
        // The record stays empty while the new network trains, so queries pass it over until the
        // practice is completed.
        iState.mNetworks[i].mNetwork = nullptr;
    }
}

void QORCFFBNetwork::onPracticeCompleted(BUXBObject* object) {
    // Anything but a practice action is ignored, and the index is tested before it is used on the
    // records.
    if (!object || !object->isSubclassOfClass(QORCFFBNetworkPracticeAction::staticClass())) return;
    auto* action = static_cast<QORCFFBNetworkPracticeAction*>(object);
    uint32_t index = action->nindex();
    if (index >= iState.mNetworks.size()) return;
    BUXFConsolePrintf("%s - practice completed (%f,%f) in %0.2fs", labelChars(this), action->perror(), action->verror(),
                      BUXFNowInS() - action->stamp());
    // The record takes its own reference, so the network outlives the action that trained it. The
    // validation error kept beside it later sets the truth of numeric answers.
    iState.mNetworks[index].mNetwork = BUXTRef<GIHCFFBNetwork>::retain(action->network());
    iState.mNetworks[index].mError = action->verror();
}

void QORCFFBNetwork::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    DUVCSubstrate* substrate = this->substrate();
    DUVCPredicate* goal = query ? query->predicate() : nullptr;
    // Only a goal with as many terms as the elemental's arity can be encoded; others are passed
    // over without a reply.
    if (!substrate || !goal || goal->terms()->count() != iState.mArity) return;
    DUVCList* terms = goal->terms();
    std::unique_ptr<bool[]> split(new bool[iState.mArity + 1]);
    // Each trained network whose pattern fits gives its own reply, so one query can get several
    // answers.
    for (uint32_t i = 0; i < iState.mNetworks.size(); ++i) {
        GIHCFFBNetwork* network = iState.mNetworks[i].mNetwork.get();
        if (!network) continue;
        QORFFFBNetworkGetAritySplit(&iState, i, iState.mArity, split.get());
        bool fits = true;
        for (uint32_t p = 0; p < iState.mArity && fits; ++p) {
            DUVBTerm* term = terms->fetchAtIndex(p);
            // Inputs must be known atoms and outputs must be open variables. With the pattern i,
            // o, a goal with an atom and then a variable fits; one with two atoms does not, so a
            // network never confirms a given value.
            fits = split[p] ? term && term->asAtom() : term && term->asVariable();
        }
        if (!fits) continue;
        uint32_t S = QORFFFBNetworkCountStimuli(&iState, i);
        uint32_t O = QORFFFBNetworkCountOutputs(&iState, i);
        // A network answers only rows of the lengths it was built for.
        if (S != network->stimuli() || O != network->outputs()) continue;
        std::vector<float> stimuli(S), outputs(O);
        QORFFFBNetworkFillStimuli(&iState, i, terms, stimuli.data());
        network->guessWithStimuli_andOutputs(stimuli.data(), outputs.data());
        float truth = 1.0f;
        DUVCList* answer = QORFFFBNetworkReadOutputs(&iState, i, terms, outputs.data(), O, &truth);
        DUVCStatement* statement = answer ? DUVCStatement::statementWithLabel_terms_andValue(label(), answer, truth) : nullptr;
        if (!statement) continue;
        // Unifying the answer with the goal lets the goal have its say: a variable that stands at
        // two output positions is answered only when both decoded terms agree.
        DUVCVariables* bindings = DUVCVariables::variablesWithCapacity(8);
        DUVCStatement* bound = nullptr;
        if (!bindings || !DUVFUnifyStatementWithPredicate(substrate, statement, goal, bindings) ||
            !DUVFSubstituteStatement(substrate, statement, bindings, &bound) || !bound) {
            continue;
        }
        DUVCReply* reply = DUVCReply::replyWithLabel_statement_context_andTTL(
            label(), bound, query->context(), DUVFComputeNextTTL(query->ttl(), query->stp()));
        if (reply) substrate->answers_source(reply, guid());
    }
}

// Puts the encoded networks among the properties, so they travel with whatever saves those. The
// callers ignore a failure, and saving then goes on with the properties as they are.
bool QORCFFBNetwork::storeNetworks() {
    if (iState.mNetworks.empty()) return false;
    BUXCData* data = EncodeNetworks(&iState);
    DUVCBinary* binary = data ? DUVCBinary::binaryWithValue(data) : nullptr;
    DUVCFrame* properties = this->properties();
    return binary && properties && properties->store_forString(binary, BUXCString::stringWithChars("data")) == kBUXStatusOK;
}

void QORCFFBNetwork::onAttached() {
    DUVCFrame* properties = existingProperties();
    DUVBTerm* data = properties ? properties->fetchForString(BUXCString::stringWithChars("data")) : nullptr;
    // Decoding comes before the inherited attach step, so the networks are in place when that
    // runs. If the data cannot be read, this is said and the elemental still attaches, with no
    // network to answer from until it practises.
    if (data) {
        DUVCBinary* binary = data->asBinary();
        if (!binary || !DecodeNetworks(&iState, binary->value())) {
            BUXFConsoleRefuse("%s - failed to read network(s)", labelChars(this));
        }
    } else {
        BUXFLog("data not found?");
    }
    super::onAttached();
}

bool QORCFFBNetwork::encodeWithCoder(BUXBEncoder* coder) {
    // Must come before the inherited encoding, which would otherwise miss the networks trained
    // since the last save.
    storeNetworks();
    return super::encodeWithCoder(coder);
}

bool QORCFFBNetwork::onSavingKnowledge(DUVCWriter* writer) {
    // An elemental without properties is saved as it is, and no "data" entry is added to it.
    if (existingProperties()) storeNetworks();
    return super::onSavingKnowledge(writer);
}
