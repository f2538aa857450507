/*
 * Turns the streamed bodies of three chat APIs into one ToolCallResponse each. A line goes first
 * to scanned(), which takes plain text chunks, and is parsed whole when that declines; both paths
 * write the same members, so the two kinds of line may alternate freely. finish() runs once, after
 * the last line, because it moves the gathered members out. It does not consult error_, so the
 * caller looks at error() before it.
 */
#include "llm/toolcall/stream_accumulators.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "llm/json_path.hpp"
#include "llm/toolcall/exchange.hpp"
#include "llm/toolcall/replies.hpp"

namespace kelno::llm::toolcall {
namespace {

using core::Json;
using run::ToolCallError;

// The em dash as its three UTF-8 bytes, so the messages do not depend on the encoding of the
// source file.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The payload of a server-sent "data:" line; none for every other line.
std::optional<std::string_view> data_of(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  // The space after the colon is optional in server-sent events, and a line may still end in a
  // carriage return. Trimming covers both, so "data: [DONE]" and "data:[DONE]\r" both give exactly
  // "[DONE]".
  return core::trim_white_space(line.substr(5));
}

// Callers turn a missing index into 0, so pieces without one all gather in the same entry.
std::optional<std::uint64_t> index_of(const Json& v) { return count_of(find_path(v, "/index")); }

// A chunk without the name leaves the earlier one in place; a later name replaces it.
void keep_model(const Json& v, std::string_view pointer, std::optional<std::string>& model) {
  if (const std::string* m = text_at(v, pointer)) model = *m;
}

// False for a value that is present but not a string, such as "content": null, as well as for one
// not found.
bool is_text(const std::optional<ScannedValue>& v) { return v && v->kind == ScannedKind::String; }

// A scanned reply text, when it is one and not empty, to the sink and onto
// the reply.
void deliver(const std::optional<ScannedValue>& v, const run::TextSink& sink, std::string& reply) {
  if (!is_text(v)) return;
  const std::string t = v->text();
  // The parsed paths of OpenAiStream and OllamaStream skip empty pieces too, so the sink sees the
  // same calls whichever path read the chunk.
  if (t.empty()) return;
  sink(t);
  reply += t;
}

// What the chunks' readers look up, in the order of the slots below.
constexpr std::string_view kOpenAiPaths[] = {"/model", "/choices/0/delta/content", "/choices/0/delta/tool_calls",
                                             "/choices/0/finish_reason", "/usage"};
// Each value is the position of its path in the array above: kToolCalls is 2 because its path is
// the third entry. A path added to one list alone would make the later names look up the wrong
// values.
enum OpenAiSlot : std::size_t { kModel, kContent, kToolCalls, kFinish, kUsage };
constexpr std::string_view kAnthropicPaths[] = {"/type", "/index", "/delta/type", "/delta/text"};
enum AnthropicSlot : std::size_t { kType, kIndex, kDeltaType, kDeltaText };
// The time stamp is read by no one: it is scanned only to be named as
// varying, since every chunk of a stream carries a new one.
constexpr std::string_view kOllamaPaths[] = {"/model", "/message/content", "/message/tool_calls", "/done",
                                             "/created_at"};
// An unscoped enum puts its names into the enclosing namespace, where kModel and kContent are
// already taken, hence the longer names.
enum OllamaSlot : std::size_t { kOllamaModel, kOllamaContent, kOllamaToolCalls, kOllamaDone, kOllamaCreatedAt };

// The strings that change from one delta chunk to the next (see ChunkScan).
constexpr std::size_t kOpenAiVarying[] = {kContent};
constexpr std::size_t kAnthropicVarying[] = {kDeltaText};
constexpr std::size_t kOllamaVarying[] = {kOllamaContent, kOllamaCreatedAt};

}  // namespace

// ---- OpenAI-compatible ----

OpenAiStream::OpenAiStream(const run::TextSink& sink) : sink_(sink), scan_(kOpenAiPaths, kOpenAiVarying) {}

// The parsed path below, for a chunk without tool calls or usage.
bool OpenAiStream::scanned(std::string_view data) {
  // Every reason to decline is checked before a member changes or the sink is called. The parsed
  // path starts the chunk afresh, so text delivered here before returning false would be delivered
  // twice.
  if (!scan_.scan(data) || scan_.found(kToolCalls)) return false;
  // A stream asked for usage carries "usage": null on its ordinary chunks. Null holds no counts,
  // so those chunks can stay on the scan.
  if (const auto& usage = scan_.found(kUsage); usage && usage->kind != ScannedKind::Null) return false;
  if (is_text(scan_.found(kModel))) model_ = scan_.found(kModel)->text();
  deliver(scan_.found(kContent), sink_, text_);
  if (is_text(scan_.found(kFinish))) finish_reason_ = scan_.found(kFinish)->text();
  return true;
}

bool OpenAiStream::line(std::string_view raw) {
  auto data = data_of(raw);
  if (!data) return true;
  // Compared before any parsing: the marker is not a JSON object, and the parser would turn a
  // normal end into an error.
  if (*data == "[DONE]") return false;
  if (scanned(*data)) return true;
  auto chunk = core::parse_json(*data);
  if (!chunk) {
    error_ = ToolCallError{"stream chunk does not parse: " + chunk.error().to_string(), false, false};
    return false;
  }
  keep_model(*chunk, "/model", model_);
  if (const Json* delta = find_path(*chunk, "/choices/0/delta")) {
    if (const std::string* t = text_at(*delta, "/content"); t && !t->empty()) {
      sink_(*t);
      text_ += *t;
    }
    if (const Json* calls = find_path(*delta, "/tool_calls"); calls && calls->is_array()) {
      for (const Json& c : *calls) {
        // A call arrives in pieces tied together by index alone: the first usually brings id and
        // name, later ones just more argument text. Pieces {"a" and :1} under index 0 join to
        // {"a":1}. The map creates a slot on first use and keeps the calls in index order for
        // finish().
        Slot& slot = slots_[index_of(c).value_or(0)];
        // The id is replaced while name and arguments grow, so an id repeated in a later piece
        // stays whole.
        if (const std::string* id = text_at(c, "/id")) slot.id = *id;
        if (const std::string* n = text_at(c, "/function/name")) slot.name += *n;
        if (const std::string* a = text_at(c, "/function/arguments")) slot.arguments += *a;
      }
    }
  }
  // A null or missing reason leaves the one already kept, so the closing usage chunk, which has no
  // choices, does not wipe it.
  if (const std::string* f = text_at(*chunk, "/choices/0/finish_reason")) finish_reason_ = *f;
  // Usage counts only with both counts: half a usage report cannot be
  // charged, so it is no usage at all.
  if (const Json* usage = find_path(*chunk, "/usage"); usage && !usage->is_null()) {
    auto in = count_of(find_path(*usage, "/prompt_tokens"));
    auto out = count_of(find_path(*usage, "/completion_tokens"));
    if (in && out) {
      input_ = *in;
      output_ = *out;
      // Stays empty when the report does not mention cached tokens, which keeps "not reported"
      // apart from zero.
      cached_ = count_of(find_path(*usage, "/prompt_tokens_details/cached_tokens"));
      usage_seen_ = true;
    }
  }
  return true;
}

run::ToolCallResult OpenAiStream::finish() {
  // Checked before anything is moved out: text and tool calls alone do not make a successful
  // reply.
  if (!usage_seen_) {
    return std::unexpected(ToolCallError{
        "stream ended without usage " + std::string(kEmDash) +
            " the request must set stream_options.include_usage (a backend that cannot report usage cannot serve "
            "budgeted runs)",
        false, false});
  }
  run::ToolCallResponse out;
  for (auto& [_, slot] : slots_) {
    // args_pair gives the JSON value first and the raw text second, while ToolCallOut takes the
    // raw text first.
    auto [args, raw] = args_pair(std::move(slot.arguments));
    out.tool_calls.push_back(run::ToolCallOut{std::move(slot.id), std::move(slot.name), std::move(raw), std::move(args)});
  }
  // A reply of tool calls alone leaves text unset rather than set to an empty string.
  if (!text_.empty()) out.text = std::move(text_);
  out.stop_reason = openai_stop(finish_reason_ ? &*finish_reason_ : nullptr);
  out.input_tokens = input_;
  out.output_tokens = output_;
  out.cached_input_tokens = cached_;
  out.served_model = std::move(model_);
  return out;
}

// ---- Anthropic ----

AnthropicStream::AnthropicStream(const run::TextSink& sink) : sink_(sink), scan_(kAnthropicPaths, kAnthropicVarying) {}

// The content_block_delta branch of `event` for a text delta (or one
// without a delta type); every other event is parsed.
bool AnthropicStream::scanned(std::string_view data) {
  // As in OpenAiStream, declining must come before blocks_ or the sink is touched, since event()
  // handles the whole event again.
  if (!scan_.scan(data) || !is_text(scan_.found(kType))) return false;
  if (!scan_.found(kType)->is("content_block_delta")) return false;
  std::uint64_t index = 0;
  if (const auto& i = scan_.found(kIndex); i && i->kind == ScannedKind::Number) {
    auto digits = i->digits();
    // An index that digits() cannot give as a count is left to the parser rather than filed under
    // block 0.
    if (!digits) return false;
    index = *digits;
  }
  const auto& dt = scan_.found(kDeltaType);
  if (is_text(dt) && !dt->is("text_delta")) return false;
  // The block is created even if no text follows, because event() does so at the same point; a
  // delta without a type then adds nothing on either path.
  Block& b = blocks_[index];
  if (!is_text(dt)) return true;
  if (is_text(scan_.found(kDeltaText))) {
    const std::string t = scan_.found(kDeltaText)->text();
    // Unlike deliver(), this passes an empty piece to the sink as well, and so does the text_delta
    // branch of event().
    sink_(t);
    b.text += t;
  }
  return true;
}

bool AnthropicStream::line(std::string_view raw) {
  auto data = data_of(raw);
  if (!data) return true;
  if (scanned(*data)) return true;
  auto e = core::parse_json(*data);
  if (!e) {
    error_ = ToolCallError{"stream event does not parse: " + e.error().to_string(), false, false};
    return false;
  }
  return event(*e);
}

// Applies one parsed event and returns false at message_stop or an error event. The usual order is
// message_start, then for each block a start and its deltas, then message_delta and message_stop.
// Types without a branch here, such as ping or content_block_stop, change nothing and reading goes
// on.
bool AnthropicStream::event(const Json& e) {
  if (!e.is_object() || e.empty()) return true;
  const std::string* type = text_at(e, "/type");
  if (type == nullptr) return true;
  if (*type == "error") {
    const Json* err = find_path(e, "/error");
    const std::string detail = err ? first_chars(core::write_sorted(*err), 300) : std::string();
    error_ = ToolCallError{"stream error event: " + detail, false, false};
    return false;
  }
  if (*type == "message_stop") return false;
  if (*type == "message_start") {
    keep_model(e, "/message/model", model_);
    if (const Json* usage = find_path(e, "/message/usage")) {
      // A missing input count becomes 0 here, but that does not make usage complete: usage_seen_
      // is set by message_delta alone.
      input_ = count_of(find_path(*usage, "/input_tokens")).value_or(0);
      cached_ = count_of(find_path(*usage, "/cache_read_input_tokens"));
    }
    return true;
  }
  if (*type == "message_delta") {
    if (const std::string* s = text_at(e, "/delta/stop_reason")) stop_reason_ = *s;
    // Usage is whole only once the output count arrived: a stream cut after
    // its start carries no usage, not zero output tokens.
    if (auto out = count_of(find_path(e, "/usage/output_tokens"))) {
      // Assigned, not added, because the count is a running total: reports of 5 and then 12 mean
      // 12 tokens, not 17.
      output_ = *out;
      usage_seen_ = true;
    }
    return true;
  }
  if (*type == "content_block_start") {
    Block& b = blocks_[index_of(e).value_or(0)];
    const Json* s = find_path(e, "/content_block");
    if (s == nullptr) return true;
    auto block_text = [&](std::string_view p) {
      const std::string* t = text_at(*s, p);
      return t ? *t : std::string();
    };
    b.type = block_text("/type");
    b.id = block_text("/id");
    b.name = block_text("/name");
    // A block may open with text already in it; that text is the first piece and goes to the sink
    // like a delta.
    if (const std::string* t = text_at(*s, "/text"); t && !t->empty()) {
      sink_(*t);
      b.text += *t;
    }
    if (const std::string* t = text_at(*s, "/thinking")) b.thinking += *t;
    if (const std::string* t = text_at(*s, "/signature")) b.signature += *t;
    // The opaque data of a redacted block shares the thinking member; finish() writes it back
    // under "data", chosen by the block's type.
    if (b.type == "redacted_thinking") {
      if (const std::string* t = text_at(*s, "/data")) b.thinking = *t;
    }
    // A block of another type, or of none, is kept as its start event gave it, so that finish()
    // can copy it into the content unchanged.
    if (b.type != "text" && b.type != "tool_use" && b.type != "thinking" && b.type != "redacted_thinking") b.start = *s;
    return true;
  }
  if (*type == "content_block_delta") {
    Block& b = blocks_[index_of(e).value_or(0)];
    const std::string* dt = text_at(e, "/delta/type");
    if (dt == nullptr) return true;
    if (*dt == "text_delta") {
      if (const std::string* t = text_at(e, "/delta/text")) {
        sink_(*t);
        b.text += *t;
      }
    } else if (*dt == "input_json_delta") {
      // A piece is seldom valid JSON by itself, so pieces are only joined here and read as a whole
      // in finish().
      if (const std::string* t = text_at(e, "/delta/partial_json")) b.input_json += *t;
    } else if (*dt == "thinking_delta") {
      if (const std::string* t = text_at(e, "/delta/thinking")) b.thinking += *t;
    } else if (*dt == "signature_delta") {
      if (const std::string* t = text_at(e, "/delta/signature")) b.signature += *t;
    }
  }
  return true;
}

// Walks the blocks in index order and builds two views at once: the plain text and tool calls, and
// the provider's own content array. The array is handed over only if some block does not fit the
// plain view.
run::ToolCallResult AnthropicStream::finish() {
  Json content = Json::array();
  std::string text;
  // Text at index 0 and a tool_use at index 1 leave this false and provider_content unset. One
  // thinking block among them sets it, and then the entire array goes along, text and tool calls
  // included, so the order of the blocks is kept.
  bool needed = false;
  run::ToolCallResponse out;
  for (auto& [_, b] : blocks_) {
    if (b.type == "text") {
      text += b.text;
      content.push_back(Json{{"type", "text"}, {"text", b.text}});
    } else if (b.type == "tool_use") {
      // A tool called without arguments may send no input pieces at all; an empty string is not
      // JSON, so it becomes an empty object.
      auto [args, raw] = args_pair(b.input_json.empty() ? std::string("{}") : b.input_json);
      // Copies args and the names into the content first; the next statement moves args away.
      content.push_back(Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", args}});
      out.tool_calls.push_back(run::ToolCallOut{b.id, b.name, std::move(raw), std::move(args)});
    } else if (b.type == "thinking") {
      Json block{{"type", "thinking"}, {"thinking", b.thinking}};
      if (!b.signature.empty()) block["signature"] = b.signature;
      content.push_back(std::move(block));
      needed = true;
    } else if (b.type == "redacted_thinking") {
      Json block{{"type", "redacted_thinking"}, {"data", b.thinking}};
      if (!b.signature.empty()) block["signature"] = b.signature;
      content.push_back(std::move(block));
      needed = true;
    } else if (b.start) {
      content.push_back(*b.start);
      needed = true;
    }
  }
  if (!usage_seen_) {
    return std::unexpected(ToolCallError{
        "anthropic stream carried no usage " + std::string(kEmDash) + " cannot serve budgeted runs", false, false});
  }
  if (!text.empty()) out.text = std::move(text);
  out.stop_reason = anthropic_stop(stop_reason_ ? &*stop_reason_ : nullptr);
  out.input_tokens = input_;
  out.output_tokens = output_;
  out.cached_input_tokens = cached_;
  if (needed) out.provider_content = std::move(content);
  out.served_model = std::move(model_);
  return out;
}

// ---- Ollama ----

OllamaStream::OllamaStream(const run::TextSink& sink) : sink_(sink), scan_(kOllamaPaths, kOllamaVarying) {}

// The parsed path below, for a chunk that neither carries tool calls nor
// ends the stream.
bool OllamaStream::scanned(std::string_view line) {
  if (!scan_.scan(line) || scan_.found(kOllamaToolCalls)) return false;
  // The final chunk carries the counts and the reason, which the parsed path alone reads. A
  // "done": false chunk stays on the scan.
  if (const auto& done = scan_.found(kOllamaDone); done && done->kind == ScannedKind::Boolean && done->raw == "true") {
    return false;
  }
  if (is_text(scan_.found(kOllamaModel))) model_ = scan_.found(kOllamaModel)->text();
  deliver(scan_.found(kOllamaContent), sink_, text_);
  return true;
}

// The body is one JSON object per line with no "data:" prefix, so the whole trimmed line is the
// chunk and a blank line is skipped.
bool OllamaStream::line(std::string_view raw) {
  const std::string_view line = core::trim_white_space(raw);
  if (line.empty()) return true;
  if (scanned(line)) return true;
  auto chunk = core::parse_json(line);
  if (!chunk) {
    error_ = ToolCallError{"stream line does not parse: " + chunk.error().to_string(), false, false};
    return false;
  }
  keep_model(*chunk, "/model", model_);
  if (const std::string* t = text_at(*chunk, "/message/content"); t && !t->empty()) {
    sink_(*t);
    text_ += *t;
  }
  if (const Json* calls = find_path(*chunk, "/message/tool_calls"); calls && calls->is_array()) {
    for (const Json& c : *calls) {
      const std::string* id = c.is_object() ? text_at(c, "/id") : nullptr;
      const std::string* name = text_at(c, "/function/name");
      const Json* args = find_path(c, "/function/arguments");
      // A call without an id is named by its position in the whole reply, not in its chunk: with
      // two calls gathered, the next becomes "call_2". Arguments come as finished JSON, so there
      // is no raw text to keep, and missing arguments become JSON null.
      calls_.push_back(run::ToolCallOut{id ? *id : "call_" + std::to_string(calls_.size()), name ? *name : std::string(),
                                        std::nullopt, args ? *args : Json(nullptr)});
    }
  }
  // Comes after text and tool calls so that whatever the final chunk itself carries is gathered
  // before reading stops.
  if (const Json* done = find_path(*chunk, "/done"); chunk->is_object() && done && done->is_boolean() && done->get<bool>()) {
    done_ = true;
    if (const std::string* r = text_at(*chunk, "/done_reason")) done_reason_ = *r;
    input_ = count_of(find_path(*chunk, "/prompt_eval_count"));
    output_ = count_of(find_path(*chunk, "/eval_count"));
    return false;
  }
  return true;
}

run::ToolCallResult OllamaStream::finish() {
  // A stream cut before its final chunk fails here even if text was delivered, and so does a final
  // chunk lacking either count.
  if (!done_ || !input_ || !output_) {
    return std::unexpected(ToolCallError{
        "ollama stream carried no eval counts " + std::string(kEmDash) + " cannot serve budgeted runs", false, false});
  }
  run::ToolCallResponse out;
  if (!text_.empty()) out.text = std::move(text_);
  // Must ask calls_ before it is moved out a few lines below.
  out.stop_reason = ollama_stop(done_reason_ ? &*done_reason_ : nullptr, !calls_.empty());
  out.input_tokens = *input_;
  out.output_tokens = *output_;
  out.tool_calls = std::move(calls_);
  out.served_model = std::move(model_);
  return out;
}

}  // namespace kelno::llm::toolcall
