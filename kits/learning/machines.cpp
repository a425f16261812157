/*
 * Supplies the placeholder bases for machines, randomizers, activations and trainers, and simple
 * working versions of the last three. The generic trainer knows a machine only through its calls:
 * it resets it with the trainer's randomizer, feeds it one sample row after another, and reports
 * the mean of the squared errors. Samples lie row after row in two flat arrays, whose row lengths
 * are the machine's stimuli and outputs counts.
 */
#include "learning/machines.h"

#include <cmath>
#include <vector>

#include "bux/toolbox.h"
#include "numeric/types.h"

BUX_IMPLEMENT_CLASS(GIHBMachine, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(GIHBRandomizer, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(GIHBActivation, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(GIHBTrainer);
BUX_IMPLEMENT_CLASS(GIHCGenericRandomizer, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(GIHCSigmoidActivation, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(GIHCLinearActivation, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(GIHCGenericTrainer);

// --- Placeholders of the abstract classes ---

void GIHBMachine::resetWithRandomizer(GIHBRandomizer*) {}
float GIHBMachine::guessWithStimuli_andOutputs(const float*, float*) { return 0.0f; }
float GIHBMachine::trainWithStimuli_andOutputs_learningRate(const float*, const float*, float) { return 0.0f; }
// Writes nothing, and initWithCoder below reads nothing. A subclass that saves state must override
// both together, or the decoder's position no longer matches what was written.
bool GIHBMachine::encodeWithCoder(BUXBEncoder*) { return true; }
GIHBMachine* GIHBMachine::initWithCoder(BUXBDecoder*) { return static_cast<GIHBMachine*>(init()); }

void GIHBRandomizer::draw_count(float*, uint32_t) {}
float GIHBRandomizer::draw() { return 0.0f; }
bool GIHBRandomizer::encodeWithCoder(BUXBEncoder*) { return true; }
GIHBRandomizer* GIHBRandomizer::initWithCoder(BUXBDecoder*) { return static_cast<GIHBRandomizer*>(init()); }

// Nothing calls the base activation; it behaves as the identity.
float GIHBActivation::derivative(float) { return 1.0f; }
float GIHBActivation::activation(float x) { return x; }
bool GIHBActivation::encodeWithCoder(BUXBEncoder*) { return true; }
GIHBActivation* GIHBActivation::initWithCoder(BUXBDecoder*) { return static_cast<GIHBActivation*>(init()); }

// Without a randomizer the new object is released and nothing is returned, so a trainer made here
// has one to pass on; the training methods do not check for it.
GIHBTrainer* GIHBTrainer::initWithRandomizer(GIHBRandomizer* randomizer) {
    if (!randomizer || !init()) {
        release();
        return nullptr;
    }
    iRandomizer.reset(randomizer);
    return this;
}

float GIHBTrainer::check_withSamples(GIHBMachine*, const GIHTSamples*) { return 0.0f; }
float GIHBTrainer::train_withSamples_epoch_rate_target(GIHBMachine*, const GIHTSamples*, uint32_t, float, float) {
    return 0.0f;
}
float GIHBTrainer::train_withSamples_epoch_rate(GIHBMachine*, const GIHTSamples*, uint32_t, float) { return 0.0f; }

// --- Generic randomizer ---

GIHCGenericRandomizer* GIHCGenericRandomizer::randomizerWithSeed(uint32_t seed) {
    GIHCGenericRandomizer* made = alloc();
    made = made ? made->initWithSeed(seed) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

GIHCGenericRandomizer* GIHCGenericRandomizer::randomizer() {
    // The seed itself is drawn at random; for a sequence chosen by the caller, use
    // randomizerWithSeed.
    return randomizerWithSeed(static_cast<uint32_t>(BUXFRandomDrawWithRangeUint(0, UINT32_MAX)));
}

GIHCGenericRandomizer* GIHCGenericRandomizer::initWithSeed(uint32_t seed) {
    if (!init()) return nullptr;
    iSeed = seed;
    return this;
}

// Hands over the address of iSeed, so the generator's state lives in this object and moves on from
// draw to draw.
float GIHCGenericRandomizer::draw() { return static_cast<float>(BUXFRandomDrawWithSeed(&iSeed)); }

void GIHCGenericRandomizer::draw_count(float* values, uint32_t count) {
    // Filled front to back through draw(), so asking for 3 values and then 2 uses the seed just as
    // asking for 5 does.
    for (uint32_t i = 0; i < count; ++i) values[i] = draw();
}

// The seed is not part of the coded form: a decoded randomizer starts from seed 0, whatever state
// the coded one had reached.
bool GIHCGenericRandomizer::encodeWithCoder(BUXBEncoder*) { return true; }
GIHCGenericRandomizer* GIHCGenericRandomizer::initWithCoder(BUXBDecoder*) { return initWithSeed(0); }

// --- Activations ---

GIHCSigmoidActivation* GIHCSigmoidActivation::activation() {
    GIHCSigmoidActivation* made = new_();
    return made ? BUXFAutorelease(made) : nullptr;
}

float GIHCSigmoidActivation::activation(float x) { return GIHFSigmoid(x); }
float GIHCSigmoidActivation::derivative(float y) { return GIHFSigmoidDerivative(y); }
bool GIHCSigmoidActivation::encodeWithCoder(BUXBEncoder*) { return true; }
GIHCSigmoidActivation* GIHCSigmoidActivation::initWithCoder(BUXBDecoder*) {
    return static_cast<GIHCSigmoidActivation*>(init());
}

GIHCLinearActivation* GIHCLinearActivation::activation() {
    GIHCLinearActivation* made = new_();
    return made ? BUXFAutorelease(made) : nullptr;
}

float GIHCLinearActivation::activation(float x) { return x; }
// The slope is the same everywhere, so the argument does not matter.
float GIHCLinearActivation::derivative(float) { return 1.0f; }
bool GIHCLinearActivation::encodeWithCoder(BUXBEncoder*) { return true; }
GIHCLinearActivation* GIHCLinearActivation::initWithCoder(BUXBDecoder*) {
    return static_cast<GIHCLinearActivation*>(init());
}

// --- Generic trainer ---

GIHCGenericTrainer* GIHCGenericTrainer::trainerWithRandomizer(GIHBRandomizer* randomizer) {
    GIHCGenericTrainer* made = alloc();
    made = made ? static_cast<GIHCGenericTrainer*>(made->initWithRandomizer(randomizer)) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

namespace {

// One epoch over the set: the sum of the squared per-sample errors. The count is read again
// after every sample, and the row lengths are asked of the machine for each sample.
float trainEpoch(GIHBMachine* machine, const GIHTSamples* samples, float rate) {
    float sum = 0.0f;
    for (uint32_t j = 0; j < samples->mCount; ++j) {
        // The index is widened before the multiplication, so large sets do not wrap at 32 bits.
        // With 3 stimuli and 2 outputs, sample 2 starts at index 6 here and at index 4 in
        // mOutputs.
        const float* stimuli = samples->mStimuli + static_cast<size_t>(j) * machine->stimuli();
        const float* outputs = samples->mOutputs + static_cast<size_t>(j) * machine->outputs();
        float error = machine->trainWithStimuli_andOutputs_learningRate(stimuli, outputs, rate);
        sum += error * error;
    }
    return sum;
}

}  // namespace

// Starts the machine afresh, so earlier learning is not continued. The sum is assigned, not added
// up, so the result is the last epoch's mean: squared errors of 0.25 and 0.01 over two samples
// give 0.13. With no epochs the machine is only reset and the result is 0; mCount must not be
// zero, as it divides.
float GIHCGenericTrainer::train_withSamples_epoch_rate(GIHBMachine* machine, const GIHTSamples* samples,
                                                       uint32_t epochs, float rate) {
    machine->resetWithRandomizer(randomizer());
    float sum = 0.0f;
    for (uint32_t e = 0; e < epochs; ++e) sum = trainEpoch(machine, samples, rate);
    return sum / static_cast<float>(samples->mCount);
}

float GIHCGenericTrainer::train_withSamples_epoch_rate_target(GIHBMachine* machine, const GIHTSamples* samples,
                                                              uint32_t epochs, float rate, float target) {
    machine->resetWithRandomizer(randomizer());
    float error = 0.0f;
    for (uint32_t e = 0; e < epochs; ++e) {
        error = trainEpoch(machine, samples, rate) / static_cast<float>(samples->mCount);
        // Stops only when the mean is strictly below the target: a sum of 0.2 over 4 samples gives
        // 0.05, which ends training for a target of 0.06 but not for 0.05. A target of 0 runs
        // every epoch, since a mean of squares is not negative.
        if (target > error) break;
    }
    return error;
}

float GIHCGenericTrainer::check_withSamples(GIHBMachine* machine, const GIHTSamples* samples) {
    uint32_t outputs = machine->outputs();
    // One buffer serves all samples; each guess is expected to fill the whole row before it is
    // compared.
    std::vector<float> guessed(outputs);
    float sum = 0.0f;
    for (uint32_t j = 0; j < samples->mCount; ++j) {
        machine->guessWithStimuli_andOutputs(samples->mStimuli + static_cast<size_t>(j) * machine->stimuli(),
                                             guessed.data());
        float d = ZEPFComputeEuclidianDistance32(samples->mOutputs + static_cast<size_t>(j) * outputs,
                                                 guessed.data(), outputs);
        // Squaring the distance gives the sum of squared differences over the outputs: wanted (1,
        // 0) and guessed (0.5, 0.5) add 0.5. The mean is taken over samples, not over outputs.
        sum += d * d;
    }
    return sum / static_cast<float>(samples->mCount);
}
