/*
 * Builds the server's state from a configuration, returning the first failure as a value. Both
 * Server::make overloads end in make_server, which parses the bind address, has Pipeline::make
 * build its own client through LlmClient::make, then creates the main client and the shared
 * statistics, counter and trace sink. The configuration is cloned where a second owner needs it
 * and moved only after its last read. AppState::try_clone repeats the pipeline step alone and
 * passes the shared handles on.
 */
#include "state/state.hpp"

#include <chrono>
#include <utility>

#include "state/socket_address.hpp"

namespace tollmark {

namespace {

// Both clients, the pipeline's and the main one, report a failed build through this as a
// configuration validation error that keeps the client's own text.
AppError client_build_error(const client::ClientError& e) {
  return AppError::config(ConfigError::validation(e.text()));
}

// Whole seconds as milliseconds; values too large to count in milliseconds mean "never".
std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
  // The largest count of whole seconds that still fits after multiplying by 1000. Clamping comes
  // before the multiplication, which would otherwise overflow a signed integer; with a 64-bit
  // count the limit is 9223372036854775 seconds. Zero stays zero.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs > kMaxSecs ? kMaxSecs : secs) * 1000);
}

}  // namespace

result<LlmClient, AppError> LlmClient::make(const boost::asio::any_io_executor& executor, std::string endpoint,
                                            std::string model, std::uint64_t max_context,
                                            std::uint64_t timeout_secs, float temperature, float top_p,
                                            std::uint32_t top_k, float repeat_penalty) {
  client::ClientOptions options;
  options.total_timeout = seconds_to_ms(timeout_secs);
  // Nothing is sent through this client: one engine is plenty.
  options.engines = 1;
  auto built = client::HttpClient::create(executor, std::move(options));
  if (!built) return fail(client_build_error(built.error()));
  // Filled only once the client exists, so a failed build returns before any settings are moved.
  LlmClient c;
  c.endpoint = std::move(endpoint);
  c.model = std::move(model);
  c.max_context = max_context;
  c.timeout_secs = timeout_secs;
  c.temperature = temperature;
  c.top_p = top_p;
  c.top_k = top_k;
  c.repeat_penalty = repeat_penalty;
  c.client = std::move(*built);
  return c;
}

result<Pipeline, AppError> Pipeline::make(Config config, const boost::asio::any_io_executor& executor) {
  // A reference into `config`, valid as long as `config` is not moved from; the strings passed
  // below are therefore copied, not moved.
  const LlmConfig& llm = config.llm;
  auto llm_client = LlmClient::make(executor, llm.endpoint, llm.model, llm.max_context, llm.timeout_secs,
                                    llm.temperature, llm.top_p, llm.top_k, llm.repeat_penalty);
  if (!llm_client) return fail(std::move(llm_client).error());
  Pipeline p;
  p.llm_client = std::move(*llm_client);
  p.local_only_intents = config.routing.local_only_intents;
  p.remote_only_intents = config.routing.remote_only_intents;
  p.fast_local_intents = config.routing.fast_local_intents;
  p.confidence_threshold = config.routing.confidence_threshold;
  p.uncertain_fallback_to_remote = config.routing.uncertain_fallback_to_remote;
  p.image_pipeline = config.image_pipeline;
  p.tool_execution = config.tool_execution;
  p.text_compression = config.text_compression;
  // Must stay the last use of `config`: the assignments above copy from it and would read
  // moved-from lists if this ran earlier.
  p.config = std::move(config);
  return p;
}

// The total time-out alone follows the configuration. The connect, idle and keep-alive times are
// fixed here, and an option not set here keeps its ClientOptions default.
client::ClientOptions main_client_options(const Config& config) {
  client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.pool_idle_timeout = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(15);
  options.total_timeout = seconds_to_ms(config.server.upstream_timeout_secs);
  return options;
}

namespace {

// A null `client_executors` puts the main client on `executor`; otherwise the main client gets the
// whole list, while the pipeline's client still uses `executor`.
result<Server, AppError> make_server(Config config, const boost::asio::any_io_executor& executor,
                                     const std::vector<boost::asio::any_io_executor>* client_executors) {
  // Checked before either client is built, so a malformed address ends the call early.
  auto bind_addr = parse_socket_addr(config.server.bind);
  if (!bind_addr)
    return fail(AppError::config(ConfigError::validation("Invalid bind address: " + bind_addr.error().text())));

  // A clone, because `config` is read again for the main client's options and then moved into the
  // state.
  auto pipeline = Pipeline::make(config.clone(), executor);
  if (!pipeline) return fail(std::move(pipeline).error());

  auto client = client_executors ? client::HttpClient::create(*client_executors, main_client_options(config))
                                 : client::HttpClient::create(executor, main_client_options(config));
  if (!client) return fail(client_build_error(client.error()));

  auto stats = Stats::new_shared();
  auto requests_processed = std::make_shared<SharedCounter>();
  // The recorder takes the same statistics handle that the state keeps, so it has to be created
  // before `stats` is moved below.
  std::shared_ptr<TraceSink> trace_sink = std::make_shared<StatsRecorder>(stats);

  // The values follow the declaration order of AppState's members; reordering those members means
  // reordering this list.
  return Server{AppState{std::move(config), std::move(*pipeline), std::move(*client), std::move(requests_processed),
                         std::move(stats), std::move(trace_sink)},
                *bind_addr};
}

}  // namespace

result<Server, AppError> Server::make(Config config, const boost::asio::any_io_executor& executor) {
  return make_server(std::move(config), executor, nullptr);
}

result<Server, AppError> Server::make(Config config, const std::vector<boost::asio::any_io_executor>& executors) {
  // Calling front() on an empty vector is undefined, so this check has to come first.
  if (executors.empty()) return fail(AppError::config(ConfigError::validation("no executor to run on")));
  return make_server(std::move(config), executors.front(), &executors);
}

result<AppState, AppError> AppState::try_clone(const AppState& state, const boost::asio::any_io_executor& executor) {
  // Two clones are taken: this one belongs to the new state, the next is consumed by the pipeline.
  // The source state is only read.
  Config config = state.config.clone();
  auto pipeline = Pipeline::make(state.config.clone(), executor);
  if (!pipeline) return fail(std::move(pipeline).error());
  return AppState{std::move(config), std::move(*pipeline), state.client, state.requests_processed, state.stats,
                  state.trace_sink};
}

}  // namespace tollmark
