/*
 * Pins the exact text and values that errors turn into: quoted strings, display and debug forms,
 * causes, and the status, code and JSON body of an HTTP answer. The tests go from the inside out,
 * since an I/O or YAML error can sit inside a ConfigError, and a ConfigError or I/O error inside
 * an AppError. A wrapper puts its prefix before the inner display text and its name around the
 * inner debug text, so a change to an inner form also breaks the expectations further out. The
 * JSON message is the outermost display text, escaped once.
 */
#include "errors/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tollmark {
namespace {

TEST(DebugQuoteTest, EscapesLikeTheDebugForm) {
  // The string with a NUL needs its explicit length of 13, as a plain literal would stop after
  // "nul". The space after \x1b keeps the d of "del" from being read as another hex digit. Bytes
  // C2 85 are one character, U+0085, and come out as one escape, so quoting works on decoded
  // characters and not on bytes.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "server.bind must not be empty", R"("server.bind must not be empty")"},
      {"empty", "", R"("")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"windows path", R"(C:\Users\me\tollmark.yaml)", R"("C:\\Users\\me\\tollmark.yaml")"},
      {"lf cr tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("nul\0esc\x1b del\x7f", 13), R"("nul\u{0}esc\u{1b} del\u{7f}")"},
      {"c1 control", "x\xc2\x85y", R"("x\u{85}y")"},
      {"non-ascii kept", "caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\xa6\""},
      {"single quote kept", "model 'gpt'", R"("model 'gpt'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quote(c.in), c.out);
  }
}

TEST(JsonQuoteTest, EscapesQuotesBackslashesAndControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Unauthorized", R"("Unauthorized")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"utf-8 as is", "\xe2\x80\x94", "\"\xe2\x80\x94\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_quote(c.in), c.out);
  }
}

TEST(IoErrorTest, ThreeDebugForms) {
  IoError os = IoError::from_errno(EADDRINUSE);
  EXPECT_EQ(os.kind(), IoErrorKind::AddrInUse);
  // The literal 98 and the message text are those of Linux, so these expectations hold on that
  // platform.
  EXPECT_EQ(os.raw_os_error(), 98);
  EXPECT_EQ(os.debug(), R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })");
  EXPECT_EQ(os.display(), "Address already in use (os error 98)");

  // Display gives a custom message as it stands, while debug quotes it and escapes its inner
  // quotes. With no errno behind it, there is no OS code to return.
  IoError custom = IoError::custom(IoErrorKind::Other, "Server error: connection \"reset\"");
  EXPECT_EQ(custom.debug(), R"(Custom { kind: Other, error: "Server error: connection \"reset\"" })");
  EXPECT_EQ(custom.display(), "Server error: connection \"reset\"");
  EXPECT_FALSE(custom.raw_os_error());

  // The simple form differs from the custom one only in debug, where it is named Error and labels
  // its text message instead of error.
  IoError simple = IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(simple.debug(), R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })");
  EXPECT_EQ(simple.display(), "stream did not contain valid UTF-8");
}

