/*
 * Answers POST /v1/responses for tests the way a relay would. answer first checks the bearer key
 * against the FakeAccounts it was given, then checks the body, and for a good request builds a
 * three-event server-sent stream: created, the finished output item, then completed with usage.
 * The assistant's text is reply_text applied to the last user prompt. Every call, whatever its
 * status, is appended to calls_ under mutex_ for calls() to copy. install binds the route to this
 * object, so the server must not outlive it.
 */
#include "support/fake_relay_responses.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessera/util/ascii.h"

namespace tessera::testing {

namespace {

using Json = nlohmann::ordered_json;

// The text of the last user message of a Responses request's "input"; its content is a text or a list of
// parts of which the input_text ones count.
std::string last_user_text(const Json& input) {
  // Later user messages overwrite `found`, so the last one wins, and inside a part list the last
  // input_text part wins. For example
  // [{role:user,content:"a"},{role:user,content:[{type:input_text,text:"b"}]}] gives "b". A
  // non-array input gives "".
  std::string found;
  if (!input.is_array()) return found;
  for (const auto& item : input) {
    if (!item.is_object() || item.value("role", "") != "user") continue;
    // An item with no "type" still counts; only an explicit type other than "message" is skipped.
    if (item.contains("type") && item["type"] != "message") continue;
    // A missing content becomes JSON null, which is neither a string nor an array, so the item is
    // skipped.
    const Json& content = item.contains("content") ? item["content"] : Json();
    if (content.is_string()) {
      found = content.get<std::string>();
      continue;
    }
    if (!content.is_array()) continue;
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "input_text" && part.contains("text") &&
          part["text"].is_string()) {
        found = part["text"].get<std::string>();
      }
    }
  }
  return found;
}

std::string event(const Json& data) {
  // Frames one SSE event as "event: <type>\ndata: <json>\n\n". at() throws if `data` has no
  // "type".
  return "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

Reply invalid_request(const std::string& message) {
  Json error = Json::object();
  error["message"] = message;
  error["type"] = "invalid_request_error";
  error["param"] = nullptr;
  error["code"] = nullptr;
  return Reply::json(400, Json{{"error", error}}.dump());
}

}  // namespace

void FakeResponses::install(FakeServer& server) {
  server.on("POST", "/v1/responses", [this](const RecordedRequest& request) { return answer(request); });
}

std::vector<FakeResponses::Call> FakeResponses::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Reply FakeResponses::answer(const RecordedRequest& request) {
  Call call;
  // Names are stored in lower case, so two headers that differ only in case collapse and the later
  // one wins. Authorization is left out so the key shows only in call.key.
  for (const auto& [name, value] : request.headers) {
    if (util::ascii_lower(name) != "authorization") call.headers[util::ascii_lower(name)] = value;
  }
  const std::string authorization = request.header("Authorization").value_or("");
  // Only the exact, case-sensitive "Bearer " prefix counts, and substr(7) skips its seven
  // characters. Any other scheme leaves the key "".
  if (authorization.rfind("Bearer ", 0) == 0) call.key = authorization.substr(7);

  Reply reply;
  // With exceptions off, a malformed body parses to a discarded value that is not an object, so it
  // takes the 400 branch.
  const Json body = Json::parse(request.body, nullptr, false);
  // The key is checked before the body, so a bad key is refused even when the body is also bad,
  // and model and prompt stay "".
  if (!accounts_.api_key_active(call.key)) {
    const FakeAccounts::Answer refusal = FakeAccounts::invalid_api_key();
    reply = Reply::json(refusal.status, refusal.body.dump());
  } else if (!body.is_object() || !body.contains("model") || !body["model"].is_string() || !body.contains("input")) {
    reply = invalid_request("model and input are required");
  } else {
    call.model = body["model"].get<std::string>();
    call.prompt = last_user_text(body["input"]);
    // This lock lives only to the end of the else block, so taking it again at the end does not
    // deadlock. It numbers each response: the first is resp_1 and msg_1, the next resp_2.
    std::lock_guard lock(mutex_);
    const std::string id = std::to_string(next_id_++);
    const auto created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    Json response = Json::object();
    response["id"] = "resp_" + id;
    response["object"] = "response";
    response["created_at"] = created_at;
    response["status"] = "in_progress";
    response["model"] = call.model;
    response["output"] = Json::array();

    Json part = Json::object();
    part["type"] = "output_text";
    part["annotations"] = Json::array();
    part["text"] = reply_text(call.prompt);
    Json item = Json::object();
    item["id"] = "msg_" + id;
    item["type"] = "message";
    item["status"] = "completed";
    item["role"] = "assistant";
    item["content"] = Json::array({part});

    // This event gets a copy of `response` while it is still in_progress with empty output. Only
    // after that are status, output and usage changed for the final event.
    std::string stream = event({{"type", "response.created"}, {"sequence_number", 0}, {"response", response}});
    stream +=
        event({{"type", "response.output_item.done"}, {"sequence_number", 1}, {"output_index", 0}, {"item", item}});
    response["status"] = "completed";
    response["output"] = Json::array({item});
    // Fixed usage figures, with total 1200 + 8 = 1208.
    response["usage"] = {{"input_tokens", 1200},
                         {"input_tokens_details", {{"cached_tokens", 0}}},
                         {"output_tokens", 8},
                         {"output_tokens_details", {{"reasoning_tokens", 0}}},
                         {"total_tokens", 1208}};
    stream += event({{"type", "response.completed"}, {"sequence_number", 2}, {"response", response}});
    // Streamed in small chunks, as a relay passes the upstream events on while they come.
    reply = Reply{.status = 200,
                  .body = std::move(stream),
                  .content_type = "text/event-stream",
                  .headers = {{"Cache-Control", "no-cache"}},
                  .chunked = true,
                  .piece_size = 512};
  }
  // Recorded on every branch, so refused and malformed calls also show in calls() with their
  // status.
  call.status = reply.status;
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  return reply;
}

}  // namespace tessera::testing
