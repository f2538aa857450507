#include "pack/reader.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <system_error>

#include "cal/present/query_registry.hpp"
#include "cal/present/template_registry.hpp"
#include "core/crypto/sha256.hpp"
#include "core/file/regular_file.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/hex.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::pack {
namespace {

namespace fs = std::filesystem;
using Refusal = std::unexpected<std::string>;

constexpr std::array<std::string_view, 11> kVocabulary = {"blobs",  "bundle",    "description", "expect",
                                                          "grains", "host",      "namespace",   "pack",
                                                          "queries", "templates", "version"};

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The manifest is read whole and parsed into a tree several times its size.
constexpr std::uint64_t kMaxManifest = std::uint64_t{64} << 20;
// Grain files and blobs have no cap of their own here: a grain is bounded
// by the record limit once built, a blob by what the memory can hold. A
// file too large to hold is refused like an unreadable one.
constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

std::expected<std::string, std::string> read_inside(const fs::path& root, const std::string& file) {
  auto resolved = resolve_inside(root, file);
  if (!resolved) return Refusal(std::move(resolved).error());
  return core::read_regular_file(resolved->string(), kNoCap);
}

std::expected<core::Json, std::string> parse_text(const std::string& bytes, const std::string& shown) {
  if (!core::is_valid_utf8(bytes)) return Refusal(shown + ": stream did not contain valid UTF-8");
  auto parsed = core::parse_json(bytes);
  if (!parsed) return Refusal(shown + ": not JSON: " + parsed.error().to_string());
  return std::move(*parsed);
}

std::string blob_address(const std::string& bytes) {
  const core::Sha256Digest digest = core::sha256(bytes);
  return "cas://sha256:" + core::lower_hex(digest);
}

// The entry's id when the file gives none: the file name without its last
// extension (a leading-dot name is kept whole), else the whole text.
std::string stem_of(const std::string& file) {
  const fs::path name = fs::path(file).filename();
  if (name.empty()) return file;
  const std::string stem = name.stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) return file;
  return stem;
}

std::expected<void, std::string> walk_blob_refs(core::Json& value,
                                                const std::map<std::string, Blob, std::less<>>& blobs,
                                                const std::string& file) {
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) KELNO_TRY_VOID(walk_blob_refs(item, blobs, file));
    return {};
  }
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  if (!text.starts_with("blob:")) return {};
  const std::string name = text.substr(5);
  auto found = blobs.find(name);
  if (found == blobs.end()) return Refusal(file + ": names blob:" + name + ", which pack.json does not declare");
  value = found->second.address;
  return {};
}

// A registry row must load as the memory's loader loads it, or RUN would
// never see it.
std::expected<void, std::string> check_query_row(const std::string& name, const std::string& text) {
  auto row = cal::read_persisted_query(text);
  if (!row) return Refusal("queries." + name + ": " + row.error().to_string());
  cal::QueryRegistry registry;
  auto registered = registry.register_full(name, row->body, row->description, row->params, row->last_run_at,
                                           row->updated_at);
  if (!registered) return Refusal("queries." + name + ": " + registered.error());
  return {};
}

// The pack's templates are checked together, parents first, since one may
// extend another. A parent that is neither the pack's nor built in may be
// one the memory holds: that row is checked without it here, and the parent
// is left for the install, which sees the memory.
std::expected<void, std::string> check_template_rows(const std::map<std::string, std::string>& texts,
                                                     std::map<std::string, std::string, std::less<>>& outside) {
  std::map<std::string, cal::PersistedTemplate> rows;
  for (const auto& [name, text] : texts) {
    auto row = cal::read_persisted_template(text);
    if (!row) return Refusal("templates." + name + ": " + row.error().to_string());
    rows.emplace(name, std::move(*row));
  }
  cal::TemplateRegistry registry;
  std::set<std::string> placed;
  auto ready = [&](const cal::PersistedTemplate& row) {
    return !row.parent || placed.contains(*row.parent) || !rows.contains(*row.parent);
  };
  while (placed.size() < rows.size()) {
    const std::size_t before = placed.size();
    for (const auto& [name, row] : rows) {
      if (placed.contains(name) || !ready(row)) continue;
      std::optional<std::string_view> parent;
      if (row.parent) parent = *row.parent;
      if (parent && !rows.contains(*row.parent) && !registry.get(*parent)) {
        outside.emplace(name, *row.parent);
        parent.reset();
      }
      auto registered = registry.register_template(name, row.source, row.description, parent);
      if (!registered) return Refusal("templates." + name + ": " + registered.error().to_string());
      placed.insert(name);
    }
    if (placed.size() == before) {
      // A cycle of parents: the first row left is refused as the registry
      // refuses a parent it does not hold.
      for (const auto& [name, row] : rows) {
        if (placed.contains(name)) continue;
        auto registered = registry.register_template(name, row.source, row.description, *row.parent);
        if (!registered) return Refusal("templates." + name + ": " + registered.error().to_string());
        placed.insert(name);
        break;
      }
    }
  }
  return {};
}

}  // namespace

