/*
 * Puts template rows into a store's meta table by hand, then builds a facade on that store and
 * checks which templates loaded and which left a warning.
 */
#include <gtest/gtest.h>

#include "memory_dir.hpp"

#include <algorithm>

#include "cal/facade/kelno_facade.hpp"
#include "store/kelno.hpp"

namespace kelno::cal {
namespace {

// Builds the stored text of one template from its source; an unset parent makes it a root.
std::string row(std::string_view source, std::optional<std::string_view> parent) {
  PersistedTemplate t{std::string(source), "", parent ? std::optional<std::string>(parent) : std::nullopt, {},
                      std::nullopt, 5};
  return write_persisted_template(t);
}

// Rows written straight into the meta table load in dependency order, and
// a child of a missing parent becomes a load warning, not a lost template.
TEST(FacadeTemplates, RowsLoadParentsFirst) {
  testing_support::MemoryDir dir;
  auto store = dir.open("m.db");
  // The child's key sorts before its parent's, so loading in plain key order would meet a_child
  // before b_parent exists.
  ASSERT_TRUE(store->meta_put("tpl:a_child", row("C {{grain.subject}}", "b_parent")).has_value());
  ASSERT_TRUE(store->meta_put("tpl:b_parent", row("P {{grain.subject}}", std::nullopt)).has_value());
  ASSERT_TRUE(store->meta_put("tpl:c_orphan", row("O {{grain.subject}}", "gone")).has_value());
  ASSERT_TRUE(store->meta_put("tpl:d_bad", "{}").has_value());
  auto facade = KelnoFacade::with_session(std::move(store), "shared", std::nullopt);

  auto child = facade->get_template("a_child");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->parent, "b_parent");
  EXPECT_FALSE(facade->get_template("c_orphan").has_value());
  const auto warnings = facade->with_store([](store::Kelno& s) { return s.open_warnings(); }).value();
  // One warning belongs to c_orphan, and the empty object under d_bad accounts for the other. The
  // search below does not depend on which comes first.
  ASSERT_EQ(warnings.size(), 2U);
  const bool orphan = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("template \"c_orphan\" is in the file but could not be loaded (CAL-E047");
  });
  EXPECT_TRUE(orphan) << warnings[0] << " / " << warnings[1];
}

}  // namespace
}  // namespace kelno::cal
