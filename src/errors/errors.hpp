#pragma once
// The gateway's error values: I/O errors, YAML reading errors, ConfigError and
// AppError. Each has a one-line display text, a debug form (what a failed start
// prints after "Error: ") and a chain of underlying causes; AppError also has its
// HTTP answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/quote.hpp"

namespace tollmark {

// The quoted forms the debug and JSON texts below use, under their old names here.
using text::debug_quote;
using text::json_quote;

// ---------------------------------------------------------------------------
// I/O errors

// The kinds an I/O error can have; the names are those the debug form prints.
enum class IoErrorKind {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  FilesystemQuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, Other, Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
// The kind that a Linux errno value stands for (Uncategorized when none fits).
IoErrorKind io_error_kind_from_errno(int code) noexcept;

class IoError {
 public:
  // An error reported by the operating system: errno value, its kind and the
  // system's message (strerror).
  static IoError from_errno(int code);
  // An error made by the program around a text: Custom { kind: …, error: "…" }.
  static IoError custom(IoErrorKind kind, std::string error);
  // A fixed-message error: Error { kind: …, message: "…" }.
  static IoError simple(IoErrorKind kind, std::string message);

  IoErrorKind kind() const noexcept { return kind_; }
  // The errno value for an operating-system error.
  std::optional<int> raw_os_error() const noexcept;

  // "Address already in use (os error 98)" for an OS error; the text otherwise.
  std::string display() const;
  // Os { code: 98, kind: AddrInUse, message: "Address already in use" },
  // Custom { kind: Other, error: "…" } or Error { kind: InvalidData, message: "…" }.
  std::string debug() const;

 private:
  enum class Repr { Os, Custom, Simple };
  IoError(Repr repr, IoErrorKind kind, int code, std::string text)
      : repr_(repr), kind_(kind), code_(code), text_(std::move(text)) {}

  Repr repr_;
  IoErrorKind kind_;
  int code_;
  std::string text_;
};

// ---------------------------------------------------------------------------
// YAML reading errors

// A position in the YAML text; line and column both count from 1.
struct YamlMark {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  friend bool operator==(const YamlMark&, const YamlMark&) = default;
};

class YamlError {
 public:
  // A message without position.
  static YamlError message(std::string text);
  // A message at a node: its position and the path of the mapping or sequence
  // being read ("." for the top level, else keys joined by "." with "[n]").
  static YamlError at(std::string text, YamlMark mark, std::string path);
  // The YAML parser's own syntax report. `kind` is MEMORY, READER, SCANNER,
  // PARSER or COMPOSER.
  static YamlError syntax(std::string kind, std::string problem, YamlMark problem_mark,
                          std::optional<std::string> context = std::nullopt,
                          std::optional<YamlMark> context_mark = std::nullopt);

  bool is_syntax() const noexcept { return syntax_; }
  // Message text (message shape) or problem text (syntax shape).
  const std::string& text() const noexcept { return text_; }
  const std::optional<YamlMark>& mark() const noexcept { return mark_; }
  const std::string& path() const noexcept { return path_; }

  std::string display() const;
  std::string debug() const;

 private:
  YamlError() = default;

  bool syntax_ = false;
  std::string text_;                 // message, or problem
  std::optional<YamlMark> mark_;     // node position, or problem mark
  std::string path_ = ".";
  std::string kind_;                 // syntax shape only
  std::optional<std::string> context_;
  std::optional<YamlMark> context_mark_;
};

// ---------------------------------------------------------------------------
// ConfigError

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(IoError error);
  static ConfigError parse(YamlError error);
  static ConfigError not_found(std::string text);
  static ConfigError validation(std::string text);

  Kind kind() const noexcept;
  // The payload of each kind (nullptr when the kind differs).
  const IoError* io_error() const noexcept;
  const YamlError* yaml_error() const noexcept;
  // The message text of NotFound and Validation (empty for the others).
  const std::string& message() const noexcept;

