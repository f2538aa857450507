#include "run/runner/broker_keeper.hpp"

#include "run/clock.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/runner/runner.hpp"

namespace kelno::run::runner {
namespace {

// Owns what it journals with, so that a serving thread that took it just
// before the drive ended still writes through live objects.
class DriveRecordKeeper final : public broker::RecordKeeper {
 public:
  DriveRecordKeeper(const Runner& runner, std::string run_id, std::optional<std::string> harness_ns)
      : cursors_(runner.broker_cursors_ptr()),
        facade_(runner.facade()),
        executor_(runner.executor_ptr()),
        clock_(runner.clock_ptr()),
        run_id_(std::move(run_id)),
        principal_(runner.principal()),
        harness_ns_(std::move(harness_ns)) {}

  bool keep() const override {
    return cursors_->journal(*facade_, *executor_, run_id_, clock_->now_ms(), principal_, harness_ns_).has_value();
  }

 private:
  std::shared_ptr<BrokerCursors> cursors_;
  std::shared_ptr<cal::KelnoFacade> facade_;
  std::shared_ptr<const executor::HostToolExecutor> executor_;
  std::shared_ptr<const Clock> clock_;
  std::string run_id_;
  std::string principal_;
  std::optional<std::string> harness_ns_;
};

}  // namespace

KeptBrokerRecords::KeptBrokerRecords(const Runner& runner, std::string run_id, std::optional<std::string> harness_ns)
    : runner_(runner),
      replaced_(runner.executor().bind_record_keeper(
          std::make_shared<DriveRecordKeeper>(runner, std::move(run_id), std::move(harness_ns)))) {}

// The keeper holds the executor, and the executor's broker the keeper:
// unbinding breaks that cycle.
KeptBrokerRecords::~KeptBrokerRecords() { (void)runner_.executor().bind_record_keeper(std::move(replaced_)); }

}  // namespace kelno::run::runner
