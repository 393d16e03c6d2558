#pragma once
// The state every route handler receives, and the Server that start-up builds from the
// configuration: the listen address and that state.
//
//   auto server = Server::make(std::move(config), executor);
//   if (!server) return fail(std::move(server).error());
//   auto router_state = AppState::try_clone(server->state, executor);  // the router's copy
//   if (!router_state) ...  // "Failed to clone pipeline: …", exit status 101

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/http_client.hpp"
#include "config/config.hpp"
#include "errors/errors.hpp"
#include "errors/result.hpp"
#include "trace/sink.hpp"
#include "trace/stats.hpp"

namespace tollmark {

// The `llm` settings with an HTTP client of their own (total time-out `llm.timeout_secs`).
// Nothing is ever sent through it: it is kept because building that client can fail and so
// stop start-up, which is its only effect.
struct LlmClient {
  std::string endpoint;
  std::string model;
  std::uint64_t max_context = 0;
  std::uint64_t timeout_secs = 0;
  float temperature = 0;
  float top_p = 0;
  std::uint32_t top_k = 0;
  float repeat_penalty = 0;
  std::shared_ptr<client::HttpClient> client;

  static result<LlmClient, AppError> make(const boost::asio::any_io_executor& executor, std::string endpoint,
                                          std::string model, std::uint64_t max_context,
                                          std::uint64_t timeout_secs, float temperature, float top_p,
                                          std::uint32_t top_k, float repeat_penalty);
};

// The processing settings taken from a copy of the configuration, with the LlmClient. Read
// by no handler: it is built (at start-up and again for the router's copy of the state) only
// for the failure that building its LlmClient can report.
struct Pipeline {
  Config config;
  LlmClient llm_client;
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents;
  float confidence_threshold = 0;
  bool uncertain_fallback_to_remote = false;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  TextCompressionConfig text_compression;

  static result<Pipeline, AppError> make(Config config, const boost::asio::any_io_executor& executor);
};

struct AppState {
  Config config;
  Pipeline pipeline;
  // The one outgoing client: every request any handler sends goes through it.
  std::shared_ptr<client::HttpClient> client;
  std::shared_ptr<SharedCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  std::shared_ptr<TraceSink> trace_sink;

  // A second state for the router: its own copies of the configuration and a rebuilt
  // pipeline; the client, the counter, the statistics and the trace sink are shared.
  // The Server keeps its state until serving ends while the router shares its copy, behind
  // one reference count, with every request; sharing the four handles keeps one client and
  // one set of counts for both. Fails only when the pipeline cannot be rebuilt (start-up
  // then ends with status 101).
  static result<AppState, AppError> try_clone(const AppState& state, const boost::asio::any_io_executor& executor);
};

struct Server {
  AppState state;
  boost::asio::ip::tcp::endpoint bind_addr;

  // Parses `server.bind`, builds the pipeline, the main client, the statistics,
  // the request counter and the trace sink, in that order; the first failure is returned.
  // Client transfers run on `executor`.
  static result<Server, AppError> make(Config config, const boost::asio::any_io_executor& executor);
  // The same with the main client's transfers on every one of `executors` (one engine each, a
  // request on its own thread's); the rest runs on the first.
  static result<Server, AppError> make(Config config, const std::vector<boost::asio::any_io_executor>& executors);
};

// The main client's settings for a configuration.
client::ClientOptions main_client_options(const Config& config);

}  // namespace tollmark
