/*
 * Answers the model list and the Ollama routes, with two different attitudes to an Ollama failure.
 * For the list, fetch_ollama_tags() turns any failure into a log line and nullopt, and
 * model_list() then works from the configuration alone. The /ollama routes go through
 * checked_passthrough(), which checks the key, lets ollama_passthrough() make the call and turns
 * an error from either into a response.
 */
#include "models/models.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "client/http_client.hpp"
#include "http/error_answer.hpp"
#include "http/json_body.hpp"
#include "http/status.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "routing/auth.hpp"
#include "routing/upstream.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {


// Collects entries in the order they are added and drops an id already present, so the order of
// the add() calls decides who owns a duplicate.
class ModelListBuilder {
 public:
  void add(std::string_view id, std::string_view owned_by) {
    // emplace() reports false for a known id. If the local model and an upstream both offer "m",
    // the local entry, added first, stays and the upstream's is dropped.
    if (!seen_.emplace(id).second) return;
    data_.push_back(json::Value::object({
        {"created", kModelCreated},
        {"id", id},
        {"object", "model"},
        {"owned_by", owned_by},
    }));
  }
  // Callable only on an rvalue because it moves the entries out, which leaves the builder spent.
  json::Value finish() && { return json::Value::object({{"data", std::move(data_)}, {"object", "list"}}); }

 private:
  std::unordered_set<std::string> seen_;
  json::Array data_;
};

// Ollama's tag list, or nullopt after the WARN line that says why there is none.
net::awaitable<std::optional<json::Value>> fetch_ollama_tags(const AppState& state) {
  client::Request request;
  request.method = "GET";
  request.url = ollama_base_url(state.config) + "/api/tags";
  // Copied before the request is moved away, since the decode failure below still needs the
  // address.
  const std::string url = request.url;
  auto sent = co_await state.client->send(std::move(request));
  if (!sent) {
    logging::warn(logging::kServerTarget, "Ollama /api/tags unreachable: {}", sent.error().text());
    co_return std::nullopt;
  }
  // Only 2xx counts as success: a 302 or a 404 is logged and its body is not read.
  if (sent->status < 200 || sent->status > 299) {
    logging::warn(logging::kServerTarget, "Ollama /api/tags returned status {}", http::status_text(sent->status));
    co_return std::nullopt;
  }
  auto body = co_await sent->body.read_all();
  if (!body) {
    // A body that breaks off while being read is logged with the same words as one that is not
    // JSON; only the detail after the colon differs.
    logging::warn(logging::kServerTarget, "Failed to parse Ollama /api/tags response: {}", body.error().text());
    co_return std::nullopt;
  }
  auto doc = json::parse(*body);
  if (!doc) {
    const auto failure = client::ClientError::decode(url, doc.error().detail());
    logging::warn(logging::kServerTarget, "Failed to parse Ollama /api/tags response: {}", failure.text());
    co_return std::nullopt;
  }
  co_return std::move(*doc);
}

}  // namespace

json::Value model_list(const Config& config, const json::Value* ollama_tags) {
  ModelListBuilder list;
  // The order sets the precedence for duplicate ids: the local model, then the upstreams in
  // configured order, then Ollama's names.
  list.add(config.llm.model, kOwnedByLocal);
  for (const auto& upstream : config.upstreams)
    for (const auto& model : upstream.models) list.add(model, upstream.name);
  if (ollama_tags) {
    const json::Value* models = ollama_tags->find("models");
    if (models && models->is_array()) {
      for (const auto& element : models->as_array()) {
        const json::Value* name = element.find("name");
        // An element whose name is absent, not a string or empty is skipped on its own; the rest
        // of the list still counts.
        if (name && name->is_string() && !name->as_string().empty()) list.add(name->as_string(), kOwnedByOllama);
      }
    }
  }
  return std::move(list).finish();
}

net::awaitable<http::Response> list_models(const AppState& state) {
  // tags stays in this frame while model_list() reads it through a plain pointer; nullopt becomes
  // a null pointer, which adds no Ollama entries.
  std::optional<json::Value> tags = co_await fetch_ollama_tags(state);
  co_return http::json_response(200, json::write(model_list(state.config, tags ? &*tags : nullptr)));
}

net::awaitable<result<http::Response, AppError>> ollama_passthrough(const AppState& state, std::string_view method,
                                                                   std::string_view path,
                                                                   std::optional<json::Value> body) {
  // Method, path and body are copied or written into the request before the first suspension, so
  // the views need to be valid only until then.
  client::Request request;
  request.method = std::string(method);
  request.url = ollama_base_url(state.config);
  request.url += path;
  // Without a body the request carries no content type either.
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = json::write(*body);
  }
  auto sent = co_await state.client->send(std::move(request));
  // Only a failure to get an answer is an error here. An error status from Ollama is an answer:
  // its 404 goes back as a 404 with Ollama's own body.
  if (!sent) co_return fail(AppError::upstream("Ollama passthrough failed: " + sent.error().text()));
  const unsigned status = sent->status;
  auto bytes = co_await sent->body.read_all();
  if (!bytes) co_return fail(AppError::upstream("Failed to read Ollama response: " + bytes.error().text()));
  co_return http::json_response(status, std::move(*bytes));
}

namespace {

net::awaitable<http::Response> checked_passthrough(const AppState& state, const http::HeaderList& headers,
                                                   std::string_view method, std::string_view path,
                                                   std::optional<json::Value> body) {
  // The key check comes first, so a refused caller causes no request to Ollama. It looks at the
  // first authorization header.
  if (auto admitted = check_auth(http::first_value(headers, "authorization"), state.config); !admitted)
    co_return http::error_response(std::move(admitted).error());
  // Both failure kinds become responses here, so the handlers below have no error path of their
  // own for the call.
  auto answer = co_await ollama_passthrough(state, method, path, std::move(body));
  if (!answer) co_return http::error_response(std::move(answer).error());
  co_return std::move(*answer);
}

}  // namespace

net::awaitable<http::Response> ollama_tags(const AppState& state, const http::HeaderList& headers) {
  std::optional<json::Value> no_body;
  co_return co_await checked_passthrough(state, headers, "GET", "/api/tags", std::move(no_body));
}

net::awaitable<http::Response> ollama_ps(const AppState& state, const http::HeaderList& headers) {
  std::optional<json::Value> no_body;
  co_return co_await checked_passthrough(state, headers, "GET", "/api/ps", std::move(no_body));
}

net::awaitable<http::Response> ollama_show(const AppState& state, const http::HeaderList& headers,
                                          std::string_view body) {
  auto value = json::parse(body);
  if (!value) {
    const json::ReadError& e = value.error();
    // Text that is not well-formed JSON and text refused for another reason get different error
    // answers.
    co_return e.malformed() ? http::json_syntax_error(e.detail()) : http::json_data_error(e.detail());
  }
  // Ollama receives the parsed value written out again, not the client's original bytes, so
  // spacing and key order may differ.
  std::optional<json::Value> sent_body(std::move(*value));
  co_return co_await checked_passthrough(state, headers, "POST", "/api/show", std::move(sent_body));
}

}  // namespace tollmark
