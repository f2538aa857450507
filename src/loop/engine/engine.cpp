/*
 * Defines the engine's special members where Analyzer is a complete type, which the owning roster
 * needs; the header only forward-declares it.
 */
#include "loop/engine/engine.hpp"

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

Engine::Engine() = default;
Engine::Engine(std::vector<std::unique_ptr<Analyzer>> roster) : analyzers(std::move(roster)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Engine Engine::with_policy(Policy replacement) && {
  policy = std::move(replacement);
  return std::move(*this);
}

}  // namespace kelno::loop
