#include "run_core/run_context.hpp"

#include <utility>

namespace kelno::run_core {

RunContext::RunContext() : value_(std::make_shared<core::Json>(core::Json::object())) {}

RunContext::RunContext(core::Json value) : value_(std::make_shared<core::Json>(std::move(value))) {}

core::Json& RunContext::writable() {
  // Only this context holds the value when the count is 1, and no other
  // thread can take a share of it meanwhile.
  if (value_.use_count() > 1) value_ = std::make_shared<core::Json>(*value_);
  return *value_;
}

void RunContext::assign(core::Json value) {
  value_ = std::make_shared<core::Json>(std::move(value));
  whole_ = true;
  changed_.clear();
}

void RunContext::set(const std::string& key, core::Json value) {
  writable()[key] = std::move(value);
  if (!whole_) changed_.insert(key);
}

void RunContext::erase(const std::string& key) {
  if (!value_->is_object() || !value_->contains(key)) return;
  writable().erase(key);
  if (!whole_) changed_.insert(key);
}

void RunContext::mark(std::uint64_t stamp) {
  stamp_ = stamp;
  whole_ = false;
  changed_.clear();
}

}  // namespace kelno::run_core
