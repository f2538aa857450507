#pragma once
// The Grain trait: what every typed kind gives the record writer, and the
// five builder operations every kind shares.
//
// How a kind implements it (Fact in core/grain/fact.hpp is the model):
//
//   class Tool final : public GrainKind<Tool, GrainType::Tool> {
//    public:
//     explicit Tool(std::string tool_name);   // copies, never fails; the
//                                             // common fields keep their defaults
//     std::string tool_name;                  // kind fields: public members
//     Result<void> write_fields(GrainBody& body) const override;
//   };
//
// `write_fields` inserts the kind's own entries under their FULL field names
// through GrainBody (core/record/grain_body.hpp), which compacts the key,
// writes every text in NFC and keeps the map sorted. The writer has already
// put "type" and adds the common fields afterwards; do not write those.
// Return an error only for a refusal that is the kind's own; the body
// remembers its own failures (ill-formed UTF-8), which the writer reports.
//
// GrainKind supplies grain_type(), common(), serialize_dyn() and the
// builders. Builders take the grain by value and return it, so they chain:
//   Fact("a", "b", "c").namespace_("work").tags({"pii:email"})
// On an lvalue they return a modified copy and leave the original alone.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/grain_common.hpp"
#include "core/grain/grain_type.hpp"
#include "core/record/grain_record.hpp"
#include "core/result.hpp"

namespace kelno::core {

class GrainBody;

// The store adds grains of mixed kinds through this one operation. It gives
// byte for byte what serialize_grain gives and never changes the grain.
class AddableDyn {
 public:
  virtual ~AddableDyn() = default;
  virtual Result<GrainRecord> serialize_dyn() const = 0;
};

class Grain : public AddableDyn {
 public:
  virtual GrainType grain_type() const = 0;
  virtual GrainCommon& common() = 0;
  virtual const GrainCommon& common() const = 0;
  // The kind's field writer (see the top of this file).
  virtual Result<void> write_fields(GrainBody& body) const = 0;

  Result<GrainRecord> serialize_dyn() const final;

 protected:
  Grain() = default;
  Grain(const Grain&) = default;
  Grain(Grain&&) = default;
  Grain& operator=(const Grain&) = default;
  Grain& operator=(Grain&&) = default;
};

template <class Derived, GrainType Kind>
class GrainKind : public Grain {
 public:
  static constexpr GrainType kKind = Kind;

  GrainType grain_type() const final { return Kind; }
  GrainCommon& common() final { return common_; }
  const GrainCommon& common() const final { return common_; }

  // `structural_tags` becomes exactly `values`, in order; nothing is merged.
  Derived tags(std::vector<std::string> values) && {
    common_.structural_tags = std::move(values);
    return std::move(self());
  }
  Derived tags(std::vector<std::string> values) const& { return Derived(self()).tags(std::move(values)); }

  Derived source_type(std::string value) && {
    common_.source_type = std::move(value);
    return std::move(self());
  }
  Derived source_type(std::string value) const& { return Derived(self()).source_type(std::move(value)); }

  Derived user_id(std::string value) && {
    common_.user_id = std::move(value);
    return std::move(self());
  }
  Derived user_id(std::string value) const& { return Derived(self()).user_id(std::move(value)); }

  // Not validated here: callers that take outside input check namespace rules.
  Derived namespace_(std::string value) && {
    common_.namespace_ = std::move(value);
    return std::move(self());
  }
  Derived namespace_(std::string value) const& { return Derived(self()).namespace_(std::move(value)); }

  // Replaces an earlier value under the same name.
  Derived extra_field(std::string name, nlohmann::json value) && {
    common_.extra_fields.insert_or_assign(std::move(name), std::move(value));
    return std::move(self());
  }
  Derived extra_field(std::string name, nlohmann::json value) const& {
    return Derived(self()).extra_field(std::move(name), std::move(value));
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }

  GrainCommon common_;
};

}  // namespace kelno::core
