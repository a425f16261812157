// A fully connected feed-forward network of float neurons with a bias per neuron, trained one
// sample at a time by back-propagation with a plain gradient step.
//
// All neuron data lives in one buffer of N rows of S floats (N neurons, S the widest layer + 3),
// in layer order. A row holds the neuron's output, its bias, its weights on the previous layer's
// outputs and the delta of the last training step; input rows use the output only. Guessing and
// training allocate nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "learning/machines.h"

// The shape of a network: inputs, outputs, neurons per hidden layer, hidden layers (0 allowed).
struct GIHTFFBNetworkSetup {
    uint32_t mInCount = 0;
    uint32_t mOuCount = 0;
    uint32_t mHiCount = 0;
    uint32_t mHLayers = 0;
};
static_assert(sizeof(GIHTFFBNetworkSetup) == 16, "the setup is stored as 16 bytes");

class GIHCFFBNetwork : public GIHBMachine {
    BUX_CLASS(GIHCFFBNetwork, GIHBMachine)

public:
    static GIHCFFBNetwork* networkWithSetup_andActivation(const GIHTFFBNetworkSetup* setup,
                                                          GIHBActivation* activation);
    // Refused (nothing) without an activation, without outputs or inputs, or with hidden layers
    // of no neurons. The buffer starts cleared; a reset draws the weights and biases.
    GIHCFFBNetwork* initWithSetup_andActivation(const GIHTFFBNetworkSetup* setup, GIHBActivation* activation);

    uint32_t stimuli() const override { return iSetup.mInCount; }
    uint32_t outputs() const override { return iSetup.mOuCount; }
    // Forward pass; copies the output layer into `outputs` when it is not null; answers 1.
    float guessWithStimuli_andOutputs(const float* stimuli, float* outputs) override;
    // One back-propagation step; answers the mean squared output error after the step.
    float trainWithStimuli_andOutputs_learningRate(const float* stimuli, const float* targets, float rate) override;
    // Every weight and bias drawn anew in [-0.5, 0.5] (with a uniform randomizer).
    void resetWithRandomizer(GIHBRandomizer* randomizer) override;

    // The setup (16 bytes), the buffer's byte length, the buffer, the activation.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    GIHCFFBNetwork* initWithCoder(BUXBDecoder* coder) override;

    const GIHTFFBNetworkSetup& setup() const { return iSetup; }
    GIHBActivation* activation() const { return iActivation.get(); }
    uint32_t layerCount() const { return iLayerCount; }
    uint32_t neuronCount() const { return iNeuronCount; }
    uint32_t stride() const { return iStride; }
    const float* buffer() const { return iBuffer.get(); }
    float* buffer() { return iBuffer.get(); }

private:
    struct Layer {
        uint32_t mCount = 0;  // neurons
        uint32_t mFirst = 0;  // row of the first neuron
    };

    // Derives the layer count, neuron count and stride from the setup and allocates the buffer
    // (cleared) and the layer table; false when the sizes do not fit or memory runs out.
    bool layOut(const GIHTFFBNetworkSetup& setup);
    float* row(uint32_t index) { return iBuffer.get() + static_cast<size_t>(index) * iStride; }
    struct Sigmoid;
    struct Linear;
    struct Virtual;
    // Calls the operation with the activation as an inline function object where its class is
    // one of the kit's, so the passes make no virtual call per neuron.
    template <class Operation>
    auto withActivation(Operation operation);
    template <class Activation>
    void forward(const float* stimuli, const Activation& activation);
    template <class Activation>
    float train(const float* stimuli, const float* targets, float rate, const Activation& activation);
    // The outputs of a layer's neurons copied side by side into the scratch row, so that the
    // inner loops walk contiguous floats.
    const float* gatherOutputs(uint32_t layer);

    GIHTFFBNetworkSetup iSetup;
    BUXTRef<GIHBActivation> iActivation;
    uint32_t iLayerCount = 0;
    uint32_t iNeuronCount = 0;
    uint32_t iStride = 0;
    std::unique_ptr<float[]> iBuffer;
    std::unique_ptr<Layer[]> iLayers;
    std::unique_ptr<float[]> iScratch;  // one row of the widest layer's outputs
};
