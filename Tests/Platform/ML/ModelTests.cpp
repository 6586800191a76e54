/*
 * Tests Model, loaded from a bundle folder holding model.json, a ModelDescription as JSON, and
 * model.pt, a TorchScript archive that BundleBuilder writes from source, buffers and attributes.
 * Loading checks the bundle and refuses damage with ModelError of kind invalidBundle, naming what
 * is wrong. Prediction checks inputs against the description, runs the configured function,
 * converts outputs to their declared types, can write into caller-given backings, and carries
 * ModelState from call to call, changing it only when the prediction is accepted. Other tests
 * damage archive bytes, plant non-finite numbers, cap memory, and predict from several threads;
 * FunctionModel is a model backed by a plain function.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Platform/ML/Model.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipEntries.hpp"

using namespace platform::ml;
namespace fs = std::filesystem;
using quillet::test::TempDir;

namespace {

// No enumerated shapes and no ranges, so the feature accepts only its one shape; a [1, 5] input
// for a [1, 4] feature is refused because of this.
FeatureDescription feature(std::string name, DataType type, Shape shape) {
    return FeatureDescription{std::move(name), type, std::move(shape), {}, {}};
}

// y = x * scale + 1 using the buffer scale, half = x * 0.5, and n = the size of x's second
// dimension as a one-element long tensor. With x = [1, 1, 2, -2] and scale [1, 2, 3, 4], y = [2,
// 3, 7, -7], half = [0.5, 0.5, 1, -1] and n = [4].
const char* kScaleSource = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    return {"y": x * self.scale + 1.0, "half": x * 0.5, "n": (x[0, :1] * 0.0 + x.size(1)).long()}
)";

// half is declared float16 and n int32 while the program yields float32 and long, so every
// prediction must convert those two outputs.
ModelDescription scaleDescription() {
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {1, 4})};
    description.outputs = {feature("y", DataType::float32, {1, 4}),
                           feature("half", DataType::float16, {1, 4}), feature("n", DataType::int32, {1})};
    description.metadata = {{"author", "tests"}};
    return description;
}

// total comes in as an input named for the state and leaves as an output of the same name; y = 2 *
// (total + x). From zeros with x = [1, 2, 3] twice: total [1, 2, 3] then [2, 4, 6], and y [2, 4,
// 6] then [4, 8, 12].
const char* kAccumulatorSource = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    total = inputs["total"] + inputs["x"]
    return {"y": total * 2.0, "total": total}
)";

// total is declared as a state rather than an input, so a caller supplies it through ModelState
// rather than a FeatureProvider.
ModelDescription accumulatorDescription() {
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {3})};
    description.outputs = {feature("y", DataType::float32, {3})};
    description.states = {feature("total", DataType::float32, {3})};
    return description;
}

// Writes values by flat index into a new array of the given shape and type; elements past
// values.size() stay as the constructor left them, so filled(shape, {}) only fixes shape and type.
MultiArray filled(Shape shape, std::vector<float> values, DataType type = DataType::float32) {
    MultiArray array(std::move(shape), type);
    for (std::size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<int64_t>(i), values[i]);
    return array;
}

MultiArray scaleBuffer() {
    return filled({4}, {1, 2, 3, 4});
}

template <class F>
ModelError expectModelError(F&& action) {
    // Returns the ModelError the action throws; any other exception passes through. If nothing is
    // thrown it records a failure and returns an io error with an empty message, which the
    // callers' kind and text checks do not match.
    try {
        action();
    } catch (const ModelError& error) {
        return error;
    }
    ADD_FAILURE() << "no ModelError";
    return ModelError(ModelError::Kind::io, "");
}

}  // namespace

class TorchModelTest : public testing::Test {
  protected:
    // The folder name is a parameter so one test can write many copies side by side, one per
    // damaged case.
    fs::path writeScale(const std::string& name = "Scale.mlmodelc") {
        const fs::path folder = temp / name;
        // The only buffer, under the name the program reads as self.scale.
        BundleBuilder::write(folder, kScaleSource, scaleDescription(), {{"scale", scaleBuffer()}});
        return folder;
    }
    fs::path writeAccumulator() {
        const fs::path folder = temp / "Accumulator.mlmodelc";
        BundleBuilder::write(folder, kAccumulatorSource, accumulatorDescription());
        return folder;
    }

    TempDir temp;
};

TEST_F(TorchModelTest, LoadsAndReportsItsDescription) {
    ModelConfiguration configuration;
    // A non-default compute unit, so the check below shows the configuration is kept as given.
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    const auto model = Model::load(writeScale(), configuration);
    EXPECT_EQ(model->description(), scaleDescription());
    EXPECT_EQ(model->description().metadata.at("author"), "tests");
    EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(fs::exists(temp / "Scale.mlmodelc" / "model.pt"));
    // Nothing is left behind from staging.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST_F(TorchModelTest, RunsTheConfiguredFunction) {
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {2})};
    description.outputs = {feature("y", DataType::float32, {2})};
    // functionNames declares the program's entry points; the configuration's functionName picks
    // which runs, and forward runs when none is set.
    description.functionNames = {"forward", "negate"};
    BundleBuilder::write(temp / "Two.mlmodelc",
                         "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                         "    return {\"y\": inputs[\"x\"] * 2.0}\n"
                         "def negate(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                         "    return {\"y\": -inputs[\"x\"]}\n",
                         description);
    const FeatureProvider inputs{{"x", filled({2}, {1, 3})}};
    // With no functionName, forward doubles x: [1, 3] gives [2, 6]; negate below gives [-1, -3].
    EXPECT_EQ(Model::load(temp / "Two.mlmodelc")->prediction(inputs).multiArray("y").toFloats(),
              (std::vector<float>{2, 6}));
    ModelConfiguration configuration;
    configuration.functionName = "negate";
    EXPECT_EQ(
        Model::load(temp / "Two.mlmodelc", configuration)->prediction(inputs).multiArray("y").toFloats(),
        (std::vector<float>{-1, -3}));
    configuration.functionName = "encode";
    // encode is neither declared nor in the program, so loading throws rather than returning a
    // model that cannot run.
    EXPECT_THROW(Model::load(temp / "Two.mlmodelc", configuration), ModelError);
}

TEST_F(TorchModelTest, PredictsIntoCallerProvidedBackings) {
    const auto model = Model::load(writeScale());
    const FeatureProvider inputs{{"x", filled({1, 4}, {1, 1, 2, -2})}};
    PredictionOptions options;
    const MultiArray y({1, 4}, DataType::float32);
    const MultiArray half({1, 4}, DataType::float32);  // a backing may ask for another type than declared
    const MultiArray n({1}, DataType::int32);
    // Backings are matched by output name; each array is written in place, and the result for y is
    // the very array passed, as isSameArray checks.
    options.setOutputBackings({{"y", y}, {"half", half}, {"n", n}});

    const FeatureProvider results = model->prediction(inputs, options);
    EXPECT_TRUE(results.multiArray("y").isSameArray(y));
    EXPECT_EQ(y.toFloats(), (std::vector<float>{2, 3, 7, -7}));
    EXPECT_EQ(half.toFloats(), (std::vector<float>{0.5, 0.5, 1, -1}));
    // n holds x's width, 4, written as int32 into its backing.
    EXPECT_EQ(n.data<int32_t>()[0], 4);

    // A second call writes the same arrays again.
    model->prediction(FeatureProvider{{"x", filled({1, 4}, {0, 0, 0, 0})}}, options);
    EXPECT_EQ(y.toFloats(), (std::vector<float>{1, 1, 1, 1}));
}

TEST_F(TorchModelTest, ConvertsOutputsToTheDeclaredTypes) {
    const auto model = Model::load(writeScale());
    const FeatureProvider results = model->prediction(FeatureProvider{{"x", filled({1, 4}, {1, 2, 3, 4})}});
    // Without backings every declared output appears once; featureNames is a std::set, so the
    // names come sorted.
    EXPECT_EQ(results.featureNames(), (std::set<std::string>{"half", "n", "y"}));
    const MultiArray half = results.multiArray("half");
    ASSERT_EQ(half.dataType(), DataType::float16);
    // 0.5 * [1, 2, 3, 4] is exact in float16, so exact equality holds after the conversion.
    EXPECT_EQ(half.toFloats(), (std::vector<float>{0.5, 1, 1.5, 2}));
    EXPECT_EQ(results.multiArray("n").dataType(), DataType::int32);
    // value(0) reads the int32 element back as a double.
    EXPECT_EQ(results.multiArray("n").value(0), 4.0);
}

TEST_F(TorchModelTest, CarriesStateAcrossPredictions) {
    const auto model = Model::load(writeAccumulator());
    // States from one model are independent: second is never passed to a prediction, so its total
    // stays at the zeros it began with.
    ModelState first = model->makeState();
    ModelState second = model->makeState();
    const FeatureProvider inputs{{"x", filled({3}, {1, 2, 3})}};
    model->prediction(inputs, first);
    const FeatureProvider results = model->prediction(inputs, first);
    EXPECT_EQ(results.multiArray("y").toFloats(), (std::vector<float>{4, 8, 12}));
    EXPECT_EQ(first.array("total").toFloats(), (std::vector<float>{2, 4, 6}));
    EXPECT_EQ(second.array("total").toFloats(), (std::vector<float>{0, 0, 0}));

    // Without a state the model lacks the total it declares, so prediction refuses with
    // invalidInput naming 'total'.
    const auto error = expectModelError([&] { model->prediction(inputs); });
    EXPECT_EQ(error.kind(), ModelError::Kind::invalidInput);
    EXPECT_NE(std::string(error.what()).find("'total'"), std::string::npos) << error.what();
}

TEST_F(TorchModelTest, StatesThatHandBackAnotherStatesOldValueSeeItUnchanged) {
    // "prev" takes the old "cur", which the program returns as the very input tensor; "cur" comes first,
    // so writing it must not change what "prev" receives.
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {2})};
    description.outputs = {feature("y", DataType::float32, {2})};
    description.states = {feature("cur", DataType::float32, {2}), feature("prev", DataType::float32, {2})};
    BundleBuilder::write(temp / "History.mlmodelc",
                         "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                         "    now = inputs[\"cur\"] + inputs[\"x\"]\n"
                         "    return {\"y\": now, \"cur\": now, \"prev\": inputs[\"cur\"]}\n",
                         description);
    const auto model = Model::load(temp / "History.mlmodelc");
    ModelState state = model->makeState();
    // First call: cur = [0, 0] + [1, 2] = [1, 2], prev = [0, 0]. Second call: cur = [11, 22], and
    // prev must receive the old cur, [1, 2], not the new one.
    model->prediction(FeatureProvider{{"x", filled({2}, {1, 2})}}, state);
    model->prediction(FeatureProvider{{"x", filled({2}, {10, 20})}}, state);
    EXPECT_EQ(state.array("cur").toFloats(), (std::vector<float>{11, 22}));
    EXPECT_EQ(state.array("prev").toFloats(), (std::vector<float>{1, 2}));
}

TEST_F(TorchModelTest, RejectsInputsThatDoNotMatchNamingTheFeature) {
    const auto model = Model::load(writeScale());
    // Each case is a bad input set and the part of the message that must name feature x and what
    // is wrong with it.
    const struct {
        FeatureProvider inputs;
        const char* mentions;
    } cases[] = {
        {FeatureProvider{{"z", filled({1, 4}, {})}}, "input 'x' is missing"},
        {FeatureProvider{{"x", filled({1, 4}, {}, DataType::float64)}}, "input 'x' has data type float64"},
        {FeatureProvider{{"x", filled({1, 5}, {})}},
         "input 'x' has shape [1, 5] but the model accepts [1, 4]"},
        {FeatureProvider{{"x", FeatureValue::int64(3)}}, "input 'x' is not a multi-array"},
    };
    for (const auto& c : cases) {
        const auto error = expectModelError([&] { model->prediction(c.inputs); });
        // Every kind of mismatch, missing, mistyped, misshaped or not an array at all, is reported
        // as invalidInput.
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidInput);
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
}

TEST_F(TorchModelTest, RejectsMalformedBundles) {
    const struct {
        const char* name;
        // Turns a freshly written good Scale bundle into the broken form the case names.
        std::function<void(const fs::path&)> damage;
        const char* mentions;
    } cases[] = {
        {"absent", [](const fs::path& f) { fs::remove_all(f); }, "does not exist"},
        {"no description", [](const fs::path& f) { fs::remove(f / "model.json"); }, "has no model.json"},
        {"bad description",
         [](const fs::path& f) { quillet::test::writeFile(f / "model.json", "{\"inputs\": 3}"); },
         "\"inputs\" must be a list"},
        {"no program", [](const fs::path& f) { fs::remove(f / "model.pt"); }, "has no model.pt"},
        {"bad program",
         [](const fs::path& f) { quillet::test::writeFile(f / "model.pt", "not a zip archive"); },
         "model.pt is damaged: no end of central directory record"},
        {"missing function",
         [](const fs::path& f) {
             // Declares a function the program lacks, so description and program disagree.
             auto description = scaleDescription();
             description.functionNames = {"forward", "encode"};
             quillet::test::writeFile(f / "model.json", description.toJson());
         },
         "no function 'encode'"},
        {"wrong signature",
         [](const fs::path& f) {
             // forward takes and returns a Tensor; writing succeeds, and loading refuses the
             // signature.
             BundleBuilder::write(f, "def forward(self, x: Tensor) -> Tensor:\n    return x\n",
                                  scaleDescription());
         },
         "must take and return Dict[str, Tensor]"},
    };
    for (const auto& c : cases) {
        // A folder of its own per case, so every case starts from a good bundle and each failure
        // comes from its own damage.
        const fs::path folder = writeScale(std::string(c.name) + ".mlmodelc");
        c.damage(folder);
        const auto error = expectModelError([&] { Model::load(folder); });
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle) << c.name;
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos)
            << c.name << ": " << error.what();
    }
    // Source that does not parse fails in BundleBuilder::write itself, as invalidBundle, and
    // leaves no folder behind.
    const auto error = expectModelError([&] {
        BundleBuilder::write(temp / "Broken.mlmodelc", "def forward(self, inputs):\n  return (",
                             scaleDescription());
    });
    EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle);
    EXPECT_FALSE(fs::exists(temp / "Broken.mlmodelc"));
}

// Damaged weights make a model that runs and answers noise or nothing; a buffer may hold infinities
// (masks and bounds do) but never NaN, and a normalisation's statistics are what training can make.
TEST_F(TorchModelTest, ABufferThatHoldsNaNOrAnInfiniteStatisticIsADamagedBundle) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::string buffer;
        MultiArray values;
        const char* refusal;  // nothing: loads
    } cases[] = {
        {"NaN", "scale", filled({4}, {1, 2, nan, 4}), "buffer 'scale' holds NaN"},
        {"NaN in half precision", "scale", filled({4}, {nan, 2, 3, 4}, DataType::float16),
         "buffer 'scale' holds NaN"},
        {"NaN in double precision", "scale", filled({4}, {1, 2, 3, nan}, DataType::float64),
         "buffer 'scale' holds NaN"},
        {"infinities", "scale", filled({4}, {1, -inf, inf, 4}), nullptr},
        {"an infinity in half precision", "scale", filled({4}, {1, 2, 3, -inf}, DataType::float16), nullptr},
        {"an infinite running variance", "norm_running_var", filled({4}, {1, inf, 1, 1}),
         "statistic 'norm_running_var' holds a value that is not a finite number"},
        {"a running mean of minus infinity", "norm_running_mean",
         filled({4}, {0, 0, -inf, 0}, DataType::float16), "statistic 'norm_running_mean'"},
        {"finite statistics", "norm_running_var", filled({4}, {1, 2, 3, 4}), nullptr},
        // Finite, but no trained model holds them.
        {"a negative running variance", "norm_running_var", filled({4}, {1, 2, -0.5, 4}),
         "statistic 'norm_running_var' holds a negative variance"},
        {"NaN in a running variance of half precision", "norm_running_var",
         filled({4}, {1, nan, 1, 1}, DataType::float16),
         "statistic 'norm_running_var' holds a value that is not a finite number"},
        {"a negative running variance in double precision", "norm_running_var",
         filled({4}, {1, -1, 1, 1}, DataType::float64),
         "statistic 'norm_running_var' holds a negative variance"},
        {"a running variance of zero throughout", "norm_running_var", filled({4}, {0, -0.0f, 0, 0}),
         "statistic 'norm_running_var' holds a variance of zero throughout"},
        {"a running mean of 3e38", "norm_running_mean", filled({4}, {0, 3e38f, 0, 0}),
         "statistic 'norm_running_mean' holds a value of 2^64 or more"},
        // What trained models do hold: a dead channel's zero variance, a large but possible mean, and
        // buffers far beyond 2^64, as masks are.
        {"a running variance with zeros among others", "norm_running_var", filled({4}, {0, 2, 0, 1e-30f}),
         nullptr},
        {"a running mean of 1e9", "norm_running_mean", filled({4}, {0, -1e9f, 1e9f, 0}), nullptr},
        {"a buffer of -3e38", "scale", filled({4}, {-3e38f, 2, 3, 4}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp / (std::string(c.name) + ".mlmodelc");
        std::map<std::string, MultiArray> buffers{{c.buffer, c.values}};
        // kScaleSource always needs scale; for cases about a norm_ statistic the good scale is
        // added alongside, so only the case's own buffer is at fault.
        if (c.buffer != "scale") buffers.emplace("scale", scaleBuffer());
        BundleBuilder::write(folder, kScaleSource, scaleDescription(), buffers);
        // A null refusal means the bundle must load.
        if (!c.refusal) {
            EXPECT_NO_THROW(Model::load(folder));
            continue;
        }
        const auto error = expectModelError([&] { Model::load(folder); });
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle);
        // The reason must follow 'model.pt is damaged: ' directly, so the message reads as one
        // statement about the archive.
        EXPECT_NE(std::string(error.what()).find(std::string("model.pt is damaged: ") + c.refusal),
                  std::string::npos)
            << error.what();
    }
}

// A tensor kept as a plain attribute (neither parameter nor buffer), alone, in a container or in a
// submodule, is held to what a buffer is; a float outside a tensor is finite (the archive check refuses
// it before LibTorch reads it).
TEST_F(TorchModelTest, NonNumbersHeldAsAttributesAreADamagedBundle) {
    const struct {
        const char* name;
        const char* attribute;
        const char* value;    // TorchScript
        const char* refusal;  // nothing: loads
    } cases[] = {
        {"a tensor", "gain", "torch.tensor([1.0, nan])", "attribute 'gain' holds NaN"},
        {"a tensor of half precision", "gain", "torch.tensor([nan, 1.0]).half()",
         "attribute 'gain' holds NaN"},
        {"a complex tensor", "phase", "torch.complex(torch.tensor([1.0]), torch.tensor([nan]))",
         "attribute 'phase' holds NaN"},
        {"a tensor with infinities, as a mask holds them", "gain", "torch.tensor([-inf, 0.0, inf])", nullptr},
        {"a statistic kept as an attribute", "norm_running_var", "torch.tensor([1.0, inf])",
         "statistic 'norm_running_var' holds a value that is not a finite number"},
        {"a list of tensors", "masks", "[torch.zeros(2), torch.full([2], nan)]",
         "attribute 'masks[1]' holds NaN"},
        {"a dict of tensors", "table", "{'a': torch.zeros(2), 'b': torch.tensor([nan])}",
         "attribute 'table[b]' holds NaN"},
        {"a tuple", "pair", "(3, torch.tensor([nan]).double())", "attribute 'pair[1]' holds NaN"},
        {"lists in a list", "deep", "[[torch.zeros(1)], [torch.ones(1), torch.tensor([nan])]]",
         "attribute 'deep[1][1]' holds NaN"},
        {"a submodule's tensor", "inner.gain", "torch.tensor([nan])", "attribute 'inner.gain' holds NaN"},
        {"a submodule's statistic", "inner.norm.running_mean", "torch.tensor([-inf])",
         "statistic 'inner.norm.running_mean'"},
        {"a float", "bonus", "nan", "holds a number that is not finite (NaN)"},
        {"a float in a list", "unigram", "[0.5, -inf]", "holds a number that is not finite (-inf)"},
        {"a float in a dict", "bigram", "{3: inf}", "holds a number that is not finite (inf)"},
        {"finite floats and tensors in containers", "words", "({'a': [0.5, -2.0]}, [torch.ones(2)])",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp / (std::string(c.name) + ".mlmodelc");
        // The last argument maps each attribute's name to a TorchScript expression for its value.
        // The refusals name container elements as [1] or [b] and submodule members with dots, so
        // the message leads to the exact value.
        BundleBuilder::write(folder, kScaleSource, scaleDescription(), {{"scale", scaleBuffer()}},
                             {{c.attribute, c.value}});
        if (!c.refusal) {
            EXPECT_NO_THROW(Model::load(folder));
            continue;
        }
        const auto error = expectModelError([&] { Model::load(folder); });
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle);
        // The prefix and the reason are checked separately, so here they need not be adjacent.
        EXPECT_NE(std::string(error.what()).find(std::string("model.pt is damaged: ")), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
}

// A non-finite number in code: NaN is never meant; an infinity is where it fills, masks, bounds, compares
// or stands for an impossible score (attention masks fill with -inf), but not where arithmetic spreads it
// over every value. The code is written with 0.25 in its place, and the saved code file then given the
// number in each way it can be spelled there.
TEST_F(TorchModelTest, CodeThatComputesWithNonNumbersIsADamagedBundle) {
    const struct {
        const char* body;     // of a method forward calls, given x; returns y
        const char* number;   // spelled in the code file in place of 0.25
        const char* refusal;  // nothing: loads
    } cases[] = {
        {"return x * 0.25", "inf", "'__torch__.Model.compute' computes with inf in aten::mul"},
        {"return x * 0.25", "1e999", "computes with inf in aten::mul"},
        {"return x * 0.25", "float(\"inf\")", "computes with inf in aten::mul"},
        {"return x * 0.25", "float('-Infinity')", "computes with -inf in aten::mul"},
        {"return x * 0.25", "-1.7976931348623157e309", "computes with -inf in aten::mul"},
        {"return x * 0.25", "nan", "a constant of '__torch__.Model.compute' is NaN"},
        {"return x * 0.25", "float('NaN')", "is NaN"},
        {"return x * 0.25", "-nan", "is NaN"},
        {"return x + 0.25", "-inf", "computes with -inf in aten::add"},
        {"return x * torch.tensor(0.25)", "inf", "computes with inf in aten::mul"},
        {"if bool(x.sum() > 0.0):\n        x = x / 0.25\n    return x", "inf",
         "computes with inf in aten::div"},
        {"return torch.layer_norm(x, [4], None, None, 0.25)", "inf", "computes with inf in aten::layer_norm"},
        {"return torch.clamp(x, 0.25)", "inf", "computes with inf in aten::clamp"},
        {"return torch.clamp(x, None, 0.25)", "-inf", "computes with -inf in aten::clamp"},
        {"return torch.full([1, 4], 0.25)", "nan", "is NaN"},
        {"return self.scaled(x, 0.25)\n\ndef scaled(self, x: Tensor, factor: float) -> Tensor:\n    return x "
         "* factor",
         "inf", "'__torch__.Model.compute' computes with inf in aten::mul"},
        {"return x\n\ndef unused(self, x: Tensor) -> Tensor:\n    return x * 0.25", "nan",
         "a constant of '__torch__.Model.unused' is NaN"},
        {"return torch.masked_fill(x, x > 2.0, 0.25)", "-inf", nullptr},
        {"return torch.masked_fill(x, x > 2.0, 0.25)", "float(\"-inf\")", nullptr},
        {"return torch.masked_fill(x, x > 2.0, 0.25)", "-1e999", nullptr},
        {"return self.masked(x, 0.25)\n\ndef masked(self, x: Tensor, fill: float) -> Tensor:\n"
         "    return x.masked_fill(x > 2.0, fill)",
         "-inf", nullptr},
        {"m = torch.zeros_like(x)\n    m.masked_fill_(x > 2.0, 0.25)\n    return x + m", "-inf", nullptr},
        {"return torch.clamp(x, -0.25, 0.25)", "inf", nullptr},
        {"return torch.where(x < 0.25, x, x * 0.0)", "inf", nullptr},
        {"return torch.where(x > 2.0, x, torch.full_like(x, 0.25))", "inf", nullptr},
        {"return torch.where(x > 2.0, x, torch.tensor(0.25))", "-inf", nullptr},
        {"best = 0.25\n    for i in range(4):\n        best = max(best, float(x[0, i]))\n    return x * 0.0 "
         "+ best",
         "-inf", nullptr},
        {"scores = [0.25]\n    scores.append(float(x[0, 0]))\n    return x * 0.0 + max(scores)", "-inf",
         nullptr},
    };
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {1, 4})};
    description.outputs = {feature("y", DataType::float32, {1, 4})};
    // A bundle of `body`, with its archive's entries then changed; what loading it says, if anything.
    std::size_t written = 0;
    // Builds forward calling compute(x) with body as compute's code, applies change to the
    // archive's entries and loads the rewritten bundle; the error kind is checked here, so callers
    // look only at the text. written numbers the folders, so every call writes a new bundle.
    const auto load =
        [&](const std::string& body,
            const std::function<void(std::vector<quillet::test::ZipEntry>&)>& change) -> std::string {
        const fs::path folder = temp / ("Code" + std::to_string(written++) + ".mlmodelc");
        BundleBuilder::write(folder,
                             "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                             "    return {\"y\": self.compute(inputs[\"x\"])}\n\n"
                             "def compute(self, x: Tensor) -> Tensor:\n    " +
                                 body + "\n",
                             description);
        auto entries = quillet::test::zipEntries(quillet::test::readFile(folder / "model.pt"));
        // Source ranges in the debug records would no longer match the code.
        std::erase_if(entries, [](const auto& entry) { return entry.name.ends_with(".debug_pkl"); });
        change(entries);
        quillet::test::writeFile(folder / "model.pt", quillet::test::zipArchive(entries));
        try {
            Model::load(folder);
            return {};
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle);
            return error.what();
        }
    };
    // Replaces only the first 0.25 in each entry ending code/__torch__.py. An ASSERT_NE failure
    // returns from this change alone, and the load then goes on with the unchanged code.
    const auto spell = [](const std::string& number) {
        return [number](std::vector<quillet::test::ZipEntry>& entries) {
            for (auto& entry : entries) {
                if (!entry.name.ends_with("code/__torch__.py")) continue;
                const auto at = entry.data.find("0.25");
                ASSERT_NE(at, std::string::npos) << entry.data;
                entry.data.replace(at, 4, number);
            }
        };
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body) + " with " + c.number);
        const std::string refusal = load(c.body, spell(c.number));
        if (!c.refusal) {
            // An empty string means the bundle loaded.
            EXPECT_EQ(refusal, "");
            continue;
        }
        EXPECT_NE(refusal.find("model.pt is damaged: "), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }

    // A tensor of the code's constant table (a traced program keeps its masks there) is held as a buffer is.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A -inf in a constant tensor loads, as a mask may hold one; a NaN there is refused, as it is
    // in a buffer.
    for (const float value : {-inf, nan}) {
        SCOPED_TRACE(value);
        const std::string refusal =
            load("return x + 0.25", [&](std::vector<quillet::test::ZipEntry>& entries) {
                // The code's 0.25 becomes CONSTANTS.c0, so compute reads its addend from the
                // constant table written below.
                spell("CONSTANTS.c0")(entries);
                for (auto& entry : entries) {
                    if (entry.name != "model/constants.pkl") continue;
                    // (tensor of 4 floats over storage "0",) as LibTorch saves it.
                    using namespace std::string_literals;
                    entry.data =
                        "\x80\x02"
                        "ctorch._utils\n_rebuild_tensor_v2\n((X\x07\x00\x00\x00storage"
                        "ctorch\nFloatStorage\nX\x01\x00\x00\x00"
                        "0X\x03\x00\x00\x00"
                        "cpuK\x04tQ"
                        "K\x00(K\x04t(K\x01t\x89"
                        "ccollections\nOrderedDict\n)RtR\x85."s;
                }
                // Four floats in native byte order, zero except the second, which holds value.
                std::string floats(16, '\0');
                std::memcpy(floats.data() + 4, &value, 4);
                entries.push_back({"model/constants/0", floats});
            });
        if (std::isinf(value)) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find("model.pt is damaged: a constant of '__torch__.Model.compute' holds NaN"),
                      std::string::npos)
                << refusal;
        }
    }
}

TEST_F(TorchModelTest, RejectsOutputsThatDoNotFitAndKeepsTheStateAsItWas) {
    const auto model = Model::load(writeAccumulator());
    ModelState state = model->makeState();
    PredictionOptions options;
    // A [4] backing for y, which has shape [3]. The prediction is refused as invalidOutput, and
    // total must still be [0, 0, 0], so a refused prediction leaves no partial state behind.
    options.setOutputBackings({{"y", MultiArray({4}, DataType::float32)}});
    const auto error = expectModelError([&] {
        model->prediction(FeatureProvider{{"x", filled({3}, {1, 2, 3})}}, state, options);
    });
    EXPECT_EQ(error.kind(), ModelError::Kind::invalidOutput);
    EXPECT_NE(std::string(error.what()).find("output 'y' has shape [3] but its backing has shape [4]"),
              std::string::npos)
        << error.what();
    EXPECT_EQ(state.array("total").toFloats(), (std::vector<float>{0, 0, 0}));

    auto description = scaleDescription();
    // z is declared, but kScaleSource never returns it; the error must name the output as missing.
    description.outputs.push_back(feature("z", DataType::float32, {1}));
    BundleBuilder::write(temp / "Z.mlmodelc", kScaleSource, description, {{"scale", scaleBuffer()}});
    const auto missing = expectModelError([&] {
        Model::load(temp / "Z.mlmodelc")->prediction(FeatureProvider{{"x", filled({1, 4}, {})}});
    });
    EXPECT_NE(std::string(missing.what()).find("did not produce output 'z'"), std::string::npos)
        << missing.what();
}

TEST_F(TorchModelTest, PredictsFromSeveralThreadsAtOnce) {
    // Predictions are const calls, so the one model is shared by all four threads.
    const std::shared_ptr<const Model> model = Model::load(writeScale());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            PredictionOptions options;
            const MultiArray y({1, 4}, DataType::float32);
            options.setOutputBackings({{"y", y}});
            // Each thread has its own backing and its own values t * 100 + i, so any crossing of
            // results between threads shows as a wrong y.
            for (int i = 0; i < 50; ++i) {
                const float v = static_cast<float>(t * 100 + i);
                model->prediction(FeatureProvider{{"x", filled({1, 4}, {v, v, v, v})}}, options);
                // For v = 101, y must be [102, 203, 304, 405], since scale is [1, 2, 3, 4].
                if (y.toFloats() != std::vector<float>{v + 1, 2 * v + 1, 3 * v + 1, 4 * v + 1}) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Callers are the parallelism: each prediction runs on its caller's thread, so no pool of the runtime's
// (OpenBLAS's, LibTorch's) keeps threads spinning on processors after the callers have gone quiet.
TEST_F(TorchModelTest, NoThreadSpinsOnceThePredictionsAreDone) {
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {256, 256})};
    description.outputs = {feature("y", DataType::float32, {256, 256})};
    // Two 256 by 256 matrix products per prediction, twenty predictions on each of four callers.
    BundleBuilder::write(temp / "Product.mlmodelc",
                         "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                         "    x = inputs[\"x\"]\n"
                         "    return {\"y\": torch.matmul(torch.matmul(x, x), x)}\n",
                         description);
    const std::shared_ptr<const Model> model = Model::load(temp / "Product.mlmodelc");
    const MultiArray x({256, 256}, DataType::float32);
    // Values (i % 7) * 0.01 stay small, so the product x * x * x stays finite.
    for (int64_t i = 0; i < x.count(); ++i) x.setValue(i, static_cast<double>(i % 7) * 0.01);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) model->prediction(FeatureProvider{{"x", x}});
        });
    }
    for (auto& caller : callers) caller.join();

    const double before = quillet::test::processorSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Under 0.05 processor seconds during a 300 ms sleep; one thread left spinning would use about
    // 0.3.
    EXPECT_LT(quillet::test::processorSeconds() - before, 0.05);
}

TEST_F(TorchModelTest, CompilingCopiesAValidPackageIntoPlace) {
    const fs::path package = writeScale("Scale.mlpackage");
    const fs::path destination = temp / "compiled" / "Scale.mlmodelc";
    // compileModel returns where it put the compiled bundle, here the destination asked for, whose
    // parent folder did not exist yet.
    EXPECT_EQ(Model::compileModel(package, destination), destination);
    EXPECT_EQ(Model::load(destination)->description(), scaleDescription());

    // An empty object has no inputs, so the package is now invalid; compiling it again must fail,
    // and the copy compiled earlier must still load.
    quillet::test::writeFile(package / "model.json", "{}");
    EXPECT_THROW(Model::compileModel(package, destination), ModelError);
    EXPECT_NO_THROW(Model::load(destination));
}

TEST(FunctionModel, ChecksInputsAndFillsBackings) {
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {2})};
    description.outputs = {feature("y", DataType::float16, {2})};
    // The function gets the inputs and a state pointer, unused here, and returns y as float32
    // although y is declared float16.
    const auto model = FunctionModel::make(description, [](const FeatureProvider& inputs, ModelState*) {
        const MultiArray x = inputs.multiArray("x");
        return FeatureProvider{{"y", filled({2}, {static_cast<float>(x.value(0)) * 2, 0.25f})}};
    });
    const FeatureProvider inputs{{"x", filled({2}, {3, 0})}};
    // Without a backing, the function's float32 result comes back in the declared float16.
    EXPECT_EQ(model->prediction(inputs).multiArray("y").dataType(), DataType::float16);

    PredictionOptions options;
    const MultiArray y({2}, DataType::float32);
    options.setOutputBackings({{"y", y}});
    EXPECT_TRUE(model->prediction(inputs, options).multiArray("y").isSameArray(y));
    // With x = [3, 0], y = [3 * 2, 0.25] = [6, 0.25], written into the float32 backing in that
    // type.
    EXPECT_EQ(y.toFloats(), (std::vector<float>{6, 0.25}));
    // A [3] input for the declared [2] is refused, as the input checks of a loaded model refuse
    // it.
    EXPECT_THROW(model->prediction(FeatureProvider{{"x", filled({3}, {})}}), ModelError);
}

// Byte offsets inside a program archive, found by the records' signatures.
struct ArchiveLayout {
    std::size_t firstData;     // the first entry's data
    std::size_t centralEntry;  // the first central directory record
    std::size_t endRecord;     // the end of central directory record
};

// Reads ZIP records: a local header is 30 bytes, with the file name length at offset 26 and the
// extra field length at 28, so the first entry's data begins after both; this needs the archive to
// start with a local header.
ArchiveLayout layoutOf(const std::string& bytes) {
    const auto u16 = [&](std::size_t at) {
        // Little-endian 16-bit value at a byte offset.
        return std::size_t(uint8_t(bytes[at])) | std::size_t(uint8_t(bytes[at + 1])) << 8;
    };
    ArchiveLayout layout{};
    layout.firstData = 30 + u16(26) + u16(28);
    layout.centralEntry = bytes.find(std::string("PK\x01\x02", 4));
    // rfind, as the end record comes last in the archive; the first central record is the earliest
    // match.
    layout.endRecord = bytes.rfind(std::string("PK\x05\x06", 4));
    return layout;
}

TEST_F(TorchModelTest, RefusesDamagedProgramArchivesBeforeLoadingThem) {
    // Offsets are fields of the ZIP records: centralEntry + 16 is the stored CRC-32, centralEntry
    // + 47 a byte of the file name, which starts at 46, endRecord + 10 the total entry count, and
    // endRecord + 16 the central directory's offset.
    const struct {
        const char* name;
        std::function<void(std::string&, const ArchiveLayout&)> damage;
        const char* mentions;
    } cases[] = {
        {"a flipped byte in an entry",
         [](std::string& b, const ArchiveLayout& l) { b[l.firstData + 1] ^= 0x20; }, "CRC-32"},
        {"a flipped byte in a recorded checksum",
         [](std::string& b, const ArchiveLayout& l) { b[l.centralEntry + 16] ^= 0x01; }, "CRC-32"},
        {"an entry renamed in the directory only",
         [](std::string& b, const ArchiveLayout& l) { b[l.centralEntry + 47] ^= 0x01; }, "local header"},
        {"a directory that starts elsewhere",
         [](std::string& b, const ArchiveLayout& l) { b[l.endRecord + 16] ^= 0x04; }, "central directory"},
        {"a wrong entry count", [](std::string& b, const ArchiveLayout& l) { b[l.endRecord + 10] ^= 0x01; },
         "central directory"},
        {"cut short", [](std::string& b, const ArchiveLayout&) { b.resize(b.size() - 7); },
         "end of central directory"},
        {"junk after the end", [](std::string& b, const ArchiveLayout&) { b += "trailing"; },
         "end of central directory"},
    };
    // The good archive is read once; every case damages a copy of its own.
    const std::string good = quillet::test::readFile(writeScale() / "model.pt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = writeScale(std::string(c.name) + ".mlmodelc");
        std::string bytes = good;
        // The layout is taken from the undamaged copy, so every offset points into intact records.
        c.damage(bytes, layoutOf(bytes));
        quillet::test::writeFile(folder / "model.pt", bytes);
        const auto error = expectModelError([&] { Model::load(folder); });
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle);
        EXPECT_NE(std::string(error.what()).find("model.pt"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
}

// With every checksum right, LibTorch itself reads the damage: a length that runs past the pickle made
// it allocate that length (a gigabyte here) before it failed, and an element count past its record made
// a tensor that reads past its memory. Both are refused before LibTorch sees the archive.
TEST_F(TorchModelTest, APickleThatClaimsMoreThanItHoldsIsRefusedBeforeLoading) {
    const std::string good = quillet::test::readFile(writeScale() / "model.pt");
    // Each case rewrites the first match of from with to in data.pkl: a string's length raised to
    // a gigabyte, or a storage's element count raised from 4 to 255.
    const struct {
        const char* name;
        std::string from;
        std::string to;
        const char* mentions;
    } cases[] = {
        {"a name's length of a gigabyte", std::string("X\x05\x00\x00\x00scale", 10),
         std::string("X\x00\x00\x00\x40scale", 10), "gives a length of 1073741824 bytes"},
        {"255 elements in a storage of 4", std::string("K\x04t", 3), std::string("K\xfft", 3),
         "255 elements of 4 bytes, but its record holds 16 bytes"},
    };
    // ru_maxrss is in kilobytes on Linux, so the bound is a 256 MB rise in peak resident memory,
    // far below the gigabyte the first case claims.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = writeScale(std::string(c.name) + ".mlmodelc");
        quillet::test::writeFile(folder / "model.pt",
                                 quillet::test::withStoredEntriesChanged(
                                     good, [](std::string_view name) { return name.ends_with("/data.pkl"); },
                                     [&](std::string& pickle) {
                                         const auto at = pickle.find(c.from);
                                         // A failure returns from the change alone, leaving the
                                         // pickle as it was.
                                         ASSERT_NE(at, std::string::npos);
                                         pickle.replace(at, c.from.size(), c.to);
                                     }));
        const auto error = expectModelError([&] { Model::load(folder); });
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle);
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes more at the peak";
}

TEST_F(TorchModelTest, RunningOutOfMemoryWhileLoadingIsNotADamagedBundle) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer ends the process on a failed allocation instead of failing it";
#endif
    // w holds 32 << 20 float32 values, 128 MB, more than the limit below leaves room for.
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {1})};
    description.outputs = {feature("y", DataType::float32, {1})};
    BundleBuilder::write(temp / "Large.mlmodelc",
                         "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                         "    return {\"y\": inputs[\"x\"] * self.w[0]}\n",
                         description, {{"w", MultiArray({int64_t{32} << 20}, DataType::float32)}});
    Model::load(writeScale());  // LibTorch is in, so that the limit below leaves room for what it needs
    long pages = 0;
    // The first field of /proc/self/statm is the program's total size in pages, so pages times the
    // page size is the address space in use now.
    std::ifstream("/proc/self/statm") >> pages;
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
    // Room for everything but the 128 MB of weights.
    const rlimit limited{static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + (80 << 20)), previous.rlim_max};
    // Only the soft limit is lowered; the hard limit is kept, so setting previous back afterwards
    // is allowed.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    const auto error = expectModelError([&] { Model::load(temp / "Large.mlmodelc"); });
    // Restored before the checks, so a failing expectation does not leave the process limited.
    setrlimit(RLIMIT_AS, &previous);
    EXPECT_EQ(error.kind(), ModelError::Kind::outOfMemory) << error.what();
}

TEST_F(TorchModelTest, RandomlyDamagedProgramsLoadOrAreRefusedButNeverCrash) {
    // Freed memory filled with a pattern, as MALLOC_PERTURB_ would: a read after free then goes astray.
    mallopt(M_PERTURB, 0xA5);
    const std::string good = quillet::test::readFile(writeScale() / "model.pt");
    // A fixed seed makes the same 300 damaged archives on every run.
    std::mt19937 random(12);
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        // Six bytes per round, each XORed with 1 to 255, so each flip changes its byte.
        for (int flip = 0; flip < 6; ++flip) {
            bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random)] ^=
                static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
        }
        const fs::path folder = temp / ("Damaged" + std::to_string(round) + ".mlmodelc");
        // The bundle is written good and then only model.pt is replaced, so model.json stays valid
        // and the archive alone is at fault.
        BundleBuilder::write(folder, kScaleSource, scaleDescription(), {{"scale", scaleBuffer()}});
        quillet::test::writeFile(folder / "model.pt", bytes);
        try {
            const auto results =
                Model::load(folder)->prediction(FeatureProvider{{"x", filled({1, 4}, {1, 1, 1, 1})}});
            // A program that still loads must give the undamaged answer: [1, 1, 1, 1] * [1, 2, 3,
            // 4] + 1 = [2, 3, 4, 5].
            EXPECT_EQ(results.multiArray("y").toFloats(), (std::vector<float>{2, 3, 4, 5}))
                << "round " << round;
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle)
                << "round " << round << ": " << error.what();
            ++refused;
        }
        // Each round's folder is removed, so the 300 bundles do not pile up in the temporary
        // folder.
        fs::remove_all(folder);
    }
    // Perturbing is turned off again for the tests that follow.
    mallopt(M_PERTURB, 0);
    // More than 250 of the 300 rounds must be refused at load.
    EXPECT_GT(refused, 250);
}

TEST_F(TorchModelTest, ProgramsThatWriteToTheirInputsLeaveTheCallersArraysAlone) {
    ModelDescription description;
    description.inputs = {feature("x", DataType::float32, {3})};
    description.outputs = {feature("y", DataType::float32, {3})};
    const char* const header = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n";
    const struct {
        const char* name;
        const char* body;
        std::vector<float> y;
    } cases[] = {
        {"in place", "    x = inputs[\"x\"]\n    x.mul_(2.0)\n    return {\"y\": x}\n", {2, 4, 6}},
        {"by index", "    x = inputs[\"x\"]\n    x[0] = 7.0\n    return {\"y\": x + 0.0}\n", {7, 2, 3}},
        {"through a view",
         "    v = inputs[\"x\"].view([3, 1])\n    v.add_(1.0)\n    return {\"y\": inputs[\"x\"] * 1.0}\n",
         {2, 3, 4}},
        {"as an out argument",
         "    x = inputs[\"x\"]\n    torch.add(x, 1.0, out=x)\n    return {\"y\": x}\n",
         {2, 3, 4}},
        {"in every value",
         "    for v in inputs.values():\n        v.fill_(5.0)\n    return {\"y\": inputs[\"x\"] + 0.0}\n",
         {5, 5, 5}},
        {"through .data",
         "    x = inputs[\"x\"]\n    x.data.mul_(2.0)\n    return {\"y\": x + 0.0}\n",
         {2, 4, 6}},
        {"from another container",
         "    l = [inputs[\"x\"]]\n    l[0].mul_(2.0)\n    return {\"y\": inputs[\"x\"] + 0.0}\n",
         {2, 4, 6}},
        {"in a helper",
         "    return {\"y\": self.zeroed(inputs[\"x\"])}\n"
         "def zeroed(self, t: Tensor) -> Tensor:\n    t.zero_()\n    return t\n",
         {0, 0, 0}},
        // Operators whose schemas do not say that their result is, or shares memory with, their input.
        {"after a dropout that is not training",
         "    h = torch.dropout(inputs[\"x\"], 0.5, False)\n    h.add_(1.0)\n    return {\"y\": h + 0.0}\n",
         {2, 3, 4}},
        {"after type_as",
         "    h = inputs[\"x\"].type_as(inputs[\"x\"])\n    h.mul_(2.0)\n    return {\"y\": h + 0.0}\n",
         {2, 4, 6}},
        {"through a tensor set_ to share its storage",
         "    h = torch.empty([0])\n    h.set_(inputs[\"x\"])\n    h.mul_(2.0)\n    return {\"y\": h + "
         "0.0}\n",
         {2, 4, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp / (std::string(c.name) + ".mlmodelc");
        BundleBuilder::write(folder, std::string(header) + c.body, description);
        const auto model = Model::load(folder);
        // x is made once and passed in each round; the program may write into what it receives,
        // but x must not change.
        const MultiArray x = filled({3}, {1, 2, 3});
        // The second round would show it if the first had written into x: the in-place case would
        // then give [4, 8, 12] instead of [2, 4, 6].
        for (int round = 0; round < 2; ++round) {
            const FeatureProvider results = model->prediction(FeatureProvider{{"x", x}});
            EXPECT_EQ(results.multiArray("y").toFloats(), c.y);
            EXPECT_EQ(x.toFloats(), (std::vector<float>{1, 2, 3}));
        }
    }
}

namespace {

// A rejected prediction (a misfit output backing) leaves the state as it was; accepted ones update it.
void expectStateChangesOnlyWhenAccepted(const Model& model) {
    // The [4] backing for y makes the first prediction invalidOutput and total must still be [0,
    // 0, 0]; two accepted predictions then give total [2, 4, 6] and y [4, 8, 12].
    ModelState state = model.makeState();
    const MultiArray x = filled({3}, {1, 2, 3});
    PredictionOptions misfit;
    misfit.setOutputBackings({{"y", MultiArray({4}, DataType::float32)}});
    EXPECT_EQ(expectModelError([&] {
                  model.prediction(FeatureProvider{{"x", x}}, state, misfit);
              }).kind(),
              ModelError::Kind::invalidOutput);
    EXPECT_EQ(state.array("total").toFloats(), (std::vector<float>{0, 0, 0}));

    model.prediction(FeatureProvider{{"x", x}}, state);
    const FeatureProvider results = model.prediction(FeatureProvider{{"x", x}}, state);
    EXPECT_EQ(results.multiArray("y").toFloats(), (std::vector<float>{4, 8, 12}));
    EXPECT_EQ(state.array("total").toFloats(), (std::vector<float>{2, 4, 6}));
}

}  // namespace

TEST_F(TorchModelTest, StateWrittenInPlaceChangesOnlyWhenThePredictionIsAccepted) {
    // The state tensor is reached directly, and through a dropout that is not training, whose
    // schema does not say it returns its input; both programs then add to it in place.
    for (const char* const reach : {"inputs[\"total\"]", "torch.dropout(inputs[\"total\"], 0.5, False)"}) {
        SCOPED_TRACE(reach);
        BundleBuilder::write(
            temp / "InPlace.mlmodelc",
            std::string("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                        "    total = ") +
                reach +
                "\n"
                "    total.add_(inputs[\"x\"])\n"
                "    return {\"y\": total * 2.0, \"total\": total}\n",
            accumulatorDescription());
        // The same bundle path is rewritten for each reach, and each version is loaded afresh.
        expectStateChangesOnlyWhenAccepted(*Model::load(temp / "InPlace.mlmodelc"));
    }
}