TEST(IoErrorTest, ErrnoKinds) {
  // EACCES and EPERM share one kind, so the mapping cannot be reversed. EPROTO shows a code that
  // has no kind of its own here and falls to Uncategorized.
  struct Case {
    int code;
    const char* kind;
  } cases[] = {
      {ENOENT, "NotFound"},       {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
      {EISDIR, "IsADirectory"},   {ECONNREFUSED, "ConnectionRefused"}, {EADDRNOTAVAIL, "AddrNotAvailable"},
      {ETIMEDOUT, "TimedOut"},    {EAGAIN, "WouldBlock"},       {ENOTDIR, "NotADirectory"},
      {EINVAL, "InvalidInput"},   {ENOSPC, "StorageFull"},      {EPROTO, "Uncategorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(c.code)), c.kind);
  }
  EXPECT_EQ(IoError::from_errno(ENOENT).debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

TEST(ConfigErrorTest, DisplayDebugAndCauses) {
  struct Case {
    const char* name;
    ConfigError error;
    std::string display;
    std::string debug;
    std::size_t causes;
  } cases[] = {
      {"not found, displayed once", ConfigError::not_found("Configuration file not found: tollmark.yaml. Create one from config/default.yaml"),
       "Configuration file not found: tollmark.yaml. Create one from config/default.yaml",
       R"(NotFound("Configuration file not found: tollmark.yaml. Create one from config/default.yaml"))", 0},
      {"not found, windows path", ConfigError::not_found(R"(Configuration file not found: C:\cfg\t.yaml. Create one from config/default.yaml)"),
       R"(Configuration file not found: C:\cfg\t.yaml. Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: C:\\cfg\\t.yaml. Create one from config/default.yaml"))", 0},
      {"validation", ConfigError::validation("server.bind must not be empty"),
       "Invalid configuration: server.bind must not be empty", R"(Validation("server.bind must not be empty"))", 0},
      {"validation with quotes", ConfigError::validation("upstreams: model 'a\"b' is mapped to multiple upstreams"),
       "Invalid configuration: upstreams: model 'a\"b' is mapped to multiple upstreams",
       R"(Validation("upstreams: model 'a\"b' is mapped to multiple upstreams"))", 0},
      {"file read, not utf-8", ConfigError::file_read(IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")),
       "Failed to read configuration file: stream did not contain valid UTF-8",
       R"(FileRead(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))", 1},
      {"file read, directory", ConfigError::file_read(IoError::from_errno(EISDIR)),
       "Failed to read configuration file: Is a directory (os error 21)",
       R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))", 1},
      {"parse, message only", ConfigError::parse(YamlError::message("missing field `url`")),
       "Failed to parse configuration: missing field `url`", R"(Parse(Error("missing field `url`")))", 1},
      {"parse, at position", ConfigError::parse(YamlError::at(R"(duplicate entry with key "bind" (first defined at line 2 column 3))", {3, 3}, "server")),
       R"(Failed to parse configuration: server: duplicate entry with key "bind" (first defined at line 2 column 3) at line 3 column 3)",
       R"x(Parse(Error("server: duplicate entry with key \"bind\" (first defined at line 2 column 3)", line: 3, column: 3)))x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Errors that hold only a message have no cause; those that wrap an I/O or YAML error report
    // that one.
    EXPECT_EQ(c.error.causes().size(), c.causes);
  }
}

TEST(YamlErrorTest, Renderings) {
  // A path of "." adds no prefix. For syntax errors the display text gives the context's position
  // only where it differs from the problem's: {4, 1} against {1, 1} prints both, while {3, 2}
  // twice prints it once. The debug form keeps both marks either way, and leaves out the context
  // fields when no context was given.
  struct Case {
    const char* name;
    YamlError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {"top-level path left out", YamlError::at("recursion limit exceeded", {5, 9}, "."),
       "recursion limit exceeded at line 5 column 9", R"(Error("recursion limit exceeded", line: 5, column: 9))"},
      {"syntax, no context", YamlError::syntax("SCANNER", "mapping values are not allowed in this context", {2, 7}),
       "mapping values are not allowed in this context at line 2 column 7",
       R"(Error { kind: SCANNER, problem: "mapping values are not allowed in this context", problem_mark: line 2 column 7 })"},
      {"syntax, context elsewhere",
       YamlError::syntax("PARSER", "did not find expected key", {4, 1}, "while parsing a block mapping", YamlMark{1, 1}),
       "did not find expected key at line 4 column 1, while parsing a block mapping at line 1 column 1",
       R"(Error { kind: PARSER, problem: "did not find expected key", problem_mark: line 4 column 1, context: "while parsing a block mapping", context_mark: line 1 column 1 })"},
      {"syntax, context at the same place",
       YamlError::syntax("SCANNER", "found character that cannot start any token", {3, 2}, "while scanning", YamlMark{3, 2}),
       "found character that cannot start any token at line 3 column 2, while scanning",
       R"(Error { kind: SCANNER, problem: "found character that cannot start any token", problem_mark: line 3 column 2, context: "while scanning", context_mark: line 3 column 2 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(AppErrorTest, KindsTextsStatusesAndCodes) {
  using K = AppError::Kind;
  // These kinds carry nothing but a message, so one row fixes everything about them: the prefix
  // goes into display and the JSON message, the name into debug, and the status and code into the
  // answer.
  struct Case {
    K kind;
    const char* prefix;
    unsigned status;
    const char* code;
    const char* name;
  } cases[] = {
      {K::Llm, "LLM inference error: ", 502, "LLM_ERROR", "Llm"},
      {K::Intent, "Intent classification error: ", 500, "INTENT_ERROR", "Intent"},
      {K::Image, "Image processing error: ", 422, "IMAGE_ERROR", "Image"},
      {K::Timeout, "Timeout error: ", 504, "TIMEOUT_ERROR", "Timeout"},
      {K::InvalidRequest, "Invalid request: ", 400, "INVALID_REQUEST", "InvalidRequest"},
      {K::Upstream, "Upstream error: ", 502, "UPSTREAM_ERROR", "Upstream"},
      {K::Unauthorized, "Unauthorized: ", 401, "UNAUTHORIZED", "Unauthorized"},
      {K::Routing, "Routing error: ", 500, "ROUTING_ERROR", "Routing"},
      {K::ToolExecution, "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR", "ToolExecution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes in the message tell the forms apart: display keeps them bare, while debug and the
    // JSON body escape them.
    AppError e = AppError::text(c.kind, "it said \"no\"");
    EXPECT_EQ(e.display(), std::string(c.prefix) + "it said \"no\"");
    EXPECT_EQ(e.debug(), std::string(c.name) + R"(("it said \"no\""))");
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_TRUE(e.causes().empty());
    // Converting takes the error as an rvalue, so it has to come after the checks that read e.
    AppErrorAnswer a = std::move(e).into_answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    // For Timeout this gives the code TIMEOUT_ERROR and the message "Timeout error: it said
    // \"no\"", with the quotes escaped exactly once.
    EXPECT_EQ(a.body, std::string(R"({"error":{"code":")") + c.code + R"(","message":")" + c.prefix +
                          R"(it said \"no\""}})");
  }
}

TEST(AppErrorTest, WrappingKinds) {
  // Two prefixes stack up here, "Configuration error: " from the outer error and "Invalid
  // configuration: " from the inner one.
  AppError cfg = AppError::config(ConfigError::validation("Invalid bind address: invalid socket address syntax"));
  EXPECT_EQ(cfg.display(), "Configuration error: Invalid configuration: Invalid bind address: invalid socket address syntax");
  EXPECT_EQ(cfg.debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  EXPECT_EQ(cfg.status(), 500u);
  EXPECT_EQ(cfg.code(), "CONFIG_ERROR");
  // The list starts with the wrapped error's display text, not with the AppError's own. A
  // validation error has nothing beneath it, so the list ends there.
  EXPECT_EQ(cfg.causes(), std::vector<std::string>{"Invalid configuration: Invalid bind address: invalid socket address syntax"});

  AppError read = AppError::config(ConfigError::file_read(IoError::from_errno(EACCES)));
  // Causes run from the outside in: the configuration error first, then the I/O error it wraps.
  // The first text already includes the second.
  EXPECT_EQ(read.causes(), (std::vector<std::string>{"Failed to read configuration file: Permission denied (os error 13)",
                                                     "Permission denied (os error 13)"}));

  AppError io = AppError::io(IoError::from_errno(EADDRINUSE));
  EXPECT_EQ(io.debug(), R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
  EXPECT_EQ(io.display(), "IO error: Address already in use (os error 98)");
  EXPECT_EQ(io.status(), 500u);

  AppError served = AppError::io(IoError::custom(IoErrorKind::Other, "Server error: accept failed"));
  EXPECT_EQ(served.debug(), R"(Io(Custom { kind: Other, error: "Server error: accept failed" }))");

  // A WrappedError brings its display text, debug text and deeper causes ready made. The debug
  // text goes in without quoting, and the display text is placed ahead of the given causes, making
  // two entries.
  AppError http = AppError::http(WrappedError{"error sending request", "reqwest::Error { kind: Request }", {"connection refused"}});
  EXPECT_EQ(http.display(), "HTTP request error: error sending request");
  EXPECT_EQ(http.debug(), "Http(reqwest::Error { kind: Request })");
  EXPECT_EQ(http.status(), 502u);
  EXPECT_EQ(http.code(), "HTTP_ERROR");
  EXPECT_EQ(http.causes(), (std::vector<std::string>{"error sending request", "connection refused"}));

  AppError json = AppError::json(WrappedError{"expected value at line 1 column 1", "Error(\"expected value\")", {}});
  // A JSON error answers 400, as a bad request, whereas the HTTP error above answers 502, as a
  // failed upstream.
  EXPECT_EQ(json.status(), 400u);
  EXPECT_EQ(json.code(), "JSON_ERROR");
  EXPECT_EQ(json.json_body(), R"({"error":{"code":"JSON_ERROR","message":"JSON error: expected value at line 1 column 1"}})");
}

TEST(AppErrorTest, HttpBodyEscapesTheMessage) {
  EXPECT_EQ(AppError::unauthorized("Invalid or missing API key").json_body(),
            R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
  // The input holds quotes, one backslash and a real line feed. In the raw string expected below,
  // these are escaped quotes, two backslashes, and a backslash followed by n.
  EXPECT_EQ(AppError::upstream("Failed to call upstream: bad \"x\"\\y\n").json_body(),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: bad \"x\"\\y\n"}})");
  // Wrapped errors keep both prefixes in the body sent to the client.
  EXPECT_EQ(AppError::config(ConfigError::validation("server.bind must not be empty")).json_body(),
            R"({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: server.bind must not be empty"}})");
}

}  // namespace
}  // namespace tollmark
