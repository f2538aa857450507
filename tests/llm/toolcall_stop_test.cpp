#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "llm/provider/clients.hpp"
#include "llm/support/stalling_server.hpp"

namespace kelno::llm::provider {
namespace {

using testing::StallingServer;
using namespace std::chrono_literals;

using Client = std::function<std::unique_ptr<run::ToolCallLlm>(const std::string& base)>;

run::ToolCallRequest hello() {
  run::ToolCallRequest r;
  r.messages = {run::chat::User{"hi"}};
  r.max_tokens = 64;
  return r;
}

// Every provider client hands the run's deadline and its stop flag to the
// exchange, blocking or streamed: a provider that stalls never holds a run
// past either. The Anthropic client is built on the loopback provider here,
// since its provider string ("anthropic:<model>") names no endpoint.
TEST(ToolCallStop, EveryClientEndsAStalledCallAtTheDeadlineOrTheStopFlag) {
  struct Flavour {
    const char* name;
    Client client;
    std::string keepalive;  // what a stream of this provider sends while it thinks
  };
  const Flavour flavours[] = {
      {"anthropic",
       [](const std::string& base) {
         return std::make_unique<Anthropic>("claude-x", base, std::make_unique<StaticKey>("sk-a"));
       },
       "event: ping\ndata: {\"type\":\"ping\"}\n\n"},
      {"openai",
       [](const std::string& base) {
         return std::make_unique<OpenAiCompat>(base + "/v1", "gpt-x", std::make_unique<StaticKey>("sk-o"));
       },
       ": keepalive\n\n"},
      {"ollama", [](const std::string& base) { return std::make_unique<Ollama>(base, "llama-x"); }, "\n"},
  };
  for (const Flavour& f : flavours) {
    for (const bool streamed : {false, true}) {
      for (const bool by_flag : {false, true}) {
        SCOPED_TRACE(std::string(f.name) + (streamed ? ", streamed" : ", blocking") +
                     (by_flag ? ", stop flag" : ", deadline"));
        // A blocking call gets a head that promises a body it never sends.
        StallingServer provider(streamed ? "Content-Type: text/event-stream\r\n"
                                         : "Content-Type: application/json\r\nContent-Length: 100\r\n",
                                streamed ? f.keepalive : "");
        const auto client = f.client(provider.base());
        std::atomic<bool> raised{false};
        run::ToolCallRequest request = hello();
        request.stop.flag = &raised;
        if (!by_flag) request.stop.deadline = std::chrono::steady_clock::now() + 300ms;
        std::thread raiser;
        if (by_flag) raiser = std::thread([&] {
          EXPECT_TRUE(provider.wait_until_asked()) << "no request reached the provider";
          raised = true;
        });
        const run::ToolCallResult result =
            streamed ? client->call_streaming(request, [](std::string_view) {}) : client->call(request);
        if (raiser.joinable()) raiser.join();
        ASSERT_FALSE(result.has_value());
        const std::string expected = by_flag ? "stopped by the caller" : "stopped at the caller's deadline";
        EXPECT_TRUE(result.error().message.find(expected) != std::string::npos) << result.error().message;
        EXPECT_TRUE(provider.client_hung_up()) << "the provider's give-up ended the call";
      }
    }
  }
}

}  // namespace
}  // namespace kelno::llm::provider
