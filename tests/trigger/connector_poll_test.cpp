// Polls through real child processes: each connector is a small Python
// script in the test's directory, and the broker it reaches is the poll's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <fstream>
#include <sstream>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "core/json/json_reader.hpp"
#include "run/executor/command_executor.hpp"
#include "store/blob/blob_store.hpp"
#include "trigger/connector/poll.hpp"

namespace kelno::trigger::connector {
namespace {

using core::schedule::TriggerError;

// 64 hex digits stand in for the trigger's address. The tests match it verbatim in messages, in
// the request's trigger field and in the idempotency key.
const std::string kAddress(64, 'b');

// Gives each test its own directory and memory, and polls with whatever settings_ holds when run()
// is called. A test therefore fills settings_ first, through connector() for a host command or
// through connector_code for a grain; a test that does neither polls with no connector configured.
class Poll : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = dir_.open("m.db");
    ASSERT_TRUE(store);
    facade_ = cal::KelnoFacade::with_session(std::move(store), "ns", "alice");
  }

  // A connector script; its command line is recorded for the executor.
  void connector(const std::string& body) {
    // The name is fixed, so a second call in one test overwrites the earlier script and a loop can
    // give each case its own.
    const std::string path = dir_.path("connector.py");
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before a child can read it. The prelude's broker() swallows exceptions on purpose: urlopen
    // raises on an error status or a broken connection, and an uncaught exception would end the
    // script with a failure before body prints its answer.
    std::ofstream(path) << "import json, os, sys, urllib.request\n"
                        << "request = json.load(sys.stdin)\n"
                        << "def broker(url):\n"
                        << "    req = urllib.request.Request(os.environ['KELNO_EGRESS_URL'],\n"
                        << "        data=json.dumps({'url': url, 'method': 'GET'}).encode(),\n"
                        << "        headers={'X-Kelno-Egress-Token': os.environ['KELNO_EGRESS_TOKEN']})\n"
                        << "    try:\n"
                        << "        urllib.request.urlopen(req).read()\n"
                        << "    except Exception:\n"
                        << "        pass\n"
                        << body << "\n";
    run::executor::CommandExecutor::Config config;
    config.command = "python3 " + path;
    // Replaces the executor of an earlier call; run() passes settings_ to poll on each call, so
    // the next poll uses the new one.
    settings_.connector_cmd = std::make_shared<run::executor::CommandExecutor>(std::move(config));
  }

  // What the child saved for the test to inspect. If the child never wrote the file this is an
  // empty string, which does not parse as JSON, so the caller's assertion on the parse fails.
  std::string seen() const {
    std::ifstream in(dir_.path("seen.json"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The last argument is the item limit, which the connector sees as max_items 10. A default state
  // has no cursor, as on a trigger's first poll.
  std::expected<PollResponse, TriggerError> run(const core::Trigger& trigger, const store::TriggerState& state = {}) {
    return poll(*facade_, settings_, kAddress, trigger, state, 10);
  }

  // Sets the connector name and no config, scope or connector_tool; tests add those they are
  // about. The name reaches the child as KELNO_TOOL_NAME and appears in the messages.
  static core::Trigger polling(std::string connector = "gh") {
    core::Trigger t(core::TriggerKind::Polling, "sha256:00");
    t.connector = std::move(connector);
    return t;
  }

  // Declared before the facade so that it is destroyed after it: the store inside the facade has
  // its file in this directory.
  cal::testing_support::MemoryDir dir_;
  std::shared_ptr<cal::KelnoFacade> facade_;
  ConnectorSettings settings_;
};

TEST_F(Poll, WithoutAnyConnectorIsNoConnector) {
  auto t = polling();
  t.connector_tool = "   ";  // blank counts as absent
  auto r = run(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "TRG-E003: trigger " + kAddress +
                                       " is due but no connector command is configured for 'gh' — pass "
                                       "connector_cmd, or the poll would silently do nothing");
}

TEST_F(Poll, HostCommandGetsRequestAndBrokerInItsOwnEnvironmentOnly) {
  // The script copies its request and environment into seen.json, then prints a full answer. The
  // two broker variables are read with a default, so a missing one shows up as an empty string in
  // the checks below instead of ending the script with a KeyError.
  connector(
      "json.dump({'request': request, 'url': os.environ.get('KELNO_EGRESS_URL', ''),\n"
      "           'token': os.environ.get('KELNO_EGRESS_TOKEN', ''), 'tool': os.environ['KELNO_TOOL_NAME'],\n"
      "           'key': os.environ['KELNO_IDEMPOTENCY_KEY']}, open('" +
      dir_.path("seen.json") +
      "', 'w'))\n"
      "print(json.dumps({'items': [{'id': 'i1', 'payload': {'n': 1}}], 'cursor': 'c2', 'more': True}))");
  store::TriggerState state;
  // Cursor and fence travel by different ways: the cursor goes into the request, the fence only
  // into the idempotency key, which ends in ":3" here.
  state.cursor = "c1";
  state.fence = 3;
  auto r = run(polling(), state);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->cursor, "c2");
  EXPECT_TRUE(r->more);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].id, "i1");

