// The learning kit: randomizers, activations, the epoch trainer and the feed-forward network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/stream.h"
#include "learning/machines.h"
#include "learning/network.h"

namespace {

// Returns an empty vector when the encoder refuses to begin or the object fails to encode, so
// callers tell failure by emptiness. The session is ceased on both outcomes before the result is
// looked at. The memory's position is taken as the number of bytes written.
std::vector<uint8_t> encoded(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!encoder->beginWithTarget(memory)) return {};
    bool written = encoder->encodeObject(object);
    encoder->cease();
    if (!written) return {};
    return std::vector<uint8_t>(memory->bytes(), memory->bytes() + memory->position());
}

// Empty input gives null, so in decoded(encoded(x)) a failed encoding also surfaces as null. Null
// is equally the answer when the decoder will not begin or the object's reader refuses the bytes.
BUXBObject* decoded(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return nullptr;
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!decoder->beginWithSource(source)) return nullptr;
    BUXBObject* read = decoder->decodeObject();
    decoder->cease();
    return read;
}

// Argument order is inputs, outputs, neurons per hidden layer, then number of hidden layers. A
// refused shape or a null activation yields null.
GIHCFFBNetwork* network(uint32_t in, uint32_t out, uint32_t hidden, uint32_t layers, GIHBActivation* activation) {
    GIHTFFBNetworkSetup setup{in, out, hidden, layers};
    return GIHCFFBNetwork::networkWithSetup_andActivation(&setup, activation);
}

// XOR: four samples of two inputs and one output.
const float kXorIn[] = {0, 0, 0, 1, 1, 0, 1, 1};
const float kXorOut[] = {0, 1, 1, 0};
// Samples lie back to back in flat arrays: sample 2 reads kXorIn[4] and kXorIn[5], which are 1 and
// 0, and expects kXorOut[2], which is 1.
const GIHTSamples kXor{4, kXorIn, kXorOut};

}  // namespace

TEST(RandomizerTest, SameSeedSameSequenceWithinTheUnitInterval) {
    GIHCGenericRandomizer* a = GIHCGenericRandomizer::randomizerWithSeed(42);
    GIHCGenericRandomizer* b = GIHCGenericRandomizer::randomizerWithSeed(42);
    std::vector<float> drawn(1000);
    a->draw_count(drawn.data(), 1000);
    for (float v : drawn) {
        // Exact equality holds a bulk draw to the same sequence as single draws, so the two forms
        // may be mixed freely.
        EXPECT_EQ(v, b->draw());
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    // -7 lies outside the drawn range, so a single stray write by a zero-count draw would show.
    float untouched = -7.0f;
    a->draw_count(&untouched, 0);
    EXPECT_EQ(untouched, -7.0f);
}

TEST(RandomizerTest, CoderFormsKeepTheClassOnlyAndADecodedRandomizerStartsFromZero) {
    GIHCGenericRandomizer* seeded = GIHCGenericRandomizer::randomizerWithSeed(99);
    auto* back = static_cast<GIHCGenericRandomizer*>(decoded(encoded(seeded)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->class_(), GIHCGenericRandomizer::staticClass());
    // The seed 99 is not stored. It is read here before the draw below, because drawing moves it.
    EXPECT_EQ(back->seed(), 0u);
    EXPECT_EQ(back->draw(), GIHCGenericRandomizer::randomizerWithSeed(0)->draw());

    // The casts give the braced list one element type; without them the loop's list could not be
    // deduced from two different classes.
    for (GIHBActivation* activation : {static_cast<GIHBActivation*>(GIHCSigmoidActivation::activation()),
                                       static_cast<GIHBActivation*>(GIHCLinearActivation::activation())}) {
        BUXBObject* read = decoded(encoded(activation));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->class_(), activation->class_());
    }
}

TEST(ActivationTest, ValuesAndDerivatives) {
    GIHCSigmoidActivation* sigmoid = GIHCSigmoidActivation::activation();
    GIHCLinearActivation* linear = GIHCLinearActivation::activation();
    EXPECT_EQ(sigmoid->activation(0.0f), 0.5f);
    // The derivative takes the neuron's output, not its input: 0.5 * (1 - 0.5) = 0.25. Fed the
    // input 0.5 instead, the true slope would be about 0.235.
    EXPECT_EQ(sigmoid->derivative(0.5f), 0.25f);
    EXPECT_NEAR(sigmoid->activation(2.0f), 0.880797f, 1e-6);
    EXPECT_EQ(linear->activation(-3.5f), -3.5f);
    EXPECT_EQ(linear->derivative(-3.5f), 1.0f);
}

TEST(NetworkTest, ShapesAndRefusals) {
    GIHBActivation* sigmoid = GIHCSigmoidActivation::activation();
    GIHCFFBNetwork* small = network(2, 1, 3, 0, sigmoid);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->layerCount(), 2u);
    EXPECT_EQ(small->neuronCount(), 3u);
    EXPECT_EQ(small->stride(), 6u);  // the hidden count sets the stride even with no hidden layer
    EXPECT_EQ(small->stimuli(), 2u);
    EXPECT_EQ(small->outputs(), 1u);

    // Refused in turn: a hidden layer with no neurons, no inputs, no outputs. A hidden count of
    // zero is fine when there are no hidden layers, as the next test's network shows.
    struct Refused {
        uint32_t in, out, hidden, layers;
    } refused[] = {{2, 1, 0, 1}, {0, 1, 4, 1}, {2, 0, 4, 1}};
    for (const Refused& r : refused) {
        EXPECT_EQ(network(r.in, r.out, r.hidden, r.layers, sigmoid), nullptr)
            << r.in << "," << r.out << "," << r.hidden << "," << r.layers;
    }
    EXPECT_EQ(network(2, 1, 3, 0, nullptr), nullptr);
    // Sizes that would not fit the stored form's 32-bit length.
    EXPECT_EQ(network(1, 1, 70000, 70000, sigmoid), nullptr);
}

