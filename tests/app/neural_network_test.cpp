// The neural-network elemental on a real substrate: features and samples from acquired facts,
// the practice flash's refusals, training on the offloader, answers to queries, and the stored
// "data" property.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/neural_network.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/lettered.h"

using namespace holders;

namespace {

// A pulse of 0 runs the world without a pacer, so nothing happens in these tests beyond what they
// send themselves.
WorldSetup quiet() {
    WorldSetup setup;
    setup.pulse = 0;
    return setup;
}

// The name "guess" is put in front of the properties; it is the label the queries use and the
// prefix of what the elemental prints. The result is null when the properties are refused, so
// callers check it before attaching.
QORCFFBNetwork* network(const char* properties) {
    return QORCFFBNetwork::networkWithManifesto(manifesto((std::string("guess ") + properties).c_str()));
}

// The text must parse as a functor, such as "validate()", because the parsed term is used as one
// without a check.
DUVCFlash* flash(const char* text) { return DUVCFlash::flashWithFunctor(term(text)->asFunc()); }

// Sends the flash and waits until the elemental has handled it; what it printed.
std::string flashed(World& world, QORCFFBNetwork* net, const char* text) {
    // Capturing starts before the flash is sent, since the worker may print at once. Settling
    // comes before the console flush, and the flush before the capture is read, or late lines
    // would be missing from the result.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(world.substrate()->flash_target(flash(text), net->guid()));
    world.settle({net});
    BUXFConsoleFlush();
    return testing::internal::GetCapturedStdout();
}

// Polls for up to 500 rounds of 10 ms, about five seconds. The count must match exactly: if it has
// gone past n, this waits out its rounds and returns false.
bool acquiredCount(World& world, QORCFFBNetwork* net, uint64_t n) {
    for (int i = 0; i < 500; ++i) {
        uint64_t count = 0;
        // The statements are read on the elemental's own worker, so the count is not taken in the
        // middle of a change.
        world.onWorker(net, [&] { count = net->countStatements(); });
        if (count == n) return true;
        BUXFSnoozeMS(10);
    }
    return false;
}

// Waits (bounded by 60 s) until every network slot holds a trained network.
bool trained(World& world, QORCFFBNetwork* net) {
    for (int i = 0; i < 6000; ++i) {
        // Starts true and drops to false at the first slot without a network, so a state with no
        // slots at all would count as trained.
        bool all = true;
        world.onWorker(net, [&] {
            for (const QORTFFBNetworkRecord& record : net->state()->mNetworks) all = all && record.mNetwork;
        });
        if (all) return true;
        BUXFSnoozeMS(10);
    }
    return false;
}

// A world with a holder of facts and a network attached to it, the starting point of the tests
// that train or ask.
struct Fixture {
    World world{quiet()};
    QORCFFBNetwork* net = nullptr;

    // Fatal assertions cannot be used in a constructor, so a failure here is recorded and the test
    // body still runs.
    Fixture(const char* facts, const char* properties) {
        DUVCLettered* holder = DUVCLettered::letteredWithManifesto(manifesto(facts));
        EXPECT_TRUE(world.attach(holder));
        net = network(properties);
        EXPECT_NE(net, nullptr);
        EXPECT_TRUE(world.attach(net));
    }
    // Asks the elemental to collect its facts and waits for n distinct statements. A fact given
    // twice counts once, so n can be lower than the number of facts written.
    void acquire(uint64_t n) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(world.substrate()->flash_target(flash("acquires()"), net->guid()));
        EXPECT_TRUE(acquiredCount(world, net, n));
        world.settle({net});
        BUXFConsoleFlush();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "guess - requesting training data ...\n");
    }
};

// Two facts put each numeric column at its own minimum and maximum, so the normalised values are
// exactly 0 and 1.
const char* kColours = "p { (red, 1, 10); (blue, 3, 30); }";
// One entry per term position: the first two are inputs and the third is the output, the first is
// a symbol and the others are numbers.
const char* kOneNet =
    "{query = p(:a, :b, :c), generalize = [i, i, o], formatting = [l, n, n], hidden_layers = 1, "
    "neurons_in_hidden_layers = 4}";

}  // namespace

TEST(NeuralNetworkTest, NeedsBothHiddenCounts) {
    EXPECT_EQ(network("{query = p(:a), generalize = [i], formatting = [n], hidden_layers = 1}"), nullptr);
    // A count that is present but not a number is refused just like a missing one.
    EXPECT_EQ(network("{query = p(:a), generalize = [i], formatting = [n], hidden_layers = x, "
                      "neurons_in_hidden_layers = 2}"),
              nullptr);
    // Zero is a valid count, unlike a missing one. The nested generalize list asks for one network
    // per inner list, hence two slots.
    QORCFFBNetwork* two = network("{query = p(:a, :b), generalize = [[i, o], [o, i]], formatting = [n, n], "
                                  "hidden_layers = 0, neurons_in_hidden_layers = 0}");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->state()->mNetworks.size(), 2u);
}

