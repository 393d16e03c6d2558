/*
 * Answers a streaming chat request by sending it to the local model or a remote upstream and
 * wrapping the reply in an event stream that carries the request's trace. A confident, listed
 * intent can move a remote request to the local model with trimmed messages; such a request may
 * later return once to the upstream of the model first asked for. A request that named the local
 * model itself gets no such fallback. The original model name and messages are therefore saved
 * before routing changes them. After each send or body read the flow checks for cancellation
 * before it acts on the result.
 */
#include "chat/stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "chat/probe.hpp"
#include "chat/relay.hpp"
#include "chat/remote_request.hpp"
#include "client/http_client.hpp"
#include "errors/errors.hpp"
#include "http/status.hpp"
#include "logging/log.hpp"
#include "routing/intent.hpp"
#include "routing/trim.hpp"
#include "routing/upstream.hpp"
#include "text/utf8.hpp"
#include "trace/request_trace.hpp"

namespace tollmark::chat {

namespace net = boost::asio;

namespace {

constexpr std::string_view kTarget = logging::kServerTarget;

std::string_view kind_name(client::ClientError::Kind kind) {
  using K = client::ClientError::Kind;
  // With no default label, a compiler can warn when a kind is added and not handled here. The
  // return below covers a value outside the list.
  switch (kind) {
    case K::Builder: return "Builder";
    case K::Request: return "Request";
    case K::Redirect: return "Redirect";
    case K::Body: return "Body";
    case K::Decode: return "Decode";
  }
  return "Request";
}

// The failure's debug form for the connect-failure line:
// ClientError { kind: Request, url: "http://…", causes: ["…", …], connect: true, timeout: false }.
std::string debug_form(const client::ClientError& e) {
  std::string causes;
  for (const auto& c : e.causes()) {
    if (!causes.empty()) causes += ", ";
    causes += debug_quote(c);
  }
  // Doubled braces print as single ones, since fmt reads a lone brace as the start of a
  // placeholder.
  return fmt::format("ClientError {{ kind: {}, url: {}, causes: [{}], connect: {}, timeout: {} }}", kind_name(e.kind()),
                     debug_quote(e.url()), causes, e.is_connect(), e.is_timeout());
}

// Adds up the bytes of the message texts only. Roles, JSON syntax and escapes are left out, which
// is why the log line marks the figure with "~".
std::uint64_t body_size(const ChatCompletionRequest& request) {
  std::uint64_t n = 0;
  for (const auto& m : request.messages) n += content_text(m.content).size();
  return n;
}

http::Response json_hand_back(unsigned status, std::string body) {
  http::Response r(status);
  r.add_header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// The answer's whole body, or the empty text when reading it fails.
net::awaitable<std::string> read_body_or_empty(client::Body& body) {
  auto all = co_await body.read_all();
  // A failed read looks the same as an empty body. For a local 400 this means no overflow wording
  // is found, so the 400 goes back with an empty body.
  if (!all) co_return std::string();
  co_return std::move(*all);
}

// True once the request's task was cancelled: the client went away (its HTTP/2 stream was
// reset or its connection closed) while the flow waited. The flow then ends quietly: the
// outgoing request was abandoned with the wait, and nobody reads the answer.
net::awaitable<bool> client_gone() {
  auto cs = co_await net::this_coro::cancellation_state;
  co_return cs.cancelled() != net::cancellation_type::none;
}

AppError abandoned() { return AppError::upstream("the client went away"); }

// Takes the upstream answer and the trace over for good: both move into the stream, so rate limits
// have to be captured from the headers before this call. The status passes unchanged, but of the
// upstream's headers only the rate-limit ones are kept.
http::Response streamed_answer(client::Response upstream, const AppState& state, RequestTrace trace,
                               net::any_io_executor executor) {
  http::HeaderList headers = {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
  };
  for (auto& h : rate_limit_headers(upstream.headers)) headers.push_back(std::move(h));
  auto body = std::make_unique<TracedStream>(std::move(upstream.body), state.trace_sink, std::move(trace),
                                             std::move(executor));
  return http::stream_response(upstream.status, std::move(headers), std::move(body));
}

}  // namespace

std::string probe_host(std::string_view base) {
  while (base.starts_with("https://")) base.remove_prefix(8);
  while (base.starts_with("http://")) base.remove_prefix(7);
  return std::string(base.substr(0, base.find('/')));
}

// The request and the authorization are taken by value and so live in the coroutine frame across
// every wait. The state is only referenced and must outlive the coroutine.
net::awaitable<result<http::Response, AppError>> stream_chat_completion(
    const AppState& state, ChatCompletionRequest request, std::optional<std::string> client_authorization,
    bool skip_classification) {
  const Config& config = state.config;
  auto executor = co_await net::this_coro::executor;

  // Preparation.
  const std::string requested_model = request.model;
  // A view into client_authorization, used again by the fallback after the first send. That
  // parameter must not be moved from or changed in between.
  const std::optional<std::string_view> token = bearer_token(client_authorization);
  std::optional<std::string> profile_name;
  if (token) {
    // The first profile with this key wins. A missing or unmatched token just leaves the trace
    // without a profile; nothing is refused here.
    for (const auto& p : config.api_key_profiles) {
      if (p.key == *token) {
        profile_name = p.name;
        break;
      }
    }
  }
  // Saved before trimming, so that a fallback sends the full conversation and not the shortened
  // one.
  const std::vector<ChatMessage> client_messages = request.messages;
  RequestTrace trace = RequestTrace::make(requested_model, true, false);
  trace.profile = profile_name;

  bool fast_route = false;
  if (!skip_classification) {
    const IntentResult intent = classify_intent(request.messages);
    // All three must hold: the model is not already a local one, the intent is listed for fast
    // routing, and the confidence reaches the threshold.
    if (!is_local_model(request.model, config) && intent_listed(config.routing.fast_local_intents, intent.intent) &&
        reaches_threshold(intent.confidence, config.routing.confidence_threshold)) {
      fast_route = true;
      const std::size_t sent = request.messages.size();
      auto trimmed = trim_context(request.messages, local_context_budget(config.llm.max_context));
      // An empty result means that no message fits the local budget. Model and messages then stay
      // as they were and the request goes on to its remote upstream.
      if (!trimmed.empty()) {
        const std::size_t kept = trimmed.size();
        request.messages = std::move(trimmed);
        request.model = config.llm.model;
        logging::info(kTarget, "Fast routing: intent={} conf={:.2f} model={} → local LLM, messages {}/{}",
                      intent_name(intent.intent), intent.confidence, request.model, kept, sent);
      } else {
        logging::info(kTarget,
                      "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to "
                      "remote",
                      intent_name(intent.intent), intent.confidence, sent);
      }
    }
  }

  // Decided by name after routing, so a request renamed above counts as local just like one that
  // asked for this model directly.
  const bool local = request.model == config.llm.model;
  if (local) {
    trace.model = config.llm.model;
    trace.kind = TraceKind::LocalStream;
  } else {
    trace.kind = TraceKind::RemoteStream;
  }
  // Tells those two cases apart. Only a fast-routed request may fall back, since an explicit local
  // one names no remote model to return to.
  const bool explicit_local = local && !fast_route;

  const auto send_start = std::chrono::steady_clock::now();
  std::optional<ResolvedUpstream> target;
  // Filled for remote requests only; the places below that dereference target are reached only
  // when local is false.
  if (!local) target = resolve_upstream(config, request.model, token);
  // Options the client sent are kept. This has to come before the body is written, and since the
  // fallback reuses the same request object, it carries them too.
  if (!request.stream_options) request.stream_options = StreamOptions{true};
  const std::uint64_t size = body_size(request);
  client::Request outgoing = local ? build_local_request(config.llm.endpoint, request)
                                   : std::move(build_remote_request(*target, request, client_authorization).request);
  const std::string host = local ? std::string() : probe_host(target->url);

  auto sent = co_await state.client->send(std::move(outgoing));
  // Checked before the result is looked at, so a send cut short by the client's leaving is not
  // logged as an upstream failure.
  if (co_await client_gone()) co_return fail(abandoned());

  // The fallback to the remote upstream of the requested model, with the client's messages.
  auto fallback_request = [&]() {
    // Resolves by the requested name because request.model holds the local one by now. Both fields
    // are put back before the body is written from them.
    ResolvedUpstream fallback = resolve_upstream(config, requested_model, token);
    request.model = requested_model;
    request.messages = client_messages;
    return build_remote_request(fallback, request, client_authorization);
  };

  if (!sent) {
    const client::ClientError& e = sent.error();
    const float secs = elapsed_secs(send_start);
    if (explicit_local) {
      logging::error(kTarget,
                     "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — explicit local "
                     "request, not falling back",
                     requested_model, secs, e.is_connect(), e.is_timeout(), client::error_chain(e));
      co_return fail(AppError::upstream("Local LLM unavailable: " + e.text()));
    }
    if (!local) {
      logging::error(kTarget,
                     "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                     "decode={}): {} | debug: {}",
                     requested_model, secs, size, e.is_connect(), e.is_timeout(), e.is_body(), e.is_decode(),
                     client::error_chain(e), debug_form(e));
      // The coroutine does not co_await the probe; its outcome has no part in the error returned
      // next.
      spawn_tcp_probe(executor, fmt::format("{}:443", host));
      co_return fail(AppError::upstream("Failed to call upstream: " + e.text()));
    }
    logging::error(kTarget,
                   "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — falling back to "
                   "remote",
                   requested_model, secs, e.is_connect(), e.is_timeout(), client::error_chain(e));
    // Only a fast-routed request gets here, as the explicit local and the remote case have both
    // returned above.
    RemoteRequest fallback = fallback_request();
    auto again = co_await state.client->send(std::move(fallback.request));
    if (co_await client_gone()) co_return fail(abandoned());
    if (!again) co_return fail(AppError::upstream("Fallback to remote stream failed: " + again.error().text()));
    // The trace was marked as local before the first send and has to name the upstream that really
    // answers. Whatever status this second answer has, it is streamed on.
    trace.kind = TraceKind::RemoteStream;
    trace.model = requested_model;
    trace.capture_rate_limits(again->headers);
    co_return streamed_answer(std::move(*again), state, std::move(trace), executor);
  }

