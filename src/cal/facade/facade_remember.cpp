// REMEMBER through the facade: raw content stored as an event observed by
// the session's principal. Fact extraction is host configuration and never
// runs from a query.
#include "cal/facade/kelno_facade.hpp"
#include "store/write/capture.hpp"

namespace kelno::cal {

core::Result<core::Hash> KelnoFacade::cal_remember(std::string_view content, std::optional<std::string_view> session_id,
                                                   std::optional<std::string_view> role,
                                                   std::optional<std::string_view> run_id) const {
  const std::string ns = default_ns().value_or("shared");
  KELNO_TRY_VOID(check_verb(core::Verb::Write, ns));
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  store::CaptureOptions options{session_principal(), text(session_id), text(role), text(run_id)};
  return with_store([&](store::Kelno& s) { return store::capture(s, ns, content, options); });
}

}  // namespace kelno::cal
