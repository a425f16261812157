// Supervised learning over arrays of 32-bit floats: the abstract machine, source of random
// floats, activation function and trainer, with their concrete classes (a seeded uniform
// randomizer, the sigmoid and linear activations and the epoch trainer). The one concrete machine,
// the feed-forward network, is in network.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "bux/object.h"

// A training or checking set, borrowed by the trainer. Sample j is the stimuli row at
// mStimuli + j * stimuli and the output row at mOutputs + j * outputs, the row lengths being the
// machine's stimuli and outputs counts.
struct GIHTSamples {
    uint32_t mCount = 0;
    const float* mStimuli = nullptr;
    const float* mOutputs = nullptr;
};

class GIHBRandomizer;

// The logistic function, computed in double and rounded once, and its derivative at an output y.
inline float GIHFSigmoid(float x) {
    float negated = -x;
    return static_cast<float>(1.0 / (std::exp(static_cast<double>(negated)) + 1.0));
}
inline float GIHFSigmoidDerivative(float y) { return y * (1.0f - y); }

// A learning machine. The base operations are placeholders that a concrete machine overrides.
class GIHBMachine : public BUXBObject {
    BUX_CLASS(GIHBMachine, BUXBObject)

public:
    virtual void resetWithRandomizer(GIHBRandomizer* randomizer);
    // Evaluates one row of stimuli, writing one row of outputs when `outputs` is not null.
    virtual float guessWithStimuli_andOutputs(const float* stimuli, float* outputs);
    // One training step on one sample; answers that sample's error.
    virtual float trainWithStimuli_andOutputs_learningRate(const float* stimuli, const float* outputs, float rate);
    virtual uint32_t outputs() const { return 0; }
    virtual uint32_t stimuli() const { return 0; }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    GIHBMachine* initWithCoder(BUXBDecoder* coder) override;
};

// A source of random floats in [0, 1].
class GIHBRandomizer : public BUXBObject {
    BUX_CLASS(GIHBRandomizer, BUXBObject)

public:
    virtual void draw_count(float* values, uint32_t count);
    virtual float draw();
    bool encodeWithCoder(BUXBEncoder* coder) override;
    GIHBRandomizer* initWithCoder(BUXBDecoder* coder) override;
};

// An activation function; `derivative` is given the function's output, not its input.
class GIHBActivation : public BUXBObject {
    BUX_CLASS(GIHBActivation, BUXBObject)

public:
    virtual float derivative(float y);
    virtual float activation(float x);
    bool encodeWithCoder(BUXBEncoder* coder) override;
    GIHBActivation* initWithCoder(BUXBDecoder* coder) override;
};

// Trains and checks machines, drawing their initial parameters from its randomizer.
class GIHBTrainer : public BUXBObject {
    BUX_CLASS(GIHBTrainer, BUXBObject)

public:
    // Keeps the randomizer; nothing when it is missing.
    GIHBTrainer* initWithRandomizer(GIHBRandomizer* randomizer);
    GIHBRandomizer* randomizer() const { return iRandomizer.get(); }

    virtual float check_withSamples(GIHBMachine* machine, const GIHTSamples* samples);
    virtual float train_withSamples_epoch_rate_target(GIHBMachine* machine, const GIHTSamples* samples,
                                                      uint32_t epochs, float rate, float target);
    virtual float train_withSamples_epoch_rate(GIHBMachine* machine, const GIHTSamples* samples, uint32_t epochs,
                                               float rate);

private:
    BUXTRef<GIHBRandomizer> iRandomizer;
};

// Uniform floats from the C library's re-entrant generator over a 32-bit state of its own: two
// randomizers with the same seed draw the same sequence. Its coder form is empty, so a decoded one
// starts from seed 0.
class GIHCGenericRandomizer : public GIHBRandomizer {
    BUX_CLASS(GIHCGenericRandomizer, GIHBRandomizer)

public:
    static GIHCGenericRandomizer* randomizerWithSeed(uint32_t seed);
    // Seeded from one draw of the shared generator.
    static GIHCGenericRandomizer* randomizer();
    GIHCGenericRandomizer* initWithSeed(uint32_t seed);

    void draw_count(float* values, uint32_t count) override;
    float draw() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    GIHCGenericRandomizer* initWithCoder(BUXBDecoder* coder) override;

    uint32_t seed() const { return iSeed; }

private:
    uint32_t iSeed = 0;
};

// The logistic function 1 / (1 + e^-x); derivative y (1 - y).
class GIHCSigmoidActivation : public GIHBActivation {
    BUX_CLASS(GIHCSigmoidActivation, GIHBActivation)

public:
    static GIHCSigmoidActivation* activation();
    float derivative(float y) override;
    float activation(float x) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    GIHCSigmoidActivation* initWithCoder(BUXBDecoder* coder) override;
};

// The identity; derivative 1.
class GIHCLinearActivation : public GIHBActivation {
    BUX_CLASS(GIHCLinearActivation, GIHBActivation)

public:
    static GIHCLinearActivation* activation();
    float derivative(float y) override;
    float activation(float x) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    GIHCLinearActivation* initWithCoder(BUXBDecoder* coder) override;
};

// Trains by epochs over a sample set, one sample at a time in order, from freshly drawn
// parameters. An epoch's error is the mean over the samples of the squared per-sample error; an
// empty set gives 0/0.
class GIHCGenericTrainer : public GIHBTrainer {
    BUX_CLASS(GIHCGenericTrainer, GIHBTrainer)

public:
    static GIHCGenericTrainer* trainerWithRandomizer(GIHBRandomizer* randomizer);

    // The machine's mean squared distance to the expected rows, without changing it.
    float check_withSamples(GIHBMachine* machine, const GIHTSamples* samples) override;
    // Stops after the first epoch whose error is below the target; 0 with no epochs.
    float train_withSamples_epoch_rate_target(GIHBMachine* machine, const GIHTSamples* samples, uint32_t epochs,
                                              float rate, float target) override;
    // Answers the last epoch's error.
    float train_withSamples_epoch_rate(GIHBMachine* machine, const GIHTSamples* samples, uint32_t epochs,
                                       float rate) override;
};
