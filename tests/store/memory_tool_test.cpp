/*
 * Sends JSON commands to the memory tool over a temporary store and compares the exact reply or
 * refusal text, then checks behind the reply that the stored rows agree. Commands go through one
 * runner, and two thin wrappers turn its result into a success text or an error text. Other
 * helpers read a file's version chain and current content straight from the store, so a test can
 * tell a correct message from a correct effect. Where a test depends on a policy or option read at
 * open, it writes the row or sets the option and reopens the memory before going on. The last
 * tests cover refusals, pseudonymized storage and read-only handles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/authz/audit_observation.hpp"
#include "core/json/json_reader.hpp"
#include "store/governance/append_audit.hpp"
#include "store/write/forget_grain.hpp"
#include "store/edges/memory_tool.hpp"
#include "store/edges/pair_versions.hpp"
#include "store/edges/version_key.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "gate_fixture.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using ::testing::ElementsAre;

// Several tests spell this name out again in raw meta keys such as "anon:notes" and "hold:notes"
// and in expected messages, so a change here has to be made there too.
constexpr std::string_view kNs = "notes";

// Runs one command given as JSON text on a fresh tool over `kNs`.
core::Result<std::string> run_memory_command(Kelno& store, std::string_view command_json, std::string_view ns = kNs) {
  auto parsed = core::parse_json(command_json);
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used in
  // a function that returns a result.
  EXPECT_TRUE(parsed.has_value()) << command_json;
  // Since the tool lives for one command only, whatever a later command sees of an earlier one
  // must have come from the store.
  MemoryTool tool(store, std::string(ns));
  return tool.execute(*parsed);
}

// Returns the reply text, or an empty string after recording a failure. Viewing an empty file also
// replies with an empty string, and it is the check inside that tells the two apart. The streamed
// `error()` is evaluated only when the check fails, that is, when there is an error to read.
std::string ok(Kelno& store, std::string_view command_json) {
  auto result = run_memory_command(store, command_json);
  EXPECT_TRUE(result.has_value()) << command_json << " -> " << result.error().to_string();
  return result.value_or("");
}

// The mirror of `ok`: an unexpected success is recorded and gives an empty string. The text
// returned carries the error code as well as the message, so comparing it pins both.
std::string refusal_of(Kelno& store, std::string_view command_json) {
  auto result = run_memory_command(store, command_json);
  EXPECT_FALSE(result.has_value()) << command_json << " -> " << result.value_or("");
  return result ? std::string{} : result.error().to_string();
}

// Builds the full text of a VAL-E001 error, so val("old_str not found in file") gives "VAL-E001:
// validation error: old_str not found in file".
std::string val(std::string_view message) { return "VAL-E001: validation error: " + std::string(message); }

// Hashes of a file's versions, newest first: index 0 is the head. A path that has been renamed
// away gives an empty chain, not an error.
std::vector<core::Hash> versions(Kelno& store, std::string_view path) {
  auto chain = version_chain(store, kNs, path, kMemoryFileRelation);
  EXPECT_TRUE(chain.has_value());
  return chain.value_or(std::vector<core::Hash>{});
}

// There are two layers to unwrap: the outer one fails on an error, the inner one is empty when
// there is no such file. This reads through `head`; the egress test asks `stored_head` instead,
// because it needs the text as it lies in the store.
std::string content(Kelno& store, std::string_view path) {
  MemoryTool tool(store, std::string(kNs));
  auto file = tool.head(path);
  EXPECT_TRUE(file.has_value() && file->has_value()) << path;
  return file && *file ? (*file)->content : std::string{};
}

TEST(MemoryToolVersionKey, IsTheFirstSixBytesOfTheSha256InHex) {
  // SHA-256("") = e3b0c442 98fc..., SHA-256("hello") = 2cf24dba 5fb0...
  EXPECT_EQ(version_key(""), "v:e3b0c44298fc");
  // Six bytes make twelve hex digits, so a key is "v:" followed by "2cf24dba5fb0" here.
  EXPECT_EQ(version_key("hello"), "v:2cf24dba5fb0");
}

// The bound is 8192 bytes and is inclusive: a text of exactly that size comes back unchanged.
TEST(MemoryToolVersionKey, ClipEtKeepsWholeCharactersWithinTheBound) {
  const std::string ascii(8192, 'a');
  EXPECT_EQ(clip_et(ascii), ascii);
  // A 3-byte character at bytes 8191..8193 would be split at 8192.
  std::string text(8191, 'a');
  text += "\xE2\x82\xAC";
  text += std::string(6, 'b');
  // 8191 + 3 + 6 = 8200 bytes, which puts the text over the bound with the cut falling inside the
  // three-byte character.
  ASSERT_EQ(text.size(), 8200U);
  // The clip steps back to the start of the split character and ends at 8191 bytes, one below the
  // bound, instead of leaving a broken UTF-8 sequence at the end.
  EXPECT_EQ(clip_et(text), std::string(8191, 'a'));
}

// The same command serves both cases, and only the reply tells whether the path already had a
// head. Overwriting adds a version and leaves the former one readable by its hash.
TEST(MemoryToolCreate, FirstCreatesThenOverwritesAsANewVersion) {
  TempMemory m;
  EXPECT_EQ(ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"hello"})"),
            "Created /memories/a.md");
  EXPECT_EQ(ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"bye"})"),
            "Overwrote (new version of) /memories/a.md");
  const auto chain = versions(m.store(), "/memories/a.md");
  ASSERT_EQ(chain.size(), 2U);

  // The head is a Fact of the documented shape; the older version is kept.
  auto head = get(m.store(), chain[0]);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->get_str("subject"), "/memories/a.md");
  EXPECT_EQ(head->get_str("relation"), "memory_file");
  // The object holds the version key derived from the text, not the text itself, which sits under
  // "content" in the context.
  EXPECT_EQ(head->get_str("object"), version_key("bye"));
  EXPECT_EQ(head->get_str("namespace"), "notes");
  EXPECT_EQ(head->get_str("embedding_text"), "bye");
  EXPECT_EQ(head->get_str("source_type"), "agent");
  ASSERT_NE(head->find("context"), nullptr);
  // Compares the whole context, so an additional key would fail the test as well as a wrong
  // content.
  EXPECT_EQ(*head->find("context"), nlohmann::json({{"content", "bye"}}));
  auto old = get(m.store(), chain[1]);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->get_str("object"), version_key("hello"));
  EXPECT_EQ(content(m.store(), "/memories/a.md"), "bye");
}

// A path names a directory when it is the root itself or ends in a slash, and neither can be given
// a text.
TEST(MemoryToolCreate, RefusesDirectoriesAndFilesOutsideTheRoot) {
  TempMemory m;
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"create","path":"/memories","file_text":"x"})"),
            val("create requires a file path"));
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"create","path":"/memories/sub/","file_text":"x"})"),
            val("create requires a file path"));
  // The refusals come before anything is written, so the store has no grain at all.
  EXPECT_EQ(m.count("grains"), 0);
}

// The listing reaches into subdirectories and is ordered by path, not by creation: sub/b.md is
// written first yet listed after a.md.
TEST(MemoryToolView, ListsFilesUnderTheDirectoryAsFullPaths) {
  TempMemory m;
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories"})"), "Directory: /memories\n(empty)");
  ok(m.store(), R"({"command":"create","path":"/memories/sub/b.md","file_text":"b"})");
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"a"})");
  // A file of another namespace is not listed.
  ASSERT_TRUE(run_memory_command(m.store(), R"({"command":"create","path":"/memories/c.md"})", "other").has_value());
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories"})"),
            "Directory: /memories\n/memories/a.md\n/memories/sub/b.md");
  // The heading repeats the path as it was given, trailing slash included.
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories/sub/"})"),
            "Directory: /memories/sub/\n/memories/sub/b.md");
  // A directory exists only through the files under it, so one that was never used lists as empty
  // and is not refused, unlike a missing file.
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories/none/"})"),
            "Directory: /memories/none/\n(empty)");
}

// The expected listing is the same as without the gate, since the policy belongs to another
// namespace and must not alter what this one shows.
TEST(MemoryToolView, ListsThroughTheEgressStepWhileTheGateIsEngaged) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/sub/b.md","file_text":"b"})");
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"a"})");
  // A policy on another namespace engages the gate for every read.
  ASSERT_TRUE(m.store().meta_put("anon:other", R"({"mode":"both"})").has_value());
  m.reopen();
  // Guards the test itself: were the gate not engaged, the listing below would come out right
  // without having gone through the egress step.
  ASSERT_TRUE(egress_engaged(m.store()));
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories"})"),
            "Directory: /memories\n/memories/a.md\n/memories/sub/b.md");
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories/a.md"})"), "   1: a");
}

// Reading for display and reading for an edit must take different routes. If an edit started from
// the displayed text, each str_replace or rename would write the tokens back and the original
// would be lost.
TEST(MemoryToolEgress, ViewShowsTokensButEditsKeepTheStoredText) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"mail alice@example.com\ntodo"})");
  // The policy is declared after the file was written, so the stored text still holds the address
  // in clear.
  ASSERT_TRUE(m.store().meta_put("anon:notes", R"({"mode":"egress"})").has_value());
  m.reopen();
  const std::string shown = ok(m.store(), R"({"command":"view","path":"/memories/a.md"})");
  EXPECT_EQ(shown.find("alice@example.com"), std::string::npos) << shown;
  // An edit starts from the stored text, so the address survives it rather
  // than being replaced by the token the reader was shown.
  ok(m.store(), R"({"command":"str_replace","path":"/memories/a.md","old_str":"todo","new_str":"done"})");
  // Rename writes the content again under the new path, which makes it a second place where a
  // token could end up in the stored text.
  ok(m.store(), R"({"command":"rename","old_path":"/memories/a.md","new_path":"/memories/b.md"})");
  MemoryTool tool(m.store(), std::string(kNs));
  auto stored = tool.stored_head("/memories/b.md");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->content, "mail alice@example.com\ndone");
}

// Line numbers are right-aligned to four characters and followed by a colon and a space.
TEST(MemoryToolView, NumbersLinesFromOneInAFieldOfFour) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"x\ny\n"})");
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories/a.md"})"), "   1: x\n   2: y");
  // A carriage return with its line feed counts as one line end. The blank third line keeps its
  // number, with nothing after the colon and space.
  ok(m.store(), R"({"command":"create","path":"/memories/crlf.md","file_text":"a\r\nb\n\nc"})");
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories/crlf.md"})"), "   1: a\n   2: b\n   3: \n   4: c");
  // Without "file_text" the file is created empty, and its view is an empty text with no numbered
  // line.
  ok(m.store(), R"({"command":"create","path":"/memories/empty.md"})");
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories/empty.md"})"), "");

  std::string many;
  for (int i = 0; i < 10000; ++i) many += "l\n";
  MemoryTool tool(m.store(), std::string(kNs));
  // Writes the version directly, so the ten thousand lines need not be escaped into a JSON
  // command.
  ASSERT_TRUE(tool.write_version("/memories/long.md", many, std::nullopt).has_value());
  const std::string listed = ok(m.store(), R"({"command":"view","path":"/memories/long.md"})");
  EXPECT_TRUE(listed.starts_with("   1: l\n   2: l")) << listed.substr(0, 20);
  // Four digits fill the field exactly. The fifth digit of 10000 widens the line instead of being
  // cut off.
  EXPECT_TRUE(listed.ends_with("\n9999: l\n10000: l"));

  EXPECT_EQ(refusal_of(m.store(), R"({"command":"view","path":"/memories/missing.md"})"),
            val("file not found: /memories/missing.md"));
}

// "two" occurs once and is replaced; the repeated "one" around it does not matter, because only
// the searched text has to be unique.
TEST(MemoryToolStrReplace, ReplacesTheOneOccurrenceAsANewVersion) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"one two one"})");
  EXPECT_EQ(ok(m.store(), R"({"command":"str_replace","path":"/memories/a.md","old_str":"two","new_str":"2"})"),
            "Replaced text in /memories/a.md");
  EXPECT_EQ(content(m.store(), "/memories/a.md"), "one 2 one");
  EXPECT_EQ(versions(m.store(), "/memories/a.md").size(), 2U);
}

TEST(MemoryToolStrReplace, RefusesMissingAndAmbiguousText) {
  TempMemory m;
  // Chosen for its counts: "one" occurs twice, "o" three times (once in each of the first three
  // words), and "aaa" serves the overlap check at the end.
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"one two one aaa"})");
  // A missing "old_str" behaves like an empty one. Both are reported as not found, although an
  // empty text could be said to match everywhere.
  const struct {
    const char* command;
    std::string expected;
  } cases[] = {
      {R"({"command":"str_replace","path":"/memories/a.md","old_str":"one","new_str":"1"})",
       val("old_str appears 2 times \u2014 must be unique")},
      {R"({"command":"str_replace","path":"/memories/a.md","old_str":"o","new_str":"0"})",
       val("old_str appears 3 times \u2014 must be unique")},
      {R"({"command":"str_replace","path":"/memories/a.md","old_str":"","new_str":"x"})",
       val("old_str not found in file")},
      {R"({"command":"str_replace","path":"/memories/a.md","new_str":"x"})", val("old_str not found in file")},
      {R"({"command":"str_replace","path":"/memories/a.md","old_str":"three"})", val("old_str not found in file")},
      {R"({"command":"str_replace","path":"/memories/b.md","old_str":"one"})", val("file not found: /memories/b.md")},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(m.store(), c.command), c.expected) << c.command;
  // Still the one version from the create, so no refused edit left a version behind.
  EXPECT_EQ(versions(m.store(), "/memories/a.md").size(), 1U);
  // Occurrences do not overlap: "aa" is found once in "aaa".
  EXPECT_EQ(ok(m.store(), R"({"command":"str_replace","path":"/memories/a.md","old_str":"aa","new_str":"b"})"),
            "Replaced text in /memories/a.md");
  // The match is the first two letters of "aaa"; they become "b" and the third stays, giving "ba".
  EXPECT_EQ(content(m.store(), "/memories/a.md"), "one two one ba");
}

// The insert splits the file into lines, puts the new one in and joins them again, so it also
// normalizes line ends that the caller did not touch.
TEST(MemoryToolInsert, InsertsAtTheLineOrAppendsPastTheEnd) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"a\r\nb\n"})");
  EXPECT_EQ(ok(m.store(), R"({"command":"insert","path":"/memories/a.md","insert_line":0,"insert_text":"top"})"),
            "Inserted at line 0 in /memories/a.md");
  // Rewritten with line feeds only and without a trailing one.
  EXPECT_EQ(content(m.store(), "/memories/a.md"), "top\na\nb");
  // The line is limited to the number of lines, three at this point, and the reply names the line
  // actually used, not the 99 asked for.
  EXPECT_EQ(ok(m.store(), R"({"command":"insert","path":"/memories/a.md","insert_line":99,"insert_text":"end"})"),
            "Inserted at line 3 in /memories/a.md");
  EXPECT_EQ(content(m.store(), "/memories/a.md"), "top\na\nb\nend");
  // One version from the create and one from each of the two inserts.
  EXPECT_EQ(versions(m.store(), "/memories/a.md").size(), 3U);

  ok(m.store(), R"({"command":"create","path":"/memories/two.md","file_text":"x\ny"})");
  EXPECT_EQ(ok(m.store(), R"({"command":"insert","path":"/memories/two.md","insert_line":99,"insert_text":"z"})"),
            "Inserted at line 2 in /memories/two.md");
  // Negative, fractional and non-number lines count as 0.
  for (const char* line : {"-1", "1.5", "\"1\"", "null"}) {
    // The value is spliced in as raw JSON, so each case reaches the tool with its own type.
    const std::string command =
        std::string(R"({"command":"insert","path":"/memories/two.md","insert_text":"q","insert_line":)") + line + "}";
    EXPECT_EQ(ok(m.store(), command), "Inserted at line 0 in /memories/two.md") << line;
  }
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"insert","path":"/memories/none.md","insert_text":"q"})"),
            val("file not found: /memories/none.md"));
}

// Delete erases the whole chain, not just the head, and leaves one op 3 row in the log for each
// erased version. The neighbouring file shows that the erasing stays within its path.
TEST(MemoryToolDelete, ErasesEveryVersionAndLeavesTombstones) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"1"})");
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"2"})");
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"3"})");
  ok(m.store(), R"({"command":"create","path":"/memories/keep.md","file_text":"k"})");
  // The hashes are taken before the delete, since afterwards the path no longer leads to them.
  const auto chain = versions(m.store(), "/memories/a.md");
  ASSERT_EQ(chain.size(), 3U);

  EXPECT_EQ(ok(m.store(), R"({"command":"delete","path":"/memories/a.md"})"),
            "Deleted /memories/a.md (3 versions erased)");
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"view","path":"/memories/a.md"})"), val("file not found: /memories/a.md"));
  // Deleting again is refused like any missing file, so a repeated delete does not pass silently.
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"delete","path":"/memories/a.md"})"),
            val("file not found: /memories/a.md"));
  for (const core::Hash& h : chain) {
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE hash = ?1", {hash_param(h)}), 0);
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3 AND hash = ?1", {hash_param(h)}), 1);
  }
  // Only the kept file's rows remain.
  EXPECT_EQ(m.count("grains"), 1);
  EXPECT_EQ(m.count("entity_latest"), 1);
  EXPECT_EQ(m.count("heads"), 1);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM triples WHERE p IS NOT NULL"), 1);
  // The registry counts the namespace's grains: four were written and three erased, which leaves
  // 1. A count that was not lowered along with the grains would show 4.
  EXPECT_EQ(m.scalar("SELECT n FROM ns_reg"), 1);
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories"})"), "Directory: /memories\n/memories/keep.md");
  EXPECT_EQ(content(m.store(), "/memories/keep.md"), "k");
}

// A hold is a meta row named "hold:" plus the namespace, and its JSON supplies the name and the
// reason quoted in the refusal.
TEST(MemoryToolDelete, RefusesTheRootAndHeldNamespaces) {
  TempMemory m;
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"delete","path":"/memories"})"), val("refusing to delete the root"));
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"x"})");
  ASSERT_TRUE(m.store().meta_put("hold:notes", R"({"placed_by":"legal","because":"case 7"})").has_value());
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"delete","path":"/memories/a.md"})"),
            "STO-E009: namespace 'notes' is under a legal hold placed by legal (case 7) \u2014 destruction "
            "refuses until the hold is released, or is overridden explicitly");
  // A hold that cannot be parsed still blocks the delete. Treating it as no hold would let damaged
  // data lift the protection.
  ASSERT_TRUE(m.store().meta_put("hold:notes", "not json").has_value());
  // Only the start is compared; what follows the colon is left open.
  EXPECT_THAT(refusal_of(m.store(), R"({"command":"delete","path":"/memories/a.md"})"),
              ::testing::StartsWith(val("unreadable hold for 'notes': ")));
  EXPECT_EQ(content(m.store(), "/memories/a.md"), "x");
  // None of the refused deletes logged an erasure, and the file is still readable.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3"), 0);
}

// Erasing touches rows and an in-memory counter, and both must stay as they were when the commit
// fails.
TEST(MemoryToolForget, AFailedCommitErasesNothing) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"x"})");
  const auto chain = versions(m.store(), "/memories/a.md");
  ASSERT_EQ(chain.size(), 1U);
  // Kept for comparison, because a rollback in the database does not by itself restore a counter
  // held in memory.
  const std::int64_t docs = m.store().counters().doc_count;
  m.plan().fail_commit = true;
  EXPECT_FALSE(forget(m.store(), chain[0]).has_value());
  // Ends the injected fault so that the later forget can commit.
  m.plan().disarm();
  EXPECT_EQ(content(m.store(), "/memories/a.md"), "x");
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3"), 0);
  EXPECT_EQ(m.store().counters().doc_count, docs);

  // The same call succeeds now, which shows that the failed attempt left nothing that blocks a
  // retry.
  ASSERT_TRUE(forget(m.store(), chain[0]).has_value());
  EXPECT_EQ(m.store().counters().doc_count, docs - 1);
  // The file was the only one with text, so no posting may remain.
  EXPECT_EQ(m.count("fts_post"), 0);
  auto again = forget(m.store(), chain[0]);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "MEM-E001");
  // The second forget was refused as MEM-E001 and must not add another op 3 row.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3"), 1);
}

// What protects a record is its place in the audit chain, not its shape: a grain with the same
// context keys can be erased like any other.
TEST(MemoryToolForget, RefusesAChainedAuditRecord) {
  TempMemory m;
  // Shaped like one but placed by no chain: an ordinary grain.
  core::Fact lookalike("a", "b", "c");
  lookalike.common().context = nlohmann::json{{"audit", "tier2"}, {"seq", 1}, {"chain_root", true}};
  auto erased = add(m.store(), lookalike);
  ASSERT_TRUE(erased.has_value());
  ASSERT_TRUE(forget(m.store(), *erased).has_value());
  // The audit log's own record is the chain's first.
  ASSERT_TRUE(append_audit(m.store(), core::audit_observation("alice", "forget", "hash:x", std::nullopt, 1, 42)));
  auto head = m.store().meta_get(kAuditHeadKey);
  // The head row reads as a number, a colon and the record's hash in hex. Checking the prefix
  // first makes sure that cutting two characters leaves exactly the hash.
  ASSERT_TRUE(head && *head && (*head)->starts_with("1:"));
  auto hash = core::Hash::from_hex((*head)->substr(2));
  ASSERT_TRUE(hash.has_value());
  auto refusal = forget(m.store(), *hash);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().to_string(),
            val("grain " + hash->to_hex() +
                " is a chained Tier-2 audit record \u2014 the destruction trail is not deletable by hash; an "
                "age-based purge of the audit namespace is the supported path"));
  // The lookalike is gone and the audit record is still there.
  EXPECT_EQ(m.count("grains"), 1);
}

// Only the head's text moves. The new path starts a chain of its own with a single version, and
// the versions under the old path are erased.
TEST(MemoryToolRename, MovesTheFileAsANewChainDerivedFromTheOldHead) {
  TempMemory m;
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"v1"})");
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"v2"})");
  ok(m.store(), R"({"command":"create","path":"/memories/taken.md","file_text":"t"})");
  // Taken before the rename, since the old path has no chain afterwards to read it from.
  const core::Hash old_head = versions(m.store(), "/memories/a.md").front();

  EXPECT_EQ(refusal_of(m.store(), R"({"command":"rename","old_path":"/memories/a.md","new_path":"/memories/taken.md"})"),
            val("target exists: /memories/taken.md"));
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"rename","old_path":"/memories/no.md","new_path":"/memories/b.md"})"),
            val("file not found: /memories/no.md"));
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"rename","old_path":"/memories/a.md","new_path":"/elsewhere/b.md"})"),
            val("path must live under /memories (got '/elsewhere/b.md')"));

  // "path" stands in for a missing "old_path".
  EXPECT_EQ(ok(m.store(), R"({"command":"rename","path":"/memories/a.md","new_path":"/memories/b.md"})"),
            "Renamed /memories/a.md \u2192 /memories/b.md");
  EXPECT_TRUE(versions(m.store(), "/memories/a.md").empty());
  const auto moved = versions(m.store(), "/memories/b.md");
  ASSERT_EQ(moved.size(), 1U);
  auto first = get(m.store(), moved[0]);
  ASSERT_TRUE(first.has_value());
  // The link to the old head is kept as its hash, even though that grain is itself erased by the
  // rename.
  EXPECT_EQ(first->get_str("derived_from"), old_head.to_hex());
  // A create sets this field to "agent"; the grain a rename writes has none.
  EXPECT_EQ(first->get_str("source_type"), std::nullopt);
  EXPECT_EQ(first->get_str("object"), version_key("v2"));
  EXPECT_EQ(content(m.store(), "/memories/b.md"), "v2");
  // One row for each of the two old versions; the three refused renames before added none.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM oplog WHERE op = 3"), 2);
}

// The path rule is textual: it refuses any "..", even inside a file name such as a..b.md, and a
// doubled slash. A path that is missing or not a string is reported as empty.
TEST(MemoryToolRefusals, PathRuleAndUnknownCommands) {
  TempMemory m;
  // The command name is checked before the path, as {"command":3} has no path and is still
  // reported as an unknown command. Names are case-sensitive, so "View" is unknown.
  const struct {
    const char* command;
    std::string expected;
  } cases[] = {
      {R"({"command":"view"})", val("path must live under /memories (got '')")},
      {R"({"command":"view","path":"/memories/../etc"})",
       val("path must live under /memories (got '/memories/../etc')")},
      {R"({"command":"create","path":"/memories//a.md"})",
       val("path must live under /memories (got '/memories//a.md')")},
      {R"({"command":"create","path":"/memories/a..b.md"})",
       val("path must live under /memories (got '/memories/a..b.md')")},
      {R"({"command":"delete","path":"/tmp/a.md"})", val("path must live under /memories (got '/tmp/a.md')")},
      {R"({"command":"view","path":7})", val("path must live under /memories (got '')")},
      {R"({"command":"View","path":"/memories"})", val("unknown memory command: View")},
      {R"({"path":"/memories"})", val("unknown memory command: ")},
      {R"({"command":3})", val("unknown memory command: ")},
      {R"(["view","/memories"])", val("unknown memory command: ")},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(m.store(), c.command), c.expected) << c.command;
  EXPECT_EQ(m.count("grains"), 0);
}

// Every byte of the memory file and its sidecars, read after the handle
// let go of them.
std::string file_bytes(TempMemory& m) {
  m.reopen(testing::with_anon_key());
  std::string all;
  // Walks the directory that holds the memory, so files kept in subdirectories are read as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(m.path()).parent_path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The policy has to be in force before the text arrives, as the raw address must not reach the
// disk even for a moment that a later rewrite would cover.
TEST(MemoryToolIngress, FileTextIsPseudonymizedBeforeItIsStored) {
  TempMemory m(testing::with_anon_key());
  ASSERT_TRUE(m.store().meta_put("anon:notes", R"({"mode":"both","scope":"memory"})").has_value());
  m.reopen(testing::with_anon_key());
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"write to zed@example.com"})");
  const std::string stored = content(m.store(), "/memories/a.md");
  EXPECT_THAT(stored, ::testing::StartsWith("write to [EMAIL_"));
  // Searching the raw files also finds copies that no command would show, for instance in an index
  // or a sidecar.
  EXPECT_EQ(file_bytes(m).find("zed@example.com"), std::string::npos);

  // Reopened without the key material the policy was declared with, the
  // ingress step fails and nothing is written.
  m.reopen();
  // The message says "ingress" although the policy declares "both", since that mode includes the
  // ingress step. The create fails instead of storing the text as it came.
  EXPECT_EQ(refusal_of(m.store(), R"({"command":"create","path":"/memories/new.md","file_text":"Alice"})"),
            val("anonymization mode \"ingress\" needs an encrypted memory (the value-derived token key is "
                "HKDF-derived from the page key)"));
  // The one grain is the file written earlier with the key.
  EXPECT_EQ(m.count("grains"), 1);
}

TEST(MemoryToolRefusals, WritesPassTheReadOnlyCheck) {
  TempMemory m;
  // Written while the memory is still writable, so that the read-only handle has something to view
  // and to refuse to change.
  ok(m.store(), R"({"command":"create","path":"/memories/a.md","file_text":"x"})");

  KelnoOptions read_only;
  read_only.read_only = true;
  m.reopen(read_only);
  EXPECT_EQ(ok(m.store(), R"({"command":"view","path":"/memories/a.md"})"), "   1: x");
  for (const char* command : {R"({"command":"create","path":"/memories/a.md","file_text":"y"})",
                              R"({"command":"delete","path":"/memories/a.md"})"}) {
    // Uses the plain runner, since the error code is compared here and not the rendered message.
    auto result = run_memory_command(m.store(), command);
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error().code(), "STO-E004") << command;
  }
}

}  // namespace
}  // namespace kelno::store