fs::path pack_root(const fs::path& dir) {
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) root = fs::absolute(dir, ec);
  return root;
}

// Symbolic links are followed: where the file finally lies is what counts.
std::expected<fs::path, std::string> resolve_inside(const fs::path& root, const std::string& file) {
  if (fs::path(file).is_absolute()) return Refusal("not inside the pack directory");
  std::error_code ec;
  fs::path resolved = fs::canonical(root / file, ec);
  if (ec) return Refusal(ec.message());
  auto [r, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (r != root.end()) return Refusal("not inside the pack directory");
  return resolved;
}

std::expected<void, std::string> resolve_blob_refs(core::Json& fields,
                                                   const std::map<std::string, Blob, std::less<>>& blobs,
                                                   const std::string& file) {
  for (auto& [key, value] : fields.items()) {
    (void)key;
    KELNO_TRY_VOID(walk_blob_refs(value, blobs, file));
  }
  return {};
}

namespace {

std::expected<void, std::string> read_blobs(core::Json& manifest, const fs::path& root, Pack& pack) {
  auto b = manifest.find("blobs");
  if (b == manifest.end() || !b->is_object()) return {};
  for (auto& [name, path] : b->items()) {
    if (!path.is_string()) return Refusal("blobs." + name + ": expected a path string");
    const std::string file = path.get<std::string>();
    auto bytes = read_inside(root, file);
    if (!bytes) return Refusal("blobs." + name + " (" + (pack.dir / file).string() + "): " + bytes.error());
    std::string address = blob_address(*bytes);
    pack.blobs.emplace(name, Blob{file, std::move(*bytes), std::move(address)});
  }
  return {};
}

// Each entry names its hash as "hash", or as "expected_hash" like a grain
// entry does.
std::expected<void, std::string> read_expectations(const core::Json& manifest, Pack& pack) {
  auto e = manifest.find("expect");
  if (e == manifest.end() || !e->is_array()) return {};
  for (const auto& item : *e) {
    constexpr std::string_view kNeedsHash = "expect entries need a \"hash\"";
    if (!item.is_object()) return Refusal(std::string(kNeedsHash));
    const core::Json* hash = nullptr;
    if (auto h = item.find("hash"); h != item.end()) {
      if (!h->is_string()) return Refusal(std::string(kNeedsHash));
      hash = &*h;
    } else if (auto x = item.find("expected_hash"); x != item.end() && x->is_string()) {
      hash = &*x;
    }
    if (hash == nullptr) return Refusal(std::string(kNeedsHash));
    std::string name = "grain";
    if (auto n = item.find("name"); n != item.end() && n->is_string()) name = n->get<std::string>();
    pack.expectations.push_back({std::move(name), ascii_lower(hash->get<std::string>())});
  }
  return {};
}

// The stored text of a saved query or template row. A plain text is the body
// (or source) of a row with nothing else set.
std::string registry_row_text(const core::Json& value, bool query) {
  if (!value.is_string()) return core::write_sorted(value);
  if (query) {
    cal::PersistedQuery row;
    row.body = value.get<std::string>();
    return cal::write_persisted_query(row);
  }
  cal::PersistedTemplate row;
  row.source = value.get<std::string>();
  return cal::write_persisted_template(row);
}

std::expected<void, std::string> read_registry_rows(core::Json& manifest, Pack& pack) {
  std::map<std::string, std::string> templates;
  for (const auto& [section, prefix] : {std::pair{"queries", "qry:"}, std::pair{"templates", "tpl:"}}) {
    auto s = manifest.find(section);
    if (s == manifest.end() || !s->is_object()) continue;
    const bool query = std::string_view(prefix) == "qry:";
    for (auto& [name, value] : s->items()) {
      std::string text = registry_row_text(value, query);
      if (query) {
        KELNO_TRY_VOID(check_query_row(name, text));
      } else {
        templates.emplace(name, text);
      }
      pack.registry.emplace(std::string(prefix) + name, std::move(text));
    }
  }
  return check_template_rows(templates, pack.template_parents_outside);
}

// A grain entry of the manifest: a file name, or an object with "file" and
// maybe "expected_hash".
std::expected<Entry, std::string> grain_entry_of(const core::Json& item) {
  Entry entry;
  if (item.is_string()) {
    entry.file = item.get<std::string>();
  } else if (item.is_object()) {
    auto f = item.find("file");
    if (f == item.end() || !f->is_string()) return Refusal("a grain entry needs a \"file\"");
    entry.file = f->get<std::string>();
    if (auto x = item.find("expected_hash"); x != item.end() && x->is_string())
      entry.expected_hash = ascii_lower(std::string(core::trim_white_space(x->get<std::string>())));
  } else {
    return Refusal("grains: expected a path or an object, got " + core::write_sorted(item));
  }
  return entry;
}

// The entry's grain file read into its type, id and fields.
std::expected<void, std::string> read_grain_file(Entry& entry, const fs::path& root, const Pack& pack) {
  const std::string shown = (pack.dir / entry.file).string();
  auto bytes = read_inside(root, entry.file);
  if (!bytes) return Refusal(shown + ": " + bytes.error());
  KELNO_TRY(core::Json object, parse_text(*bytes, shown));
  if (!object.is_object()) return Refusal(shown + ": expected one JSON object");
  const char* type_key = object.contains("type") ? "type" : "grain_type";
  auto type = object.find(type_key);
  if (type == object.end() || !type->is_string()) return Refusal(shown + ": names no \"type\"");
  entry.grain_type = type->get<std::string>();
  object.erase(type_key);
  if (pack.namespace_ && !object.contains("namespace")) object["namespace"] = *pack.namespace_;
  KELNO_TRY_VOID(resolve_blob_refs(object, pack.blobs, entry.file));
  entry.id = stem_of(entry.file);
  if (auto id = object.find("id"); id != object.end()) {
    if (id->is_string()) entry.id = id->get<std::string>();
    object.erase("id");
  }
  entry.fields = std::move(object);
  return {};
}

std::expected<void, std::string> read_grains(const core::Json& manifest, const fs::path& root, Pack& pack) {
  auto g = manifest.find("grains");
  if (g == manifest.end() || !g->is_array()) return {};
  for (const auto& item : *g) {
    KELNO_TRY(Entry entry, grain_entry_of(item));
    KELNO_TRY_VOID(read_grain_file(entry, root, pack));
    pack.entries.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

std::expected<Pack, std::string> read_pack(const fs::path& dir) {
  Pack pack;
  pack.dir = dir;
  const fs::path manifest_path = dir / "pack.json";
  auto manifest_bytes = core::read_regular_file(manifest_path.string(), kMaxManifest);
  if (!manifest_bytes) return Refusal(manifest_path.string() + ": " + manifest_bytes.error());
  KELNO_TRY(core::Json manifest, parse_text(*manifest_bytes, manifest_path.string()));
  if (!manifest.is_object() || !manifest.contains("pack") || !manifest["pack"].is_string())
    return Refusal("pack.json names no \"pack\"");
  pack.name = manifest["pack"].get<std::string>();
  if (auto v = manifest.find("version"); v != manifest.end() && v->is_string()) pack.version = v->get<std::string>();
  if (auto v = manifest.find("namespace"); v != manifest.end() && v->is_string())
    pack.namespace_ = v->get<std::string>();

  // Paths are checked against the resolved directory once it is known to
  // hold a manifest.
  const fs::path root = pack_root(dir);

  KELNO_TRY_VOID(read_blobs(manifest, root, pack));
  if (auto v = manifest.find("bundle"); v != manifest.end() && v->is_string()) pack.bundle = v->get<std::string>();
  KELNO_TRY_VOID(read_expectations(manifest, pack));
  KELNO_TRY_VOID(read_registry_rows(manifest, pack));
  KELNO_TRY_VOID(read_grains(manifest, root, pack));
  for (auto& [key, value] : manifest.items()) {
    (void)value;
    if (std::find(kVocabulary.begin(), kVocabulary.end(), key) == kVocabulary.end()) pack.unread_keys.push_back(key);
  }
  std::sort(pack.unread_keys.begin(), pack.unread_keys.end());
  if (auto h = manifest.find("host"); h != manifest.end()) pack.host = *h;
  if (pack.entries.empty() && !pack.bundle && pack.registry.empty())
    return Refusal("pack.json names neither \"grains\" nor \"bundle\" \xE2\x80\x94 a pack that seeds nothing installs nothing");
  return pack;
}

}  // namespace kelno::pack
