#include "chat/relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "errors/saturating.hpp"
#include "json/cursor.hpp"
#include "logging/log.hpp"

namespace tollmark::chat {

namespace net = boost::asio;

namespace {

constexpr std::string_view kDataPrefix = "data:";

// The value of a top-level "usage" member of one whole JSON document (the last one when the
// key repeats); nullopt when the text is not one document or has no such member.
std::optional<json::Value> usage_member(std::string_view payload) {
  json::Cursor cursor(payload);
  if (cursor.peek() != '{') return std::nullopt;  // a document that is no object has no usage
  std::optional<json::Value> usage;
  const bool ok = cursor.each_member([&](std::string_view key) {
    const bool wanted = key == "usage";  // (the key's view ends with the next string read)
    if (!cursor.colon()) return false;
    if (!wanted) return cursor.skip_value();
    json::Value v;
    if (!cursor.read_value(v)) return false;
    usage = std::move(v);
    return true;
  });
  if (!ok || cursor.peek() != -1) return std::nullopt;
  return usage;
}

// True when the calling thread runs the io_context behind `executor` (a strand's included).
bool runs_in_this_thread(const net::any_io_executor& executor) {
  if (!executor) return false;
  if (const auto* ex = executor.target<net::io_context::executor_type>()) return ex->running_in_this_thread();
  if (const auto* strand = executor.target<net::strand<net::io_context::executor_type>>())
    return strand->get_inner_executor().running_in_this_thread();
  return true;  // another kind of executor: it can take the task from any thread
}

}  // namespace

TokenUsage add_usage(TokenUsage a, TokenUsage b) noexcept {
  return {saturating_add(a.prompt_tokens, b.prompt_tokens),
          saturating_add(a.completion_tokens, b.completion_tokens)};
}

std::optional<TokenUsage> line_usage(std::string_view line) {
  if (!line.starts_with(kDataPrefix)) return std::nullopt;
  std::string_view payload = line.substr(kDataPrefix.size());
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") return std::nullopt;
  // A key spelled "usage" either appears as such or is written with \u escapes.
  if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos)
    return std::nullopt;
  auto usage = usage_member(payload);
  if (!usage || !usage->is_object()) return std::nullopt;
  const json::Value* p = usage->find("prompt_tokens");
  const json::Value* c = usage->find("completion_tokens");
  if (!p || !c || p->kind() != json::Value::Kind::Unsigned || c->kind() != json::Value::Kind::Unsigned)
    return std::nullopt;
  if (p->as_u64() == 0 && c->as_u64() == 0) return std::nullopt;
  return TokenUsage{p->as_u64(), c->as_u64()};
}

void UsageScanner::scan_line(std::string_view line, TokenUsage& sum) const {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto u = line_usage(line)) sum = add_usage(sum, *u);
}

TokenUsage UsageScanner::feed(std::string_view chunk) {
  TokenUsage sum;
  std::size_t pos = 0;
  if (!line_buffer_.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      line_buffer_.append(chunk);
      if (line_buffer_.size() > kMaxPendingLine) std::string().swap(line_buffer_);
      return sum;
    }
    line_buffer_.append(chunk.substr(0, nl));
    scan_line(line_buffer_, sum);
    line_buffer_.clear();
    pos = nl + 1;
  }
  for (;;) {
    const std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) break;
    scan_line(chunk.substr(pos, nl - pos), sum);
    pos = nl + 1;
  }
  const std::string_view rest = chunk.substr(pos);
  if (rest.size() > kMaxPendingLine) {
    std::string().swap(line_buffer_);
  } else {
    if (line_buffer_.capacity() > 2 * kMaxPendingLine) std::string().swap(line_buffer_);
    line_buffer_.assign(rest);
  }
  return sum;
}

TracedStream::TracedStream(client::Body inner, std::shared_ptr<TraceSink> trace_sink, RequestTrace trace,
                           net::any_io_executor executor)
    : trace_(std::move(trace)),
      started_(std::chrono::steady_clock::now()),
      inner_(std::move(inner)),
      trace_sink_(std::move(trace_sink)),
      executor_(std::move(executor)) {}

TracedStream::~TracedStream() {
  if (!trace_) return;
  RequestTrace trace = std::move(*trace_);
  trace_.reset();
  if (!trace.error) trace.error = "stream_dropped";
  trace.elapsed_ms = RequestTrace::elapsed_ms_between(trace.started, std::chrono::steady_clock::now());
  // Only a thread that runs the runtime may start a task on it: a stream dropped elsewhere
  // (at shut-down, after the runtime stopped) loses its trace.
  if (!runs_in_this_thread(executor_)) return;
  try {
    record_trace_task(executor_, std::move(trace_sink_), std::move(trace));
  } catch (...) {  // (allocation failure while starting the task: the trace is lost)
  }
}

void TracedStream::hand_over() {
  RequestTrace trace = std::move(*trace_);
  trace_.reset();
  trace.elapsed_ms = RequestTrace::elapsed_ms_between(trace.started, std::chrono::steady_clock::now());
  record_trace_task(executor_, trace_sink_, std::move(trace));
}

net::awaitable<http::NextChunk> TracedStream::next() {
  auto item = co_await inner_.next();
  if (!item) {
    const client::ClientError& e = item.error();
    auto cs = co_await net::this_coro::cancellation_state;
    // Cancelled while waiting: the client went away and the answer is being dropped, which
    // the destructor records; the upstream did not fail.
    if (cs.cancelled() == net::cancellation_type::none && trace_) {
      const float secs = elapsed_secs(started_);
      logging::error(logging::kServerTarget,
                     "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                     trace_->model, secs, bytes_, e.is_connect(), e.is_timeout(), client::error_chain(e));
      trace_->error = "stream_mid_disconnect";
      hand_over();
    }
    co_return fail(http::StreamError{client::error_chain(e)});
  }
  if (!*item) {
    if (trace_) {
      const float secs = elapsed_secs(started_);
      logging::info(logging::kServerTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", trace_->model, secs,
                    bytes_);
      hand_over();
    }
    co_return std::optional<std::string>();
  }
  std::string chunk = std::move(**item);
  bytes_ += chunk.size();
  const TokenUsage usage = line_buffer_.feed(chunk);
  if (trace_ && (usage.prompt_tokens != 0 || usage.completion_tokens != 0)) {
    const TokenUsage total = add_usage({trace_->prompt_tokens, trace_->completion_tokens}, usage);
    trace_->prompt_tokens = total.prompt_tokens;
    trace_->completion_tokens = total.completion_tokens;
  }
  co_return std::optional<std::string>(std::move(chunk));
}

}  // namespace tollmark::chat
