/*
 * Routes one chat request and builds its answer when it is not streamed. chat_completions reads
 * the key and flags from the headers, then tries the flows in a fixed order, an earlier check
 * winning over a later one. forward_remote serves the bypass, the fast route's fallback and the
 * default route. It and call_local_llm return transport failures as AppError values, which lets
 * the fast route go on to the remote upstream. `state` is held by reference across suspensions, so
 * it must outlive each call.
 */
#include "chat/handler.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "chat/local.hpp"
#include "chat/remote_request.hpp"
#include "chat/stream.hpp"
#include "client/client_error.hpp"
#include "http/status.hpp"
#include "logging/log.hpp"
#include "routing/auth.hpp"
#include "routing/intent.hpp"
#include "routing/trim.hpp"
#include "routing/upstream.hpp"
#include "text/ascii.hpp"
#include "trace/request_trace.hpp"

namespace tollmark::chat {

namespace net = boost::asio;

namespace {

constexpr std::string_view kTarget = logging::kServerTarget;

// True when the first `x-tollmark-bypass` value is "true" in any ASCII case, nothing more.
bool bypass_requested(const http::HeaderList& headers) {
  auto v = http::first_value(headers, "x-tollmark-bypass");
  return v && text::iequals_ascii(*v, "true");
}

// The first `user-agent` value when it is visible ASCII, else "-".
std::string user_agent_of(const http::HeaderList& headers) {
  auto v = http::first_value(headers, "user-agent");
  if (!v || !text::visible_ascii(*v)) return "-";
  return std::string(*v);
}

// Adds up the bytes content_text gives for each message. Roles, other fields and the JSON around
// them are not counted, so the result is only an estimate of the request's size.
std::uint64_t body_size(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += content_text(m.content).size();
  return total;
}

}  // namespace

net::awaitable<result<http::Response, AppError>> forward_remote(const AppState& state, ChatCompletionRequest request,
                                                                std::optional<std::string> authorization,
                                                                bool bypass) {
  const Config& config = state.config;
  const std::string model = request.model;
  const auto token = bearer_token(authorization);
  const ResolvedUpstream target = resolve_upstream(config, model, token);
  std::optional<std::string> profile;
  if (token) {
    if (const ApiKeyProfile* p = find_profile(config, *token)) profile = p->name;
  }

  RequestTrace trace = RequestTrace::make(model, false, bypass);
  trace.profile = std::move(profile);

  std::uint64_t body_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  // The clock for the log lines is restarted once the messages are measured, so that work is not
  // part of `elapsed`. A bypassed request writes neither log line and needs neither figure.
  if (!bypass) {
    body_bytes = body_size(request.messages);
    start = std::chrono::steady_clock::now();
  }

  RemoteRequest outgoing = build_remote_request(target, request, authorization);
  auto sent = co_await state.client->send(std::move(outgoing.request));
  if (!sent) {
    const client::ClientError& e = sent.error();
    // A send can also fail because the client went away. That is no upstream failure, so nothing
    // is logged for it; the error value is returned either way.
    const bool abandoned = co_await request_abandoned();
    if (!bypass && !abandoned) {
      logging::error(kTarget,
                     "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                     model, elapsed_secs(start), body_bytes, e.is_connect(), e.is_timeout(), client::error_chain(e));
    }
    co_return fail(AppError::upstream("Failed to call upstream: " + e.text()));
  }
  client::Response& answer = *sent;
  const unsigned status = answer.status;
  const http::HeaderList upstream_headers = std::move(answer.headers);
  // The whole body is held in memory before anything is answered, so a connection lost halfway
  // gives an error instead of a cut-off answer.
  auto body = co_await answer.body.read_all();
  if (!body) co_return fail(AppError::upstream("Failed to read upstream response: " + body.error().text()));

  const TokenUsage usage = token_usage(*body);
  trace.prompt_tokens = usage.prompt_tokens;
  trace.completion_tokens = usage.completion_tokens;
  if (!bypass) {
    logging::info(kTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model, elapsed_secs(start),
                  http::status_text(status));
  }

  // The upstream's status is not judged: a 429 or 500 with a readable body is relayed and traced
  // just like a 200.
  http::Response out(status);
  out.add_header("content-type", "application/json");
  for (auto& h : rate_limit_headers(upstream_headers)) out.headers.push_back(std::move(h));
  if (!bypass) {
    // The id is passed on unchanged, but never a value that could break the answer's head
    // (a CR, LF, NUL or other control byte from the upstream).
    auto id = http::first_value(upstream_headers, "x-request-id");
    if (id && text::field_value_bytes(*id)) out.add_header("x-tollmark-request-id", std::string(*id));
  }

  trace.capture_rate_limits(upstream_headers);
  trace.kind = bypass ? TraceKind::RemoteBypass : TraceKind::RemoteNonStream;
  trace.set_elapsed();
  // The trace is moved away here, so its figures, kind and elapsed time must be set before. The
  // answer waits until the sink's record has finished.
  co_await state.trace_sink->record(std::move(trace));

  out.body = std::move(*body);
  co_return std::move(out);
}

net::awaitable<result<http::Response, AppError>> chat_completions(const AppState& state, http::HeaderList headers,
                                                                  ChatCompletionRequest request) {
  const Config& config = state.config;

  // 1. The client authorization and its bearer token.
  std::optional<std::string> authorization = client_authorization(headers);

  // 2. The key check.
  const ApiKeyProfile* profile = nullptr;
  // With no profiles configured there is no key check: every request is admitted, `profile` stays
  // null and classification stays on.
  if (!config.api_key_profiles.empty()) {
    std::optional<std::string_view> auth_view;
    if (authorization) auth_view = *authorization;
    const AuthDecision decision = judge_auth(auth_view, config);
    // A refused request ends here, before the counter, the request line and any upstream call; its
    // key is logged only through mask_key.
    if (!decision.admitted) {
      logging::warn(kTarget,
                    "Auth rejected (chat_completions): key={} reason={} configured_profiles={} requested_model={}",
                    mask_key(decision.token), decision.reason, config.api_key_profiles.size(), request.model);
      co_return fail(AppError::unauthorized(std::string(kInvalidApiKey)));
    }
    profile = decision.profile;
  }
  const bool skip_classification = profile != nullptr && profile->skip_intent_classification;
  std::optional<std::string> profile_name;
  if (profile != nullptr) profile_name = profile->name;

  // 3. Every admitted request counts once.
  state.requests_processed->increment();

  // 4, 5. The bypass flag, the user agent, the request line.
  const bool bypass = bypass_requested(headers);
  const std::string ua = user_agent_of(headers);
  const bool stream = request.stream.value_or(false);
  logging::info(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}, profile={}, ua={}",
                request.model, request.messages.size(), stream, bypass,
                profile_name ? std::string_view(*profile_name) : std::string_view("-"), ua);

  // 6. Streamed requests have a flow of their own.
  if (stream) {
    // Tested before the bypass, so a request with both goes this way. The bypass flag is not among
    // the arguments.
    auto streamed = co_await stream_chat_completion(state, std::move(request), std::move(authorization),
                                                    skip_classification);
    co_return std::move(streamed);
  }

  // 7. The bypass goes straight to the remote upstream.
  if (bypass) {
    // Comes before classification and the local-model check, so even a request naming the local
    // model goes to forward_remote.
    auto forwarded = co_await forward_remote(state, std::move(request), std::move(authorization), true);
    co_return std::move(forwarded);
  }

  // 8. The fast route.
  bool fell_back = false;
  if (!skip_classification) {
    const IntentResult intent = classify_intent(request.messages);
    const auto& fast = config.routing.fast_local_intents;
    // All four conditions must hold. An empty intent list turns the fast route off, and a request
    // already for a local model is left to the later steps.
    const bool fast_route = !is_local_model(request.model, config) && !fast.empty() &&
                            intent_listed(fast, intent.intent) &&
                            reaches_threshold(intent.confidence, config.routing.confidence_threshold);
    if (fast_route) {
      const std::uint64_t budget = local_context_budget(config.llm.max_context);
      std::vector<ChatMessage> trimmed = trim_context(request.messages, budget);
      // `fell_back` stays false on this branch, as no local call was made; the request goes on to
      // the later steps with all its messages.
      if (trimmed.empty()) {
        logging::info(kTarget,
                      "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, "
                      "falling back",
                      intent_name(intent.intent), intent.confidence, request.messages.size());
      } else {
        // A copy with the trimmed messages under the local model; every other field unchanged.
        std::vector<ChatMessage> original = std::move(request.messages);
        ChatCompletionRequest local = request;
        request.messages = std::move(original);
        local.messages = std::move(trimmed);
        local.model = config.llm.model;
        logging::info(kTarget, "Fast routing (non-stream): intent={} conf={:.2f} model={} → local LLM, messages {}/{}",
                      intent_name(intent.intent), intent.confidence, config.llm.model, local.messages.size(),
                      request.messages.size());
        auto answered = co_await call_local_llm(std::move(local), state, profile_name);
        // Any HTTP answer counts here, a local 500 included; only a failed send or body read leads
        // to the fallback.
        if (answered) co_return std::move(answered);
        // The client went away during the local call: nothing is left to fall back for.
        const bool abandoned = co_await request_abandoned();
        if (abandoned) co_return std::move(answered);
        logging::warn(kTarget, "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                      answered.error().display());
        // Keeps step 9 from calling the local model again after it just failed.
        fell_back = true;
      }
    }
  }

  // 9. A request naming the local model goes there, without fallback.
  if (!fell_back && request.model == config.llm.model) {
    auto answered = co_await call_local_llm(std::move(request), state, std::move(profile_name));
    co_return std::move(answered);
  }

  // 10. Every other request, and the fast route's fallback.
  auto forwarded = co_await forward_remote(state, std::move(request), std::move(authorization), false);
  co_return std::move(forwarded);
}

}  // namespace tollmark::chat
