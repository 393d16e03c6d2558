#pragma once
// The body of a streamed chat answer. TracedStream passes the upstream's chunks to the client
// as they arrive, counts their bytes, reads the complete "data:" lines of the event stream for
// usage figures and hands the request's trace to the sink exactly once: at the end of the
// stream, after a failure of the upstream, or when the answer is dropped unfinished.
//
//   auto body = std::make_unique<chat::TracedStream>(std::move(res.body), state.trace_sink,
//                                                    std::move(trace), executor);
//   return http::stream_response(res.status, std::move(headers), std::move(body));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/remote_request.hpp"
#include "client/http_client.hpp"
#include "http/message.hpp"
#include "trace/request_trace.hpp"
#include "trace/sink.hpp"

namespace tollmark::chat {

// The usage figures of one event-stream line (without its line end): the line must begin
// with "data:" (lower case, nothing before it); its payload is the rest less one leading
// space; "[DONE]" and payloads that are not one whole JSON document give nothing. Of the
// document, `usage.prompt_tokens` and `usage.completion_tokens` must both be JSON integers
// in the unsigned 64-bit range (no sign, fraction or exponent) and not both 0.
std::optional<TokenUsage> line_usage(std::string_view line);

// The line scan of a stream, fed chunk by chunk. Bytes after the last line end wait in the
// line buffer for the rest of their line; "\r\n" ends a line like "\n". An unfinished line
// longer than kMaxPendingLine bytes after a chunk was scanned is dropped (the bytes up to the
// next line end then count as a line of their own).
class UsageScanner {
 public:
  static constexpr std::size_t kMaxPendingLine = 65536;

  // Scans the chunk after whatever the line buffer holds and returns the usage of the lines
  // it completed, summed (saturating at 2^64 - 1).
  TokenUsage feed(std::string_view chunk);

  // Bytes of the unfinished line waiting in the buffer.
  std::size_t pending() const noexcept { return line_buffer_.size(); }

 private:
  void scan_line(std::string_view line, TokenUsage& sum) const;
  std::string line_buffer_;
};

// `a` + `b`, figure by figure, saturating at 2^64 - 1.
TokenUsage add_usage(TokenUsage a, TokenUsage b) noexcept;

class TracedStream final : public http::BodySource {
 public:
  // `trace` should carry its final kind and model. Traces are recorded in tasks started on
  // `executor`; a stream dropped on a thread that does not run the executor's io_context
  // loses its trace.
  TracedStream(client::Body inner, std::shared_ptr<TraceSink> trace_sink, RequestTrace trace,
               boost::asio::any_io_executor executor);
  ~TracedStream() override;
  TracedStream(const TracedStream&) = delete;
  TracedStream& operator=(const TracedStream&) = delete;

  // The upstream's next chunk unchanged, its end, or its failure (the answer then ends
  // abnormally). Called by the server one call at a time.
  boost::asio::awaitable<http::NextChunk> next() override;

  // Total length of the chunks received so far.
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  // Takes the trace out, sets its elapsed time and records it in a detached task.
  void hand_over();

  std::optional<RequestTrace> trace_;
  UsageScanner line_buffer_;
  std::chrono::steady_clock::time_point started_;
  client::Body inner_;
  std::shared_ptr<TraceSink> trace_sink_;
  std::uint64_t bytes_ = 0;
  boost::asio::any_io_executor executor_;
};

}  // namespace tollmark::chat
