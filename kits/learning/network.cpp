/*
 * Lays out, runs, trains and stores a layered network kept as rows of one float buffer.
 * Construction or decoding fixes the layout first; a forward pass then fills the output slot of
 * each row layer by layer, and guessing copies out the last layer. Training runs that pass, writes
 * deltas from the output layer back, changes weights and biases from them, and runs the pass again
 * to measure the error. Even a guess writes to the buffer and may use the shared scratch row, so
 * calls on one network must not overlap.
 */
#include "learning/network.h"

#include <algorithm>
#include <new>

#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(GIHCFFBNetwork, &BUXPEncodable);

namespace {

// Gives up the half-built object, so an initializer can bail out in one statement; its caller must
// use the null answer and not the old pointer.
GIHCFFBNetwork* failed(GIHCFFBNetwork* self) {
    self->release();
    return nullptr;
}

// The buffer's size in floats, counted in 64 bits.
uint64_t floatsOf(const GIHTFFBNetworkSetup& s, uint64_t* neurons, uint64_t* stride) {
    *neurons = uint64_t{s.mInCount} + s.mOuCount + uint64_t{s.mHLayers} * s.mHiCount;
    *stride = uint64_t{std::max({s.mInCount, s.mOuCount, s.mHiCount})} + 3;
    // Two inputs, one output and one hidden layer of three give 6 neurons and a stride of 3 + 3,
    // so 36 floats.
    return *neurons * *stride;
}

}  // namespace

// The activations the passes call: the two concrete ones inline (the same arithmetic as their
// classes), any other through its virtual operations.
struct GIHCFFBNetwork::Sigmoid {
    float activation(float x) const { return GIHFSigmoid(x); }
    float derivative(float y) const { return GIHFSigmoidDerivative(y); }
};
struct GIHCFFBNetwork::Linear {
    float activation(float x) const { return x; }
    float derivative(float) const { return 1.0f; }
};
// Borrows the activation for the length of one pass; the network's own reference keeps it alive.
struct GIHCFFBNetwork::Virtual {
    GIHBActivation* mActivation;
    float activation(float x) const { return mActivation->activation(x); }
    float derivative(float y) const { return mActivation->derivative(y); }
};

