/*
 * Tests Session against the real runtime with a small generated model that adds 1 to 512 to its
 * input. The suite writes the model and loads the runtime once, and the tests share both through
 * dir_ and api_. Add wraps two vectors as tensors and runs a session on them, so a test can check
 * the sums or the error that comes back. The cases cover weights kept beside the model, files that
 * do not open, and runs refused by the runtime or by Session itself.
 */
#include "internal/vision/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/base/subprocess.h"
#include "internal/base/test_dir.h"

namespace vellora::vision::ort {
namespace {

using ::testing::HasSubstr;

// Writes DIR/add.onnx, whose output "sum" is its input "x" (float [1, 512])
// plus 1, 2, 3, …, with those weights in DIR/add.onnx.data.
constexpr char kWriteModel[] = R"(
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
weights = numpy_helper.from_array(np.arange(1, 513, dtype=np.float32).reshape(1, 512), "w")
graph = helper.make_graph(
    [helper.make_node("Add", ["x", "w"], ["sum"])], "add",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 512])],
    [helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 512])], [weights])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.save_model(model, sys.argv[1] + "/add.onnx", save_as_external_data=True,
                all_tensors_to_one_file=True, location="add.onnx.data", size_threshold=1024)
)";

class SessionTest : public ::testing::Test {
 protected:
  // Needs /usr/bin/python3 with numpy and onnx. A failed ASSERT here returns at once and leaves
  // api_ null.
  static void SetUpTestSuite() {
    dir_ = new TestDir;
    auto written = RunProgram(
        Context(), {.program = "/usr/bin/python3", .args = {"-c", kWriteModel, dir_->path()}});
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_TRUE(written->Check()) << "could not write the test model";
    auto api = Initialize(VELLORA_TEST_RUNTIME);
    ASSERT_TRUE(api) << api.error().message();
    api_ = *api;
  }
  static void TearDownTestSuite() { delete dir_; }

  static Result<Session> OpenAdd() { return Session::Open(api_, *dir_ / "add.onnx", {}); }

  // Runs the model on x into its output; the run's status.
  static Status Add(const Session& session, const Context& ctx, std::vector<float>& x,
                    std::vector<float>& sum, const char* output_name = "sum") {
    // The shape is fixed while the byte counts follow the vectors, so x and sum must hold 512
    // floats each.
    const int64_t shape[2] = {1, 512};
    auto in = session.Tensor(x.data(), x.size() * sizeof(float), shape,
                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!in) return Fail(in.error());
    auto out = session.Tensor(sum.data(), sum.size() * sizeof(float), shape,
                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!out) return Fail(out.error());
    const char* input_name = "x";
    const OrtValue* inputs[1] = {in->get()};
    // The output is not null on entry, so the runtime writes the result straight into sum.
    OrtValue* outputs[1] = {out->get()};
    return session.Run(ctx, {&input_name, 1}, inputs, {&output_name, 1}, outputs);
  }

  static TestDir* dir_;
  static const OrtApi* api_;
};
TestDir* SessionTest::dir_ = nullptr;
const OrtApi* SessionTest::api_ = nullptr;

TEST_F(SessionTest, TheWeightsBesideTheModelAreRead) {
  // The 512 float weights take 2048 bytes, so a file above 2000 shows that they really lie outside
  // add.onnx.
  ASSERT_GT(std::filesystem::file_size(*dir_ / "add.onnx.data"), 2000u);
  auto session = Session::Open(api_, *dir_ / "add.onnx", {.intra_op_threads = 2});
  ASSERT_TRUE(session) << session.error().message();
  std::vector<float> x(512, 0.5f), sum(512, 0.f);
  ASSERT_TRUE(Add(*session, Context(), x, sum));
  // The first weight is 1 and the last 512: 0.5 + 1 = 1.5 and 0.5 + 512 = 512.5.
  EXPECT_EQ(sum[0], 1.5f);
  EXPECT_EQ(sum[511], 512.5f);
}

TEST_F(SessionTest, OpeningFailuresCarryTheRuntimesMessage) {
  TestDir other;
  std::filesystem::copy_file(*dir_ / "add.onnx", other / "add.onnx");  // without its weights
  std::filesystem::path garbage = other / "garbage.onnx";
  { std::ofstream(garbage) << "not a model"; }
  // A path with no file, a model whose external weights are absent, and a file that is no model.
  for (const std::string& path : {other / "missing.onnx", other / "add.onnx", garbage.string()}) {
    auto session = Session::Open(api_, path, {});
    ASSERT_FALSE(session) << path;
    EXPECT_FALSE(session.error().message().empty()) << path;
    EXPECT_FALSE(session.error().IsCancelled()) << path;
  }
}

TEST_F(SessionTest, RunsThatCannotBeMade) {
  auto session = OpenAdd();
  ASSERT_TRUE(session) << session.error().message();
  std::vector<float> x(512, 0.f), sum(512, 0.f);

  // One name goes with one value, so the call passes Run's own count check and the runtime is what
  // rejects the name.
  auto unknown = Add(*session, Context(), x, sum, "no_such_output");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("no_such_output"));

  // Run looks at the context before anything else; had the model run, sum[0] would be 0 + 1 = 1.
  CancelScope ended;
  ended.Cancel();
  auto cancelled = Add(*session, ended.context(), x, sum);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().IsCancelled());
  EXPECT_EQ(sum[0], 0.f);  // never ran

  const char* name = "x";
  const OrtValue* none[1] = {nullptr};
  // One name with no values fails the count check, so the null in `none` is not read.
  auto unmatched = session->Run(Context(), {&name, 1}, {none, 0}, {}, {});
  ASSERT_FALSE(unmatched);
  EXPECT_TRUE(unmatched.error().Is(ErrorKind::kInternal));

  // Add can still make its tensors after Close, so the message checked below comes from Run.
  session->Close();
  EXPECT_FALSE(session->is_open());
  auto closed = Add(*session, Context(), x, sum);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "model was unloaded");
  EXPECT_FALSE(Session().is_open());
}

}  // namespace
}  // namespace vellora::vision::ort