TEST(NetworkTest, OneLinearStepFollowsTheGradientRule) {
    GIHCFFBNetwork* net = network(1, 1, 0, 0, GIHCLinearActivation::activation());
    ASSERT_NE(net, nullptr);
    // Row 0 belongs to the single input neuron. Within a row, slot 0 holds the neuron's output,
    // slot 1 its bias and the weights start at slot 2.
    float* weights = net->buffer() + net->stride();  // the output neuron's row
    const float w = 0.3f, b = 0.1f, x = 2.0f, t = 1.0f, r = 0.05f;
    weights[1] = b;
    weights[2] = w;
    // The bias is subtracted, which is why its update has the opposite sign to the weight's. Here
    // y = 0.3 * 2 - 0.1 = 0.5, so the bias becomes 0.1 - 0.05 * 0.5 = 0.075 and the weight 2 *
    // 0.05 * 0.5 + 0.3 = 0.35.
    float y = w * x - b;
    float error = net->trainWithStimuli_andOutputs_learningRate(&x, &t, r);
    EXPECT_FLOAT_EQ(weights[1], b - r * (t - y));
    EXPECT_FLOAT_EQ(weights[2], x * r * (t - y) + w);
    float after = weights[2] * x - weights[1];
    // The returned error is measured after the update: the new output is 0.7 - 0.075 = 0.625,
    // giving 0.375 squared, about 0.1406, rather than the 0.25 from before the step.
    EXPECT_FLOAT_EQ(error, (t - after) * (t - after));

    float out = -1.0f;
    // The outputs pointer is optional, and the return value is the same with or without it.
    EXPECT_EQ(net->guessWithStimuli_andOutputs(&x, nullptr), 1.0f);
    EXPECT_EQ(net->guessWithStimuli_andOutputs(&x, &out), 1.0f);
    EXPECT_FLOAT_EQ(out, after);
}