  auto got = core::parse_json(seen());
  ASSERT_TRUE(got);
  // Compares the whole object, so an extra key fails too: with no config and no scope on the
  // trigger, neither key may appear, not even as null.
  EXPECT_EQ((*got)["request"],
            *core::parse_json(R"({"connector":"gh","cursor":"c1","max_items":10,"trigger":")" + kAddress + R"("})"));
  // The broker's port differs from run to run, so only the loopback prefix is compared, and of the
  // token only its length.
  EXPECT_TRUE((*got)["url"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_EQ((*got)["token"].get<std::string>().size(), 48u);
  EXPECT_EQ((*got)["tool"], "gh");
  EXPECT_EQ((*got)["key"], kAddress + ":3");
  // The hand-off never went through this process's environment.
  EXPECT_EQ(std::getenv("KELNO_EGRESS_URL"), nullptr);
  EXPECT_EQ(std::getenv("KELNO_EGRESS_TOKEN"), nullptr);
}

TEST_F(Poll, AnswersThatAreNotResponses) {
  // print is a Python expression, not JSON: the script passes it through json.dumps, which is why
  // the cases use single quotes.
  struct Case {
    const char* print;
    const char* detail;  // empty: the answer reads as an empty response
  };
  // An error text is trimmed, and a code is shown in brackets only when it is not empty. An empty
  // error text is no error at all, so that answer reads as a plain empty response. The column in
  // the last case counts the text json.dumps prints, with a space after each colon: in {"items":
  // [{"id": 3}]} the 3 is character 19.
  const Case cases[] = {
      {"{'error': '  rate limited  '}", "the connector reported an error: rate limited"},
      {"{'error': 'nope', 'code': 'E42'}", "the connector reported an error [E42]: nope"},
      {"{'error': 'nope', 'code': ''}", "the connector reported an error: nope"},
      {"{'error': '', 'items': []}", ""},
      // Read from the printed text, so the message says where.
      {"{'items': [{'id': 3}]}",
       "response is not a poll response: invalid type: integer `3`, expected a string at line 1 column 19"},
  };
  // The script exits normally in each case, so the failures come from what it printed and not from
  // its exit status.
  for (const auto& c : cases) {
    connector(std::string("print(json.dumps(") + c.print + "))");
    auto r = run(polling());
    if (std::string(c.detail).empty()) {
      ASSERT_TRUE(r) << c.print;
      EXPECT_EQ(*r, PollResponse{});
    } else {
      ASSERT_FALSE(r) << c.print;
      EXPECT_EQ(r.error().to_string(), "TRG-E004: connector for trigger " + kAddress + " failed: " + c.detail);
    }
  }
}

TEST_F(Poll, RefusedEgressWinsOverAValidAnswer) {
  // Three calls to two different URLs, neither under the allowed prefix. broker() hides the
  // refusals from the script, which goes on to print a valid answer, so only the poll's own broker
  // can know of them.
  connector(
      "broker('https://elsewhere.example/a')\n"
      "broker('https://elsewhere.example/a')\n"
      "broker('https://other.example/b')\n"
      "print(json.dumps({'items': [], 'cursor': 'c'}))");
  auto t = polling();
  t.config = *core::parse_json(R"({"int:allowed_outbound_hosts":["https://api.example"]})");
  auto r = run(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "TRG-E009");
  // The text is a list of the form "url (reason), url (reason)", in the order of the calls. The
  // reasons are not compared, only the brackets around them.
  const std::string& list = r.error().second();
  EXPECT_TRUE(list.starts_with("https://elsewhere.example/a (")) << list;
  EXPECT_NE(list.find("), https://other.example/b ("), std::string::npos) << list;
  EXPECT_EQ(list.find("elsewhere", 10), std::string::npos) << "a repeated refusal is listed once: " << list;
}

TEST_F(Poll, AnExchangeThatFailedUpstreamIsTheConnectorsToReport) {
  struct Case {
    const char* calls;
    const char* code;  // empty: the connector's answer stands
  };
  for (const Case& c : {Case{"broker('http://127.0.0.1:1/x')\n", ""},
                        Case{"broker('http://127.0.0.1:1/x')\nbroker('https://elsewhere.example/a')\n", "TRG-E009"}}) {
    SCOPED_TRACE(c.calls);
    connector(std::string(c.calls) + "print(json.dumps({'items': [], 'cursor': 'c'}))");
    auto t = polling();
    t.config = *core::parse_json(R"({"int:allowed_outbound_hosts":["http://127.0.0.1:1"]})");
    auto r = run(t);
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->cursor, "c");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      // The list must name refusals alone; the permitted address whose connection failed does not
      // belong in it.
      EXPECT_EQ(r.error().second().find("127.0.0.1:1"), std::string::npos) << r.error().second();
    }
  }
}

TEST_F(Poll, MalformedAllowListAndFailingCommand) {
  connector("sys.exit(3)");
  auto t = polling();
  // A string where an array is needed. The script would exit with 3, yet the result is TRG-E001
  // and not TRG-E004, so the malformed declaration takes precedence over the command's failure.
  t.config = *core::parse_json(R"({"int:allowed_outbound_hosts":"https://api.example"})");
  auto bad = run(t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "TRG-E001: malformed trigger declaration: int:allowed_outbound_hosts must be an array of URL prefixes");

  // A fresh trigger without the bad config gets as far as the command, and its exit status 3
  // becomes the same TRG-E004 as an error the connector reports in its answer.
  auto failed = run(polling());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "TRG-E004");
}

TEST_F(Poll, ConnectorGrainNeedsTheHostsPin) {
  connector("print('{}')");  // a host command is there, but a grain never falls back to it
  auto t = polling();
  // The blanks around the address are cut before it is used, while the message keeps the "sha256:"
  // prefix as declared.
  t.connector_tool = " sha256:" + std::string(64, 'c') + " ";
  auto r = run(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "TRG-E012: trigger " + kAddress + " cannot run its connector code: connector \"gh\" is a grain (sha256:" +
                                       std::string(64, 'c') +
                                       ") but this host runs no code-carrying connectors — pass allow_executor="
                                       "<address> (and sandbox_cmd for a wasm module)");

  // Even an empty ConnectorCode turns code-carrying connectors on, so the poll now gets past the
  // first refusal and reads the address itself.
  settings_.connector_code = ConnectorCode{};
  t.connector_tool = "not-hex";
  auto not_address = run(t);
  ASSERT_FALSE(not_address);
  EXPECT_TRUE(not_address.error().second().starts_with("connector_tool \"not-hex\" is not a content address: "))
      << not_address.error().second();

  // Well-formed this time, and accepted without the "sha256:" prefix, but nothing is stored under
  // it, so loading the Definition is what fails.
  t.connector_tool = std::string(64, 'c');
  auto missing = run(t);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().second().starts_with("connector Definition " + std::string(64, 'c') + " is unreadable: "))
      << missing.error().second();
}

// A wasm connector that reads blobs through the broker: each host setting it
// needs is checked before anything runs, and the sandbox program then gets
// the module and the request.
TEST_F(Poll, SandboxedGrainNeedsSandboxAndMemoryLocator) {
  // The explicit length is needed because the bytes start with a NUL: built from the literal
  // alone, the string would be empty. 14 is that NUL plus the 13 characters after it.
  const std::string module_bytes("\0asm connector", 14);
  auto uri = facade_->with_store([&](store::Kelno& s) {
    return store::put_blob(s, std::span(reinterpret_cast<const std::uint8_t*>(module_bytes.data()),
                                        module_bytes.size()));
  });
  ASSERT_TRUE(uri);
  auto fields = *core::parse_json(R"({"tool_name":"gh","kind":"definition","runtime":"wasm32-kelno-io",
      "capabilities":[{"blob":{"read":true}}],"config":{"a":1}})");
  // The Definition points at the blob just stored, so the URI is known only now and cannot be part
  // of the literal above.
  fields["executor_uri"] = *uri;
  auto definition = facade_->cal_add("tool", fields);
  ASSERT_TRUE(definition) << definition.error().to_string();
  // A stored grain of the wrong kind: its address is valid and readable, so only the check of the
  // grain's kind can refuse it.
  auto fact = facade_->cal_add("fact", *core::parse_json(R"({"subject":"s","relation":"r","object":"o"})"));
  ASSERT_TRUE(fact);

