#pragma once
// How a plan node executes, fixed per run by the manifest and copied by the
// step machine into every effect it issues. No JSON form of its own: the
// manifest and the journal store its parts under their own keys.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::run_core {

struct OfferedTool {
  std::string tool_name;
  std::string tool_hash;
  friend bool operator==(const OfferedTool&, const OfferedTool&) = default;
};

struct NodeExecutor {
  // A host tool, through the run's tool executor.
  struct Host {
    std::string tool_hash;
    std::string tool_name;
    friend bool operator==(const Host&, const Host&) = default;
  };
  // A tool the client runs, settled by answering an ask. `approval` is false
  // only for a tool pinned with the ask kind "confirmation".
  struct Client {
    std::string tool_hash;
    std::string tool_name;
    bool approval = true;
    friend bool operator==(const Client&, const Client&) = default;
  };
  // A model-driven node that may call the offered tools.
  struct Abstract {
    std::vector<OfferedTool> tools;
    friend bool operator==(const Abstract&, const Abstract&) = default;
  };
  // A nested run of another workflow.
  struct Subgraph {
    std::string tool_hash;
    friend bool operator==(const Subgraph&, const Subgraph&) = default;
  };
  // A declared memory read; `op` is the read object's "op" when that is a
  // string, else empty.
  struct MemoryRead {
    core::Json read;
    std::string op;
    friend bool operator==(const MemoryRead&, const MemoryRead&) = default;
  };
  // A decision node answered by the decision backend.
  struct Decide {
    std::string tool_hash;
    std::string tool_name;
    friend bool operator==(const Decide&, const Decide&) = default;
  };
  using Variant = std::variant<Host, Client, Abstract, Subgraph, MemoryRead, Decide>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, NodeExecutor> && std::is_constructible_v<Variant, V>)
  NodeExecutor(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // The read's "op" taken from the read object (null when none).
  static NodeExecutor memory_read(core::Json read) {
    std::string op;
    if (read.is_object())
      if (auto it = read.find("op"); it != read.end() && it->is_string()) op = it->get<std::string>();
    return MemoryRead{std::move(read), std::move(op)};
  }

  Variant value;
  friend bool operator==(const NodeExecutor&, const NodeExecutor&) = default;
};

}  // namespace kelno::run_core