TEST(NetworkTest, ResetDrawsEveryWeightAndBiasInOrderWithinHalfAUnit) {
    GIHCFFBNetwork* net = network(2, 1, 3, 1, GIHCSigmoidActivation::activation());
    ASSERT_NE(net, nullptr);
    net->resetWithRandomizer(GIHCGenericRandomizer::randomizerWithSeed(7));
    // A second randomizer with the same seed replays the draws, so the exact comparisons below pin
    // their order as well as their values.
    GIHCGenericRandomizer* replay = GIHCGenericRandomizer::randomizerWithSeed(7);
    // Hidden rows 2..4 (weights on 2 inputs), then the output row 5 (weights on 3 hidden).
    for (uint32_t rowIndex = 2; rowIndex < 6; ++rowIndex) {
        const float* row = net->buffer() + rowIndex * net->stride();
        uint32_t p = rowIndex < 5 ? 2 : 3;
        for (uint32_t k = 0; k < p; ++k) EXPECT_EQ(row[2 + k], replay->draw() - 0.5f);
        // The bias is drawn after its row's weights although it is stored before them. Swapping
        // the two would change every network grown from a given seed.
        EXPECT_EQ(row[1], replay->draw() - 0.5f);
        for (uint32_t k = 0; k <= p; ++k) EXPECT_LE(std::fabs(row[1 + k]), 0.5f);
    }
}

TEST(TrainerTest, LearnsXorReproduciblyAndChecksWithoutChanging) {
    // Each call builds its own network and randomizer, so two runs with one seed share no state
    // and must agree to the last bit.
    auto train = [](uint32_t seed, float* error) {
        GIHCFFBNetwork* net = network(2, 1, 4, 1, GIHCSigmoidActivation::activation());
        GIHCGenericTrainer* trainer =
            GIHCGenericTrainer::trainerWithRandomizer(GIHCGenericRandomizer::randomizerWithSeed(seed));
        *error = trainer->train_withSamples_epoch_rate(net, &kXor, 5000, 0.5f);
        return net;
    };
    float e1 = 0, e2 = 0;
    GIHCFFBNetwork* a = train(3, &e1);
    GIHCFFBNetwork* b = train(3, &e2);
    EXPECT_EQ(e1, e2);
    // Widening before the multiplication keeps the product out of 32-bit arithmetic.
    size_t floats = size_t{a->neuronCount()} * a->stride();
    EXPECT_EQ(memcmp(a->buffer(), b->buffer(), floats * sizeof(float)), 0);
    EXPECT_LT(e1, 0.01f);

    GIHCGenericTrainer* checker =
        GIHCGenericTrainer::trainerWithRandomizer(GIHCGenericRandomizer::randomizerWithSeed(0));
    // The copy skips the input rows, so before[0] matches the first slot of row 2; the loop below
    // keeps k in step with i for that reason.
    std::vector<float> before(a->buffer() + a->stimuli() * a->stride(), a->buffer() + floats);
    float checked = checker->check_withSamples(a, &kXor);
    EXPECT_LT(checked, 0.05f);
    for (size_t i = a->stimuli() * a->stride(), k = 0; i < floats; ++i, ++k) {
        // Slot 0 of each row is the neuron's last output, which a checking pass rewrites.
        if (i % a->stride() != 0) {
            EXPECT_EQ(a->buffer()[i], before[k]);  // outputs may change, nothing else
        }
    }
}

