/*
 * Checks strip_cas against a table of inputs, then checks that an executor reports failure through
 * its returned ExecResult. The stub Refusing overrides the interface's methods with fixed answers,
 * so the second test sees how results are carried and runs no tool.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::executor {
namespace {

TEST(StripCas, RemovesOnlyTheExactLowerCasePrefix) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The prefix alone leaves an empty string. A missing last colon, upper case or a leading space
  // means no match, and such input comes back unchanged.
  for (const Case& c : {Case{"cas://sha256:abc1", "abc1"}, Case{"cas://sha256:", ""},
                        Case{"CAS://SHA256:abc1", "CAS://SHA256:abc1"}, Case{"cas://sha256", "cas://sha256"},
                        Case{"abc1", "abc1"}, Case{"", ""}, Case{" cas://sha256:a", " cas://sha256:a"}}) {
    EXPECT_EQ(strip_cas(c.in), c.out) << c.in;
  }
}

// The interface can be implemented with nothing but its own header and a
// forward-declared store and decider.
class Refusing final : public HostToolExecutor {
 public:
  ExecResult execute(std::string_view, std::string_view, const core::Json&, std::string_view) const override {
    return ExecResult::Failed{run_core::FailCause::ExecutorError, "no"};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<broker::EgressRefusal> refusals() const override { return {}; }
  std::vector<broker::EgressCall> calls() const override { return {}; }
  std::vector<broker::BlobRead> blob_reads() const override { return {}; }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
  ExecResult execute_code(std::string_view, std::string_view, const PreparedCode& code, const core::Json&,
                          std::string_view) const override {
    // Hands the address back as the failure detail, so the test can see that the prepared code
    // reached this method.
    return ExecResult::Failed{run_core::FailCause::ExecutorError, code.executor_uri};
  }
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }
};

TEST(HostToolExecutor, FailuresAreValues) {
  // A const object is enough, as the overridden methods are const.
  const Refusing exec;
  const ExecResult r = exec.execute_code("t", "h", PreparedCode{.executor_uri = "cas://sha256:ab"}, core::Json(), "k");
  ASSERT_FALSE(r.ok());
  // std::get would throw if the result held another alternative, so ok() is asserted first.
  EXPECT_EQ(std::get<ExecResult::Failed>(r.value).detail, "cas://sha256:ab");
  EXPECT_TRUE(ExecResult(ExecResult::Ok{core::Json(1)}).ok());
}

}  // namespace
}  // namespace kelno::run::executor
