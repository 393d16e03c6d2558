/*
 * Makes one round trip to the local model and turns it into the gateway's answer, reading the
 * whole body first so that token counts can be taken from it. The caller decides what an error
 * means: the fast route tries the remote upstream next, a request naming the local model fails.
 */
#include "chat/local.hpp"

#include <chrono>
#include <utility>

#include "chat/remote_request.hpp"
#include "client/client_error.hpp"
#include "logging/log.hpp"
#include "trace/request_trace.hpp"

namespace tollmark::chat {

namespace net = boost::asio;

net::awaitable<result<http::Response, AppError>> call_local_llm(ChatCompletionRequest request,
                                                                const AppState& state,
                                                                std::optional<std::string> profile) {
  // On the fast route this is already the local model's name, so the log lines and the trace show
  // that, not the model the client asked for.
  const std::string model = request.model;
  const auto start = std::chrono::steady_clock::now();
  RequestTrace trace = RequestTrace::make(model, false, false);
  trace.profile = std::move(profile);

  client::Request outgoing = build_local_request(state.config.llm.endpoint, request);
  auto sent = co_await state.client->send(std::move(outgoing));
  if (!sent) {
    const client::ClientError& e = sent.error();
    const bool abandoned = co_await request_abandoned();
    if (!abandoned) {
      logging::error(logging::kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                     model, elapsed_secs(start), e.is_connect(), e.is_timeout(), client::error_chain(e));
    }
    co_return fail(AppError::upstream("Failed to call local LLM: " + e.text()));
  }
  client::Response& answer = *sent;
  // Passed on without a check: an error status from the local model is still a successful result
  // here.
  const unsigned status = answer.status;
  auto body = co_await answer.body.read_all();
  if (!body) co_return fail(AppError::upstream("Failed to read local LLM response: " + body.error().text()));

  const TokenUsage usage = token_usage(*body);
  trace.prompt_tokens = usage.prompt_tokens;
  trace.completion_tokens = usage.completion_tokens;
  logging::info(logging::kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));

  trace.kind = TraceKind::LocalNonStream;
  trace.set_elapsed();
  // Awaited before the answer is built, so a slow sink delays the client.
  co_await state.trace_sink->record(std::move(trace));

  http::Response out(status);
  out.add_header("content-type", "application/json");
  out.body = std::move(*body);
  co_return std::move(out);
}

}  // namespace tollmark::chat