TEST(TrainerTest, EpochCountsTargetsAndEmptySets) {
    GIHCFFBNetwork* net = network(2, 1, 4, 1, GIHCSigmoidActivation::activation());
    GIHCGenericRandomizer* randomizer = GIHCGenericRandomizer::randomizerWithSeed(11);
    GIHCGenericTrainer* trainer = GIHCGenericTrainer::trainerWithRandomizer(randomizer);

    // No epochs: the machine is still reset (the randomizer moved on), the answers are 0.
    uint32_t seedBefore = randomizer->seed();
    EXPECT_EQ(trainer->train_withSamples_epoch_rate(net, &kXor, 0, 0.5f), 0.0f);
    // A moved seed is the evidence that the reset took place even though no epoch ran.
    EXPECT_NE(randomizer->seed(), seedBefore);
    EXPECT_EQ(trainer->train_withSamples_epoch_rate_target(net, &kXor, 0, 0.5f, 1.0f), 0.0f);

    // A target above the first epoch's error runs exactly one epoch: the same error as one epoch
    // from the same seed.
    auto fresh = [] {
        // Training resets the network first, so sharing net between these runs is harmless: equal
        // seeds give equal starting weights whatever ran before.
        return GIHCGenericTrainer::trainerWithRandomizer(GIHCGenericRandomizer::randomizerWithSeed(5));
    };
    float one = fresh()->train_withSamples_epoch_rate(net, &kXor, 1, 0.5f);
    EXPECT_EQ(fresh()->train_withSamples_epoch_rate_target(net, &kXor, 100, 0.5f, one + 1.0f), one);
    // A target equal to the error does not stop the run.
    float two = fresh()->train_withSamples_epoch_rate(net, &kXor, 2, 0.5f);
    // The comparison is strict: after the first epoch the error equals the target, so the second
    // epoch still runs and the result is that of two epochs.
    EXPECT_EQ(fresh()->train_withSamples_epoch_rate_target(net, &kXor, 2, 0.5f, one), two);

    GIHTSamples empty{0, kXorIn, kXorOut};
    EXPECT_TRUE(std::isnan(trainer->train_withSamples_epoch_rate(net, &empty, 3, 0.5f)));
    // An empty set wins over a zero epoch count, which with samples present answers 0. NaN
    // compares unequal to itself, hence isnan.
    EXPECT_TRUE(std::isnan(trainer->train_withSamples_epoch_rate(net, &empty, 0, 0.5f)));
    EXPECT_TRUE(std::isnan(trainer->check_withSamples(net, &empty)));
    EXPECT_EQ(GIHCGenericTrainer::trainerWithRandomizer(nullptr), nullptr);
}

TEST(NetworkTest, StoredFormRoundTripsAndRefusesAWrongLength) {
    GIHCFFBNetwork* net = network(2, 1, 3, 0, GIHCSigmoidActivation::activation());
    ASSERT_NE(net, nullptr);
    net->resetWithRandomizer(GIHCGenericRandomizer::randomizerWithSeed(1));
    std::vector<uint8_t> bytes = encoded(net);
    ASSERT_FALSE(bytes.empty());
    auto* back = static_cast<GIHCFFBNetwork*>(decoded(bytes));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(&back->setup(), &net->setup(), sizeof(GIHTFFBNetworkSetup)), 0);
    // 72 bytes are 3 neurons times a stride of 6 floats times 4 bytes.
    EXPECT_EQ(memcmp(back->buffer(), net->buffer(), 72), 0);
    EXPECT_EQ(back->activation()->class_(), GIHCSigmoidActivation::staticClass());
    float in[] = {0.25f, -1.0f}, o1 = 0, o2 = 0;
    net->guessWithStimuli_andOutputs(in, &o1);
    back->guessWithStimuli_andOutputs(in, &o2);
    EXPECT_EQ(o1, o2);

    // The length 72 (0x48) follows the 16-byte setup; change it and the reader refuses.
    bool patched = false;
    // The scan moves byte by byte and copies through memcpy because the length need not be
    // aligned. Writing the bound as i + 4 avoids unsigned wraparound on short input.
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        uint32_t v;
        memcpy(&v, &bytes[i], 4);
        if (v == 72 && i > 16) {
            // 76 claims one float more than the 18 that the setup implies. The setup itself stays
            // intact, so the mismatch between the two is what the reader must catch.
            v = 76;
            memcpy(&bytes[i], &v, 4);
            patched = true;
            break;
        }
    }
    ASSERT_TRUE(patched);
    EXPECT_EQ(decoded(bytes), nullptr);
}