  auto t = polling();
  t.connector_tool = "sha256:" + fact->to_hex();
  settings_.connector_code = ConnectorCode{};
  auto not_tool = run(t);
  ASSERT_FALSE(not_tool);
  EXPECT_EQ(not_tool.error().second(), "connector_tool " + fact->to_hex() + " is a Fact grain, not a Tool Definition");

  t.connector_tool = definition->to_hex();
  // Padded with blanks to show that entries are trimmed before they are compared. The next refusal
  // is about the sandbox, which means this entry matched.
  settings_.connector_code->allow_executor = {"  " + *uri + " "};
  auto no_sandbox = run(t);
  ASSERT_FALSE(no_sandbox);
  EXPECT_EQ(no_sandbox.error().second(), "connector \"gh\" declares runtime \"wasm32-kelno-io\", which needs the "
                                         "sandbox — pass sandbox_cmd");

  const std::string sandbox = dir_.path("sandbox.sh");
  // Stands in for a sandbox: it saves the request from its standard input and prints a fixed
  // answer without running the module, so the module's bytes need not be real wasm.
  std::ofstream(sandbox) << "#!/bin/sh\ncat > '" << dir_.path("seen.json")
                         << "'\nprintf '{\"items\":[],\"cursor\":\"c9\"}'\n";
  // A file made by ofstream has no execute permission, and the script is started by its path.
  std::filesystem::permissions(sandbox, std::filesystem::perms::owner_all);
  settings_.connector_code->sandbox_cmd = sandbox;
  settings_.connector_code->executor_cache = dir_.path("cache");
  auto no_locator = run(t);
  ASSERT_FALSE(no_locator);
  EXPECT_EQ(no_locator.error().second(), "connector \"gh\" declares {\"blob\": {\"read\": true}} but this host wired "
                                         "the evaluator no memory locator, so the broker cannot serve a blob read");

  // The same file SetUp opened, which is where the module's blob and the Definition are stored.
  settings_.connector_code->memory_locator = dir_.path("m.db");
  t.config = *core::parse_json(R"({"b":2})");
  auto ran = run(t);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->cursor, "c9");
  auto request = core::parse_json(seen());
  ASSERT_TRUE(request) << seen();
  // The Definition's config and the trigger's reach the connector merged into one object: a from
  // the first, b from the second.
  EXPECT_EQ((*request)["config"], *core::parse_json(R"({"a":1,"b":2})"));
}

}  // namespace
}  // namespace kelno::trigger::connector