  std::string display() const;
  // NotFound("…"), Validation("…"), FileRead(<I/O debug>), Parse(<YAML debug>).
  std::string debug() const;
  // Display texts of the underlying causes, nearest first (FileRead: the I/O
  // error; Parse: the YAML error; the others: none).
  std::vector<std::string> causes() const;

 private:
  struct NotFoundText { std::string text; };
  struct ValidationText { std::string text; };
  using Payload = std::variant<IoError, YamlError, NotFoundText, ValidationText>;
  explicit ConfigError(Payload p) : payload_(std::move(p)) {}

  Payload payload_;
};

// ---------------------------------------------------------------------------
// AppError

// The underlying error of an Http or Json AppError, captured as text by the module
// that failed (HTTP client, JSON reader): display text, debug form and the display
// texts of its own causes, nearest first.
struct WrappedError {
  std::string display;
  std::string debug;
  std::vector<std::string> causes;
};

// The HTTP form of an AppError: status, `content-type` and body.
struct AppErrorAnswer {
  unsigned status = 500;
  std::string content_type = "application/json";
  std::string body;
};

class AppError {
 public:
  enum class Kind {
    Config, Http, Json, Llm, Intent, Image, Io, Timeout,
    InvalidRequest, Upstream, Unauthorized, Routing, ToolExecution,
  };

  static AppError config(ConfigError error);
  static AppError http(WrappedError error);
  static AppError json(WrappedError error);
  static AppError io(IoError error);
  // One of the nine kinds whose payload is a message text. Passing Config, Http,
  // Json or Io here is a bug.
  static AppError text(Kind kind, std::string message);
  static AppError llm(std::string m) { return text(Kind::Llm, std::move(m)); }
  static AppError intent(std::string m) { return text(Kind::Intent, std::move(m)); }
  static AppError image(std::string m) { return text(Kind::Image, std::move(m)); }
  static AppError timeout(std::string m) { return text(Kind::Timeout, std::move(m)); }
  static AppError invalid_request(std::string m) { return text(Kind::InvalidRequest, std::move(m)); }
  static AppError upstream(std::string m) { return text(Kind::Upstream, std::move(m)); }
  static AppError unauthorized(std::string m) { return text(Kind::Unauthorized, std::move(m)); }
  static AppError routing(std::string m) { return text(Kind::Routing, std::move(m)); }
  static AppError tool_execution(std::string m) { return text(Kind::ToolExecution, std::move(m)); }

  Kind kind() const noexcept { return kind_; }
  // The kind's name as the debug form writes it ("Config", "Upstream", ...).
  std::string_view kind_name() const noexcept;
  const ConfigError* config_error() const noexcept;
  const WrappedError* wrapped_error() const noexcept;  // Http and Json
  const IoError* io_error() const noexcept;
  // The message of the nine text kinds (empty for the others).
  const std::string& message() const noexcept;

  // "Upstream error: …", "Configuration error: Invalid configuration: …", ...
  std::string display() const;
  // Kind name and the payload's debug form in parentheses: Upstream("…"),
  // Config(Validation("…")), Io(Os { code: 98, kind: AddrInUse, message: "…" }).
  std::string debug() const;
  // Display texts of the chain of underlying causes, nearest first.
  std::vector<std::string> causes() const;

  unsigned status() const noexcept;
  std::string_view code() const noexcept;
  // {"error":{"code":"…","message":"<display text>"}}, compact.
  std::string json_body() const;
  // Status, content type and body; building it consumes the error.
  AppErrorAnswer into_answer() &&;

 private:
  using Payload = std::variant<ConfigError, WrappedError, IoError, std::string>;
  template <class T, class Arg>
  AppError(Kind kind, std::in_place_type_t<T> type, Arg&& arg) : kind_(kind), payload_(type, std::forward<Arg>(arg)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace tollmark
