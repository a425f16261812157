// The neural-network elemental: a generalizer that turns the statements it acquires into numeric
// samples, trains one feed-forward network per pattern of "generalize" on the offloader when it
// receives the flash "practice", and answers queries of its label with the networks' guesses.
//
// Each term position is encoded by its feature: a numeric position ("formatting" symbol other
// than l) as one slot (v - min) / (max - min); a categorical position as one-hot slots over the
// distinct atoms seen there, in the order they first came. A pattern marks each position "i"
// (an input) or "o" (an output the network computes). The features and the networks are kept in
// the binary property "data", so they survive saving, freezing and reloading.
//
// Guards: an input atom its table does not hold encodes as all zeros, a numeric feature whose
// minimum equals its maximum encodes as 0, and a network answers only while the features give
// exactly its input and output counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "active/action.h"
#include "learning/network.h"
#include "reasoning/elementals/generalizer.h"

class BUXCData;
class BUXCObjectTable;
class BUXTPositionable;

// The practice parameters of one network, copied into its action.
struct QORTFFBNetworkPracticeConfig {
    uint64_t mEpoch = 0;   // epochs; the trainer gets the low 32 bits
    double mLRate = 0.0;   // learning rate
    double mTarget = 0.0;  // target error; 0 for none
    uint32_t mSCount = 0;  // inputs per sample
    uint32_t mOCount = 0;  // outputs per sample
    uint32_t mLCount = 0;  // training samples
    uint32_t mVCount = 0;  // validation samples
};

// One position's feature.
struct QORTFFBNetworkFeature {
    double mMinimum = 0.0;
    double mMaximum = 0.0;
    BUXTRef<BUXCObjectTable> mTable;  // categorical positions: atoms by hash code; else nothing
};

// One network slot.
struct QORTFFBNetworkRecord {
    BUXTRef<GIHCFFBNetwork> mNetwork;
    float mError = 0.0f;
};

struct QORTFFBNetworkState {
    uint32_t mArity = 0;
    uint32_t mHiddenLayers = 0;
    uint32_t mHiddenNeurons = 0;
    std::vector<QORTFFBNetworkFeature> mFeatures;  // one per position
    std::vector<QORTFFBNetworkRecord> mNetworks;   // one per pattern
    BUXTRef<DUVCList> mGeneralize;
    BUXTRef<DUVCList> mFormatting;
};

// Trains one network on an offloader worker and reports back to the elemental.
class QORCFFBNetworkPracticeAction : public TUJBActiveAction {
    BUX_CLASS(QORCFFBNetworkPracticeAction, TUJBActiveAction)

public:
    static QORCFFBNetworkPracticeAction* actionWithNetwork_index_samples_andConfig(
        GIHCFFBNetwork* network, uint32_t index, BUXCData* samples, const QORTFFBNetworkPracticeConfig* config);
    QORCFFBNetworkPracticeAction* initWithNetwork_index_samples_andConfig(GIHCFFBNetwork* network, uint32_t index,
                                                                          BUXCData* samples,
                                                                          const QORTFFBNetworkPracticeConfig* config);
    // 0, or 2 when no trainer can be made.
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;

    uint32_t nindex() const { return iIndex; }
    float verror() const { return iVError.load(std::memory_order_acquire); }
    float perror() const { return iPError.load(std::memory_order_acquire); }
    GIHCFFBNetwork* network() const { return iNetwork.get(); }
    double stamp() const { return iStamp; }

private:
    double iStamp = 0.0;
    BUXTRef<BUXCData> iSamples;
    BUXTRef<GIHCFFBNetwork> iNetwork;
    QORTFFBNetworkPracticeConfig iConfig;
    std::atomic<float> iPError{0.0f};
    std::atomic<float> iVError{0.0f};
    uint32_t iIndex = 0;
};

class QORCFFBNetwork : public DUVBGeneralizer {
    BUX_CLASS(QORCFFBNetwork, DUVBGeneralizer)

public:
    static QORCFFBNetwork* networkWithManifesto(DUVCManifesto* manifesto);
    static QORCFFBNetwork* networkWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                     BUXCString* alias, DUVCFrame* properties);
    // Nothing when "hidden_layers" or "neurons_in_hidden_layers" is missing or not a number.
    QORCFFBNetwork* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                           DUVCFrame* properties);
    QORCFFBNetwork* initWithManifesto(DUVCManifesto* manifesto) override;
    QORCFFBNetwork* initWithCoder(BUXBDecoder* coder) override;

    void onAcquiresWithArgs(DUVCList* args) override;
    void onPracticeWithArgs(DUVCList* args) override;
    void onValidateWithArgs(DUVCList* args) override;
    // On the elemental's worker, when a practice action has run.
    void onPracticeCompleted(BUXBObject* action);
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    // Reads "data" (when present), then the base's attach.
    void onAttached() override;
    // Stores the networks in "data", then the base's form.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    bool onSavingKnowledge(DUVCWriter* writer) override;

    QORTFFBNetworkState* state() { return &iState; }

    static void buxRegisterMethods(BUXTClass* cls);

private:
    bool setUpState(DUVCFrame* properties);
    // Stores the encoded networks under "data"; false when there is nothing to store or it fails.
    bool storeNetworks();

    QORTFFBNetworkState iState;
};

// The unsigned 32-bit value of a number atom; false for anything else.
bool QORFTerm2Uint32(DUVBTerm* term, uint32_t* out);
// True when every element is an atom (an empty list too); the count is always given back.
bool QORFFFBNetworkListIsAtomic(DUVCList* list, uint32_t* count);
void QORFFFBNetworkClearFeatures(QORTFFBNetworkState* state);
// Derives the features from the statements; false when a table cannot be made.
bool QORFFFBNetworkFillFeatures(QORTFFBNetworkState* state, BUXCObjectDeque* statements);
uint32_t QORFFFBNetworkCountStimuli(QORTFFBNetworkState* state, uint32_t network);
uint32_t QORFFFBNetworkCountOutputs(QORTFFBNetworkState* state, uint32_t network);
// For each position, whether the network's pattern marks it "i".
void QORFFFBNetworkGetAritySplit(QORTFFBNetworkState* state, uint32_t network, uint32_t arity, bool* flags);
void QORFFFBNetworkFillSamples(QORTFFBNetworkState* state, uint32_t network, BUXCObjectDeque* statements,
                               float* data, uint32_t S, uint32_t O, uint32_t L, uint32_t V);
// Encodes the input positions of the terms into the row.
void QORFFFBNetworkFillStimuli(QORTFFBNetworkState* state, uint32_t network, DUVCList* terms, float* stimuli);
// The answer's terms from a guess, with the confidence of the last output position as truth;
// nothing when an output position cannot be decoded.
DUVCList* QORFFFBNetworkReadOutputs(QORTFFBNetworkState* state, uint32_t network, DUVCList* terms,
                                    const float* outputs, uint32_t O, float* truth);
bool EncodeNetworksInStream(QORTFFBNetworkState* state, BUXTPositionable* stream);
bool DecodeNetworksInStream(QORTFFBNetworkState* state, BUXTPositionable* stream);
BUXCData* EncodeNetworks(QORTFFBNetworkState* state);
bool DecodeNetworks(QORTFFBNetworkState* state, BUXCData* data);
bool SaveNetworks(QORTFFBNetworkState* state, const char* path);
bool LoadNetworks(QORTFFBNetworkState* state, const char* path);