TEST(NeuralNetworkTest, FeaturesOneHotAndNormalisedSlots) {
    Fixture f(kColours, kOneNet);
    f.acquire(2);
    // An ASSERT inside this lambda leaves only the lambda, not the test.
    f.world.onWorker(f.net, [&] {
        QORTFFBNetworkState* state = f.net->state();
        BUXCObjectDeque* statements = f.net->statements();
        ASSERT_TRUE(QORFFFBNetworkFillFeatures(state, statements));
        uint32_t S = QORFFFBNetworkCountStimuli(state, 0), O = QORFFFBNetworkCountOutputs(state, 0);
        EXPECT_EQ(S, 3u);  // red and blue one-hot, then one numeric slot
        EXPECT_EQ(O, 1u);
        // Two samples of 3 stimuli and 1 output make 8 floats.
        std::vector<float> data(2 * (S + O));
        QORFFFBNetworkFillSamples(state, 0, statements, data.data(), S, O, 2, 0);
        // Rows in the order acquired: red first entered the table.
        std::string first = show(statements->fetchAtIndex(0));
        bool redFirst = first.find("red") != std::string::npos;
        // All stimuli come first, then all outputs. With red first the rows are (1, 0, 0) and (0,
        // 1, 1): red with 1 scaled to 0, blue with 3 scaled to 1. The outputs 10 and 30 follow as
        // 0 and 1. With blue first, blue takes the first one-hot slot and the rows change places.
        std::vector<float> expected = redFirst ? std::vector<float>{1, 0, 0, 0, 1, 1, 0, 1}
                                               : std::vector<float>{1, 0, 1, 0, 1, 0, 1, 0};
        EXPECT_EQ(data, expected) << first;
    });
}

