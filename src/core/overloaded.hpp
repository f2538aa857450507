#pragma once
// The visitor that takes one lambda per alternative of a std::variant.
namespace kelno::core {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace kelno::core