  client::Response& answer = *sent;
  if (!local) trace.capture_rate_limits(answer.headers);
  // Only a local 400 goes further down. A remote 400 or a local 500, for example, is logged and
  // streamed to the client as it stands.
  if (!local || answer.status != 400) {
    if (answer.status < 200 || answer.status > 299)
      logging::error(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})", http::status_text(answer.status),
                     requested_model, local);
    co_return streamed_answer(std::move(answer), state, std::move(trace), executor);
  }

  // A local 400: a context overflow falls back once, anything else goes back as it came.
  std::string body = co_await read_body_or_empty(answer.body);
  if (co_await client_gone()) co_return fail(abandoned());
  // The cleaned text serves the log and the search below; the client gets the raw bytes of body.
  const std::string text = text::utf8_lossy(body);
  logging::error(kTarget, "Local LLM 400 (model={}): {}", requested_model, text);
  // A case-sensitive search for parts of words: "exceeds" and "exceeded" both match, and "context"
  // matches anywhere in the text.
  const bool overflow = text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
  if (!overflow) co_return json_hand_back(answer.status, std::move(body));
  if (explicit_local) {
    logging::error(kTarget, "Context overflow on explicit local request (model={}) — not falling back", requested_model);
    co_return json_hand_back(answer.status, std::move(body));
  }
  logging::error(kTarget, "Context overflow — falling back to remote for model={}", requested_model);
  RemoteRequest fallback = fallback_request();
  logging::error(kTarget, "Fallback request: url={} model={} auth_source={}", fallback.request.url, requested_model,
                 fallback.auth_source);
  auto again = co_await state.client->send(std::move(fallback.request));
  if (co_await client_gone()) co_return fail(abandoned());
  if (!again) co_return fail(AppError::upstream("Fallback to remote failed: " + again.error().text()));
  // Unlike the fallback after a failed send, this one streams only a 2xx answer, and the trace is
  // switched to remote only then.
  if (again->status >= 200 && again->status <= 299) {
    logging::error(kTarget, "Fallback to remote succeeded: status={}", http::status_text(again->status));
    trace.kind = TraceKind::RemoteStream;
    trace.model = requested_model;
    trace.capture_rate_limits(again->headers);
    co_return streamed_answer(std::move(*again), state, std::move(trace), executor);
  }
  // The body is read whole so that it can be logged and then handed back as JSON with the remote
  // status. There is no further attempt.
  std::string failed_body = co_await read_body_or_empty(again->body);
  if (co_await client_gone()) co_return fail(abandoned());
  logging::error(kTarget, "Fallback to remote failed: status={} body={}", http::status_text(again->status),
                 text::utf8_lossy(failed_body));
  co_return json_hand_back(again->status, std::move(failed_body));
}

}  // namespace tollmark::chat