TEST(NeuralNetworkTest, PracticeRefusalsAndNoData) {
    Fixture f(kColours, kOneNet);
    // Nothing has been acquired here, so the one well-formed practice gets as far as finding no
    // data. A missing third argument is reported like one out of range.
    struct Case {
        const char* flash;
        const char* printed;
    } cases[] = {
        {"practice()", "FFBNetwork-practice arguments must be final.\n"},
        {"practice(1, :e, 0.1)", "FFBNetwork-practice arguments must be final.\n"},
        {"practice(0.5, 10)", "FFBNetwork-practice 3rd argument must be a number greater than 0\n"},
        {"practice(1.5, 10, 0.1)", "FFBNetwork-practice first argument must be a number between 0 and 1\n"},
        {"practice(1, 0, 0.1)", "FFBNetwork-practice 2nd argument must be a number greater than 0\n"},
        {"practice(1, 10, 0.1)", "guess - sorry, no training data\n"},
        {"validate()", "guess - validation not implemented\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(flashed(f.world, f.net, c.flash), c.printed) << c.flash;
}

TEST(NeuralNetworkTest, TrainsAnswersAndKeepsItsNetworksInData) {
    // The third term is 1 for blue and 0 for red whatever the second term says, so a trained
    // network has to go by the colour.
    Fixture f("p { (red, 0, 0); (red, 1, 0); (blue, 0, 1); (blue, 1, 1); }",
              "{query = p(:a, :b, :c), generalize = [i, i, o], formatting = [l, n, n], hidden_layers = 1, "
              "neurons_in_hidden_layers = 4}");
    f.acquire(4);
    // A first argument of 1 puts all four facts in the training set, which leaves none for
    // validation.
    std::string printed = flashed(f.world, f.net, "practice(1, 3000, 0.5)");
    EXPECT_NE(printed.find("guess - training set has 4 samples\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("guess - training in progress\n"), std::string::npos) << printed;
    ASSERT_TRUE(trained(f.world, f.net));

    f.world.consume("guess");
    // Every question gets its own context, so its replies can be told apart from those to earlier
    // questions.
    auto ask = [&](const char* goal) {
        DUVCContext* context = f.world.ask(goal);
        f.world.settle({f.net});
        return shape(f.world.probe()->repliesFor(context));
    };
    // No validation set: the numeric output answers with truth 1.
    std::string blue = ask("#guess(blue, 0, :c)");
    std::string red = ask("#guess(red, 1, :c)");
    ASSERT_FALSE(blue.empty());
    ASSERT_FALSE(red.empty());
    EXPECT_EQ(blue.find(":="), std::string::npos) << blue;
    // The guess is the last term: from text ending in ", 0.93)" the part after the last comma is
    // parsed, and stod stops at the bracket.
    double blueValue = std::stod(blue.substr(blue.rfind(", ") + 2));
    double redValue = std::stod(red.substr(red.rfind(", ") + 2));
    // The targets are 1 and 0, but training ends near them rather than on them, so the bounds only
    // ask for the right side of the middle.
    EXPECT_GT(blueValue, 0.6) << blue;
    EXPECT_LT(redValue, 0.4) << red;
    // An atom at the output position, a variable at an input, or another term count: no reply.
    EXPECT_EQ(ask("#guess(blue, 0, 1)"), "");
    EXPECT_EQ(ask("#guess(:x, 0, :c)"), "");
    EXPECT_EQ(ask("#guess(blue, :c)"), "");

    // Frozen and thawed: the same guess from the stored networks.
    auto* copy = static_cast<QORCFFBNetwork*>(roundTrip(f.net));
    ASSERT_NE(copy, nullptr);
    // A second world has its own probe, so the reply checked below can come only from the thawed
    // copy.
    World other(quiet());
    ASSERT_TRUE(other.attach(copy));
    other.consume("guess");
    DUVCContext* context = other.ask("#guess(blue, 0, :c)");
    other.settle({copy});
    EXPECT_EQ(shape(other.probe()->repliesFor(context)), blue);
}

TEST(NeuralNetworkTest, TwoNetworksAnswerOnlyWhereTheirInputsAreAtoms) {
    Fixture f("p { (red, 1); (blue, 2); (red, 1); (green, 3); }",
              "{query = p(:a, :b), generalize = [[i, o], [o, i]], formatting = [l, n], hidden_layers = 0, "
              "neurons_in_hidden_layers = 0}");
    // Four facts are written, but (red, 1) appears twice, so three statements are expected.
    f.acquire(3);
    flashed(f.world, f.net, "practice(1, 200, 0.5)");
    ASSERT_TRUE(trained(f.world, f.net));
    f.world.consume("guess");
    // The first network needs an atom in the first position and the second network one in the
    // second. With two variables neither can run; the next two questions each suit exactly one.
    DUVCContext* neither = f.world.ask("#guess(:x, :y)");
    DUVCContext* first = f.world.ask("#guess(red, :y)");
    DUVCContext* second = f.world.ask("#guess(:x, 2)");
    f.world.settle({f.net});
    EXPECT_TRUE(f.world.probe()->repliesFor(neither).empty());
    EXPECT_EQ(f.world.probe()->repliesFor(first).size(), 1u);
    std::vector<DUVCReply*> colour = f.world.probe()->repliesFor(second);
    ASSERT_EQ(colour.size(), 1u);
    std::string answer = shape(colour);
    // Which colour wins is left open; the point is that the output is turned back into a symbol
    // from the table.
    EXPECT_TRUE(answer.find("red") != std::string::npos || answer.find("blue") != std::string::npos ||
                answer.find("green") != std::string::npos)
        << answer;
}

TEST(NeuralNetworkTest, DataOfAnotherShapeIsNotRead) {
    Fixture f(kColours, kOneNet);
    f.acquire(2);
    // The training output is of no interest here, but the networks must exist before they can be
    // encoded.
    flashed(f.world, f.net, "practice(1, 10, 0.5)");
    ASSERT_TRUE(trained(f.world, f.net));
    BUXTRef<BUXCData> data;  // made on the worker: kept beyond its release pool
    f.world.onWorker(f.net, [&] { data = BUXTRef<BUXCData>::retain(EncodeNetworks(f.net->state())); });
    ASSERT_TRUE(data);
    // Two terms instead of three, so the stored networks do not fit this one's inputs.
    QORCFFBNetwork* narrower = network("{query = p(:a, :b), generalize = [i, o], formatting = [l, n], "
                                       "hidden_layers = 1, neurons_in_hidden_layers = 4}");
    ASSERT_NE(narrower, nullptr);
    // The property is stored before attaching, because the stored networks are read as part of the
    // attach.
    ASSERT_EQ(narrower->properties()->store_forString(DUVCBinary::binaryWithValue(data.get()), str("data")), 0u);
    World other(quiet());
    // Capturing must begin before the attach, which is what leads to the message.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(other.attach(narrower));
    other.settle({narrower});
    BUXFConsoleFlush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "guess - failed to read network(s)\n");
}
