#pragma once
// The questions the loop puts to a decision model, and the reply as read
// back against them.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "loop/records/judged_by.hpp"

namespace kelno::loop {

// One question: yes/no ("noul") or a choice among offered options.
struct Ask {
  struct Noul {
    std::string id;
    std::string instructions;
  };
  struct Choice {
    std::string id;
    std::string instructions;
    // (option id, description), in the order offered.
    std::vector<std::pair<std::string, std::string>> options;
  };
  std::variant<Noul, Choice> question;

  static Ask noul(std::string id, std::string instructions);
  static Ask choice(std::string id, std::string instructions,
                    std::vector<std::pair<std::string, std::string>> options);
  const std::string& id() const;
};

// A decision reply read against the questions asked. Maps are in byte order
// of their keys.
struct Answered {
  std::string provider;
  std::string model;
  // Question id → probability that the answer is true, in [0, 1].
  std::map<std::string, double> noul;
  // Question id → offered option id → probability in [0, 1]; only the
  // options the reply gave.
  std::map<std::string, std::map<std::string, double>> choice;
  std::uint64_t latency_ms = 0;
  bool calibrated = false;

  // The stamp of a judgment resting on this reply: provider, model,
  // calibrated and latency from here, the rest as given.
  JudgedBy judged_by(std::string_view backend, std::string_view stage, std::map<std::string, double> answers) const;
};

}  // namespace kelno::loop