GIHCFFBNetwork* GIHCFFBNetwork::networkWithSetup_andActivation(const GIHTFFBNetworkSetup* setup,
                                                              GIHBActivation* activation) {
    GIHCFFBNetwork* made = alloc();
    // A failed initializer has already released the object, so the pointer is replaced by its null
    // answer and not released again here.
    made = made ? made->initWithSetup_andActivation(setup, activation) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

bool GIHCFFBNetwork::layOut(const GIHTFFBNetworkSetup& setup) {
    uint64_t neurons = 0, stride = 0;
    // This product can wrap for huge shapes. It cannot slip through, because two factors that each
    // pass the 32-bit tests below have a product that fits in 64 bits.
    uint64_t floats = floatsOf(setup, &neurons, &stride);
    // Rows are addressed in 32 bits and the stored form's length is a 32-bit byte count.
    if (setup.mHLayers > UINT32_MAX - 2 || neurons > UINT32_MAX || stride > UINT32_MAX ||
        floats > UINT32_MAX / sizeof(float) || floats > SIZE_MAX / sizeof(float)) {
        return false;
    }
    iSetup = setup;
    // Input and output layers are counted too, so there are at least two layers and train can
    // subtract 2 without underflow.
    iLayerCount = setup.mHLayers + 2;
    iNeuronCount = static_cast<uint32_t>(neurons);
    iStride = static_cast<uint32_t>(stride);
    // A failed allocation gives null here instead of throwing, and the trailing parentheses clear
    // the floats.
    iBuffer.reset(new (std::nothrow) float[static_cast<size_t>(floats)]());
    iLayers.reset(new (std::nothrow) Layer[iLayerCount]);
    iScratch.reset(new (std::nothrow) float[iStride]());
    // The setup and counts are already changed at this point, so a false answer leaves an unusable
    // object; both initializers release it.
    if (!iBuffer || !iLayers || !iScratch) return false;
    uint32_t first = 0;
    for (uint32_t l = 0; l < iLayerCount; ++l) {
        // With no hidden layers, index 1 is already the output layer. For 2 inputs, 3 hidden
        // neurons and 1 output, the first rows come out as 0, 2 and 5.
        uint32_t count = l == 0 ? setup.mInCount : l == iLayerCount - 1 ? setup.mOuCount : setup.mHiCount;
        iLayers[l] = Layer{count, first};
        first += count;
    }
    return true;
}

GIHCFFBNetwork* GIHCFFBNetwork::initWithSetup_andActivation(const GIHTFFBNetworkSetup* setup,
                                                           GIHBActivation* activation) {
    if (!init()) return nullptr;
    // A hidden count of zero is refused only when there are hidden layers to hold it.
    if (!activation || !setup || setup->mOuCount == 0 || setup->mInCount == 0 ||
        (setup->mHLayers != 0 && setup->mHiCount == 0)) {
        return failed(this);
    }
    iActivation.reset(activation);
    if (!layOut(*setup)) return failed(this);
    return this;
}

// The answer is good only until the next call, since each call refills the same scratch row.
const float* GIHCFFBNetwork::gatherOutputs(uint32_t layer) {
    const Layer& l = iLayers[layer];
    float* outputs = iScratch.get();
    for (uint32_t k = 0; k < l.mCount; ++k) outputs[k] = row(l.mFirst + k)[0];
    return outputs;
}

template <class Activation>
void GIHCFFBNetwork::forward(const float* stimuli, const Activation& activation) {
    // Layer 1 reads the stimuli directly, but the weight update in train gathers layer 0 from
    // these rows.
    for (uint32_t i = 0; i < iSetup.mInCount; ++i) row(i)[0] = stimuli[i];
    const float* y = stimuli;
    for (uint32_t l = 1; l < iLayerCount; ++l) {
        const Layer& previous = iLayers[l - 1];
        const Layer& layer = iLayers[l];
        if (l > 1) y = gatherOutputs(l - 1);
        for (uint32_t j = 0; j < layer.mCount; ++j) {
            float* neuron = row(layer.mFirst + j);
            const float* w = neuron + 2;
            // The bias is subtracted, like a threshold: bias 0.5, inputs 1 and 0 and weights 2 and
            // 3 give -0.5 + 2 + 0 = 1.5.
            float net = -neuron[1];
            for (uint32_t k = 0; k < previous.mCount; ++k) net = net + y[k] * w[k];
            neuron[0] = activation.activation(net);
        }
    }
}

template <class Operation>
auto GIHCFFBNetwork::withActivation(Operation operation) {
    GIHBActivation* activation = iActivation.get();
    // The exact class is compared, so a subclass of either activation takes the virtual path and
    // keeps its overrides.
    BUXTClass* cls = activation->class_();
    if (cls == GIHCSigmoidActivation::staticClass()) return operation(Sigmoid{});
    if (cls == GIHCLinearActivation::staticClass()) return operation(Linear{});
    return operation(Virtual{activation});
}

float GIHCFFBNetwork::guessWithStimuli_andOutputs(const float* stimuli, float* outputs) {
    withActivation([&](const auto& activation) { forward(stimuli, activation); });
    if (outputs) {
        const Layer& out = iLayers[iLayerCount - 1];
        for (uint32_t j = 0; j < out.mCount; ++j) outputs[j] = row(out.mFirst + j)[0];
    }
    return 1.0f;
}

float GIHCFFBNetwork::trainWithStimuli_andOutputs_learningRate(const float* stimuli, const float* targets,
                                                               float rate) {
    return withActivation([&](const auto& activation) { return train(stimuli, targets, rate, activation); });
}

template <class Activation>
float GIHCFFBNetwork::train(const float* stimuli, const float* targets, float rate, const Activation& activation) {
    forward(stimuli, activation);

    // Output deltas.
    const Layer& out = iLayers[iLayerCount - 1];
    // A delta sits just past the weights: with 3 neurons in the previous layer these fill slots 2
    // to 4 and the delta is slot 5.
    uint32_t outDelta = 2 + iLayers[iLayerCount - 2].mCount;
    for (uint32_t j = 0; j < out.mCount; ++j) {
        float* neuron = row(out.mFirst + j);
        float diff = targets[j] - neuron[0];
        // For a sigmoid output of 0.5 and a target of 1 the delta is 0.25 * 0.5 = 0.125. The
        // difference is target minus output, so the updates add to the weights.
        neuron[outDelta] = activation.derivative(neuron[0]) * diff;
    }

    // Hidden deltas, from the last hidden layer back, on the weights before this step.
    for (uint32_t l = iLayerCount - 2; l >= 1; --l) {
        const Layer& layer = iLayers[l];
        const Layer& next = iLayers[l + 1];
        uint32_t delta = 2 + iLayers[l - 1].mCount;
        uint32_t nextDelta = 2 + layer.mCount;
        for (uint32_t j = 0; j < layer.mCount; ++j) {
            float sum = 0.0f;
            for (uint32_t m = 0; m < next.mCount; ++m) {
                const float* successor = row(next.mFirst + m);
                // Slot 2 + j of a row in the next layer is its weight on neuron j. Walking
                // backwards means that row's delta is already written.
                sum = sum + successor[nextDelta] * successor[2 + j];
            }
            float* neuron = row(layer.mFirst + j);
            neuron[delta] = sum * activation.derivative(neuron[0]);
        }
    }

    // Updates, from the output layer back.
    for (uint32_t l = iLayerCount - 1; l >= 1; --l) {
        const Layer& previous = iLayers[l - 1];
        const Layer& layer = iLayers[l];
        uint32_t delta = 2 + previous.mCount;
        // The rows still hold the first pass's outputs, because the updates touch only biases and
        // weights.
        const float* y = gatherOutputs(l - 1);
        for (uint32_t j = 0; j < layer.mCount; ++j) {
            float* neuron = row(layer.mFirst + j);
            float* w = neuron + 2;
            float v = rate * neuron[delta];
            // The bias moves against the weights because the pass subtracts it. Rate 0.5 and delta
            // 0.125 give 0.0625: the bias falls by that much and the net input rises by it.
            neuron[1] = neuron[1] - v;
            for (uint32_t k = 0; k < previous.mCount; ++k) w[k] = y[k] * v + w[k];
        }
    }

    // Without this second pass the error below would describe the weights before the step.
    forward(stimuli, activation);
    float sum = 0.0f;
    for (uint32_t j = 0; j < out.mCount; ++j) {
        float diff = targets[j] - row(out.mFirst + j)[0];
        sum += diff * diff;
    }
    return sum / static_cast<float>(iSetup.mOuCount);
}

void GIHCFFBNetwork::resetWithRandomizer(GIHBRandomizer* randomizer) {
    for (uint32_t l = 1; l < iLayerCount; ++l) {
        const Layer& layer = iLayers[l];
        uint32_t p = iLayers[l - 1].mCount;
        for (uint32_t j = 0; j < layer.mCount; ++j) {
            float* neuron = row(layer.mFirst + j);
            // Weights come before the bias, layer by layer. Changing this order would give a
            // different network for the same seed.
            randomizer->draw_count(neuron + 2, p);
            for (uint32_t k = 0; k < p; ++k) neuron[2 + k] -= 0.5f;
            neuron[1] = randomizer->draw() - 0.5f;
        }
    }
}

bool GIHCFFBNetwork::encodeWithCoder(BUXBEncoder* coder) {
    // Cannot overflow, since layOut refuses any buffer whose byte count exceeds 32 bits.
    uint32_t length = iNeuronCount * iStride * static_cast<uint32_t>(sizeof(float));
    if (!coder->encodeBuffer_length(&iSetup, sizeof iSetup)) return false;
    if (!coder->encodeUint32(length)) return false;
    if (!coder->encodeBuffer_length(iBuffer.get(), length)) return false;
    return coder->encodeObject(iActivation.get());
}

GIHCFFBNetwork* GIHCFFBNetwork::initWithCoder(BUXBDecoder* coder) {
    if (!init()) return nullptr;
    GIHTFFBNetworkSetup setup;
    if (coder->decodeBuffer_length(&setup, sizeof setup) != sizeof setup) return failed(this);
    uint32_t length = 0;
    if (!coder->decodeUint32(&length)) return failed(this);
    uint64_t neurons = 0, stride = 0;
    // Tested before anything is allocated; the read further down then fills the buffer exactly.
    if (floatsOf(setup, &neurons, &stride) * sizeof(float) != length) return failed(this);
    if (!layOut(setup)) return failed(this);
    if (coder->decodeBuffer_length(iBuffer.get(), length) != length) return failed(this);
    BUXBObject* activation = coder->decodeObject();
    // The cast below depends on this class test.
    if (!activation || !activation->isSubclassOfClass(GIHBActivation::staticClass())) return failed(this);
    iActivation.reset(static_cast<GIHBActivation*>(activation));
    return this;
}
