/*
 * Turns op-log records and meta rows into the bytes of a bundle file and back. Writing appends to
 * one buffer, with the magic chosen by whether there is any meta. Reading walks the bytes with a
 * single offset, tests each length against what remains before using it, and then checks the
 * framed records in two further passes. Both directions share the little-endian helpers and the
 * header size, so a change to the layout has to be made on both sides.
 */
#include "store/edges/bundle_format.hpp"

#include <array>
#include <cstring>

#include "core/crypto/sha256.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/fill.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;

// Each prefix ends in its colon, so "retention:" does not cover "retention_floor:" keys and both
// need an entry. The array has static storage, which keeps the span handed out by
// replicated_meta_prefixes valid.
constexpr std::array<std::string_view, 6> kPrefixes{"qry:", "tpl:", "retention:", "retention_floor:", "anon:", "hold:"};

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Shifts the unsigned form, so a negative value keeps its bit pattern: -1 is written as eight 0xFF
// bytes and read_bundle_i64 gives -1 back.
void put_i64(Bytes& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}
// Starts at the highest byte, so bytes 04 03 02 01 give 0x01020304. There is no bounds check here:
// the caller must have made sure that four bytes remain at `at`.
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
std::int64_t read_bundle_i64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

std::unexpected<KelnoError> refuse(std::string message) {
  return std::unexpected(KelnoError::format(std::move(message)));
}

}  // namespace

std::span<const std::string_view> replicated_meta_prefixes() { return kPrefixes; }

bool is_replicated_meta_key(std::string_view key) {
  for (std::string_view p : kPrefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// {"b":1,"last_run_at":5,"a":2} becomes {"a":2,"b":1}. Of duplicate keys the last wins, and a
// "last_run_at" inside a nested object stays.
std::string normalise_meta_value(std::string_view value) {
  auto parsed = core::parse_json(value, core::DuplicateKeys::KeepLast);
  if (!parsed) return std::string(value);
  if (parsed->is_object()) parsed->erase("last_run_at");
  return core::write_sorted(*parsed);
}

Bytes encode_bundle(const std::map<std::string, std::string>& meta, std::span<const BundleRecord> records) {
  Bytes out;
  out.reserve(64 * 1024);
  if (meta.empty()) {
    out.insert(out.end(), kBundleMagicPlain.begin(), kBundleMagicPlain.end());
  } else {
    core::Json object = core::Json::object();
    // Each value goes in as a JSON string even when its text is itself JSON; parse_bundle refuses
    // any other type.
    for (const auto& [k, v] : meta) object[k] = v;
    const std::string text = core::write_sorted(object);
    out.insert(out.end(), kBundleMagicWithMeta.begin(), kBundleMagicWithMeta.end());
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  for (const BundleRecord& r : records) {
    out.push_back(r.op);
    put_i64(out, r.hlc);
    out.insert(out.end(), r.hash.bytes().begin(), r.hash.bytes().end());
    put_u32(out, static_cast<std::uint32_t>(r.blob.size()));
    out.insert(out.end(), r.blob.begin(), r.blob.end());
  }
  return out;
}

core::Result<Bundle> parse_bundle(std::span<const std::uint8_t> b) {
  auto magic_is = [&](std::string_view m) { return std::memcmp(b.data(), m.data(), 4) == 0; };
  // The size test must come first, as magic_is reads four bytes without looking at the length.
  if (b.size() <= 3 || !(magic_is(kBundleMagicPlain) || magic_is(kBundleMagicWithMeta)))
    return refuse("not a MGB1/MGB2 bundle");
  Bundle out;
  std::size_t at = 4;
  if (magic_is(kBundleMagicWithMeta)) {
    if (b.size() < 8) return refuse("truncated bundle meta segment");
    // Held in 64 bits so that 8 + len cannot wrap, even for the largest length the field can hold.
    const std::uint64_t len = get_u32(b, 4);
    if (8 + len > b.size()) return refuse("truncated bundle meta segment");
    const std::string_view text(reinterpret_cast<const char*>(b.data() + 8), len);
    auto parsed = core::parse_json(text, core::DuplicateKeys::KeepLast);
    if (!parsed) return refuse("malformed bundle meta segment: " + parsed.error().to_string());
    if (!parsed->is_object())
      return refuse("malformed bundle meta segment: " +
                    core::invalid_type(core::describe_json(*parsed), "a map").message());
    for (const auto& [k, v] : parsed->items()) {
      if (!v.is_string())
        return refuse("malformed bundle meta segment: " + core::invalid_type(core::describe_json(v), "a string").message());
      out.meta.emplace(k, v.get<std::string>());
    }
    at = 8 + len;
  }
  while (at < b.size()) {
    // Fewer than 45 bytes left cannot hold a header, so stray bytes after the last record refuse
    // the bundle as well. Past this test the fixed offsets below stay in range.
    if (b.size() - at < kBundleRecordHeader) return refuse("truncated bundle record");
    BundleRecord r;
    r.op = b[at];
    r.hlc = read_bundle_i64(b, at + 1);
    core::Hash::Bytes label;
    std::memcpy(label.data(), b.data() + at + 9, 32);
    r.hash = core::Hash(label);
    const std::uint64_t len = get_u32(b, at + 41);
    at += kBundleRecordHeader;
    // `at` is not past the end here, so the subtraction cannot wrap. A length equal to the rest is
    // fine: it is the file's last blob.
    if (len > b.size() - at) return refuse("truncated bundle blob");
    r.blob.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    out.records.push_back(std::move(r));
  }
  // Every record is checked before anything is applied, so a damaged or
  // foreign record refuses the bundle with the memory untouched.
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const BundleRecord& r = out.records[i];
    // Without a blob there is nothing to hash, so the label stands as given, as it does for a
    // tombstone.
    if (r.blob.empty()) continue;
    const core::Hash actual(core::sha256(std::string_view(reinterpret_cast<const char*>(r.blob.data()), r.blob.size())));
    if (actual != r.hash)
      return refuse(core::fill("bundle record {} is labelled {} but its bytes hash to {} \u2014 refusing the whole "
                               "bundle, nothing was imported",
                               {core::num_u(i), r.hash.to_hex(), actual.to_hex()}));
  }
  // A separate pass after all the hashes: a wrong label in record 5 is reported before an unknown
  // op in record 0, and the decoder only sees bytes that match their address.
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const BundleRecord& r = out.records[i];
    if (r.op < 1 || r.op > 3)
      return refuse(core::fill("unknown bundle op {} in record {} \u2014 refusing the whole bundle, nothing was "
                               "imported",
                               {std::to_string(r.op), core::num_u(i)}));
    // Decoded only to find out whether it reads; the result is dropped and a failure returns the
    // decoder's own error.
    if (!r.blob.empty()) KELNO_TRY_VOID(core::deserialize_blob(std::span<const std::uint8_t>(r.blob)));
  }
  return out;
}

}  // namespace kelno::store
