/*
 * Builds the program's error values and renders them as text for people, as structured debug text
 * and as an HTTP answer. The types nest: an IoError or YamlError can become the payload of a
 * ConfigError, which in turn can become the payload of an AppError. Each outer display or debug
 * adds its own prefix or wrapper and delegates the rest to the payload, while causes lists the
 * inner messages from the outside in. Factory functions pair a kind with the matching payload, and
 * the accessors return null when another payload is held. For AppError, one table indexed by kind
 * supplies the name, prefix, status and code.
 */
#include "errors/errors.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tollmark {

// ---------------------------------------------------------------------------
// IoError

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  // Having no default case lets a compiler with switch warnings point out an enumerator that lacks
  // a name here. These names are part of the text that IoError::debug produces.
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkDown: return "NetworkDown";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
    case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::NotSeekable: return "NotSeekable";
    case IoErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::Deadlock: return "Deadlock";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::TooManyLinks: return "TooManyLinks";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only for a value that matches no case, so the function still returns a name.
  return "Uncategorized";
}

IoErrorKind io_error_kind_from_errno(int code) noexcept {
  // One table: errno value to kind.
  struct Entry { int code; IoErrorKind kind; };
  // Several errno values may share a kind, as EACCES and EPERM do, but each errno needs just one
  // row because the search stops at the first match. EWOULDBLOCK equals EAGAIN on Linux and is
  // covered by that row. Kinds such as UnexpectedEof or WriteZero have no row and have to be set
  // through custom or simple.
  static constexpr Entry kTable[] = {
      {E2BIG, IoErrorKind::ArgumentListTooLong},
      {EADDRINUSE, IoErrorKind::AddrInUse},
      {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
      {EBUSY, IoErrorKind::ResourceBusy},
      {ECONNABORTED, IoErrorKind::ConnectionAborted},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused},
      {ECONNRESET, IoErrorKind::ConnectionReset},
      {EDEADLK, IoErrorKind::Deadlock},
      {EDQUOT, IoErrorKind::FilesystemQuotaExceeded},
      {EEXIST, IoErrorKind::AlreadyExists},
      {EFBIG, IoErrorKind::FileTooLarge},
      {EHOSTUNREACH, IoErrorKind::HostUnreachable},
      {EINTR, IoErrorKind::Interrupted},
      {EINVAL, IoErrorKind::InvalidInput},
      {EISDIR, IoErrorKind::IsADirectory},
      {ELOOP, IoErrorKind::FilesystemLoop},
      {ENOENT, IoErrorKind::NotFound},
      {ENOMEM, IoErrorKind::OutOfMemory},
      {ENOSPC, IoErrorKind::StorageFull},
      {ENOSYS, IoErrorKind::Unsupported},
      {EMLINK, IoErrorKind::TooManyLinks},
      {ENAMETOOLONG, IoErrorKind::InvalidFilename},
      {ENETDOWN, IoErrorKind::NetworkDown},
      {ENETUNREACH, IoErrorKind::NetworkUnreachable},
      {ENOTCONN, IoErrorKind::NotConnected},
      {ENOTDIR, IoErrorKind::NotADirectory},
      {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
      {EPIPE, IoErrorKind::BrokenPipe},
      {EROFS, IoErrorKind::ReadOnlyFilesystem},
      {ESPIPE, IoErrorKind::NotSeekable},
      {ESTALE, IoErrorKind::StaleNetworkFileHandle},
      {ETIMEDOUT, IoErrorKind::TimedOut},
      {ETXTBSY, IoErrorKind::ExecutableFileBusy},
      {EXDEV, IoErrorKind::CrossesDevices},
      {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},
      {EAGAIN, IoErrorKind::WouldBlock},
  };
  for (const auto& e : kTable) {
    if (e.code == code) return e.kind;
  }
  // Codes outside the table, 0 included, end here; the number itself is still kept by from_errno.
  return IoErrorKind::Uncategorized;
}

// Takes the code as an argument instead of reading errno, so the caller can save errno before
// other calls overwrite it. The message is fetched now and stored, which leaves display and debug
// independent of later system state.
IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // The text has to be copied into the error before returning, since msg may point into the local
  // buffer.
  return IoError(Repr::Os, io_error_kind_from_errno(code), code, msg ? msg : "");
}

// The code 0 is a filler for errors that did not come from the system; raw_os_error hides it by
// checking repr_.
IoError IoError::custom(IoErrorKind kind, std::string error) {
  return IoError(Repr::Custom, kind, 0, std::move(error));
}

// Displays just like a custom error of the same text; the two differ in their debug form.
IoError IoError::simple(IoErrorKind kind, std::string message) {
  return IoError(Repr::Simple, kind, 0, std::move(message));
}

std::optional<int> IoError::raw_os_error() const noexcept {
  if (repr_ == Repr::Os) return code_;
  return std::nullopt;
}

// Only system errors show their number, for example "No such file or directory (os error 2)" for
// ENOENT on Linux.
std::string IoError::display() const {
  if (repr_ == Repr::Os) return fmt::format("{} (os error {})", text_, code_);
  return text_;
}

// The label tells how the error was made: "Os" with code, kind and message, "Custom" with kind and
// error, or plain "Error" with kind and message. Kinds are bare names, while texts go through
// debug_quote.
std::string IoError::debug() const {
  switch (repr_) {
    case Repr::Os:
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, io_error_kind_name(kind_),
                         debug_quote(text_));
    case Repr::Custom:
      return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(text_));
    case Repr::Simple:
      break;
  }
  return fmt::format("Error {{ kind: {}, message: {} }}", io_error_kind_name(kind_), debug_quote(text_));
}

// ---------------------------------------------------------------------------
// YamlError

YamlError YamlError::message(std::string text) {
  YamlError e;
  e.text_ = std::move(text);
  return e;
}

YamlError YamlError::at(std::string text, YamlMark mark, std::string path) {
  YamlError e;
  e.text_ = std::move(text);
  e.mark_ = mark;
  // Stores an empty path as ".", so the renderers need a single test to recognise the top of the
  // document.
  e.path_ = path.empty() ? std::string(".") : std::move(path);
  return e;
}

// The problem mark is mandatory because the syntax branches of display and debug dereference mark_
// without testing it. Context and its mark may each be absent.
YamlError YamlError::syntax(std::string kind, std::string problem, YamlMark problem_mark,
                            std::optional<std::string> context, std::optional<YamlMark> context_mark) {
  YamlError e;
  e.syntax_ = true;
  e.kind_ = std::move(kind);
  e.text_ = std::move(problem);
  e.mark_ = problem_mark;
  e.context_ = std::move(context);
  e.context_mark_ = context_mark;
  return e;
}

std::string YamlError::display() const {
  if (syntax_) {
    std::string out = fmt::format("{} at line {} column {}", text_, mark_->line, mark_->column);
    if (context_) {
      out += ", ";
      out += *context_;
      // The context's position is printed only where it adds something; when both marks coincide,
      // the context text stands alone.
      if (context_mark_ && *context_mark_ != *mark_) {
        out += fmt::format(" at line {} column {}", context_mark_->line, context_mark_->column);
      }
    }
    return out;
  }
  if (!mark_) return text_;
  // The top-level path "." is left out instead of being shown as a prefix.
  std::string out = path_ == "." ? std::string() : path_ + ": ";
  out += fmt::format("{} at line {} column {}", text_, mark_->line, mark_->column);
  return out;
}

std::string YamlError::debug() const {
  if (syntax_) {
    std::string out = fmt::format("Error {{ kind: {}, problem: {}, problem_mark: line {} column {}", kind_,
                                  debug_quote(text_), mark_->line, mark_->column);
    if (context_) {
      out += fmt::format(", context: {}", debug_quote(*context_));
      // A missing context mark falls back to the problem's mark. Unlike display, this form prints
      // the context position even when it equals the problem's.
      YamlMark cm = context_mark_.value_or(*mark_);
      out += fmt::format(", context_mark: line {} column {}", cm.line, cm.column);
    }
    out += " }";
    return out;
  }
  if (!mark_) return fmt::format("Error({})", debug_quote(text_));
  // Path and text are joined before quoting, so they appear as one quoted string and not as
  // separate fields.
  std::string msg = path_ == "." ? text_ : path_ + ": " + text_;
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(msg), mark_->line, mark_->column);
}

// ---------------------------------------------------------------------------
// ConfigError

ConfigError ConfigError::file_read(IoError error) { return ConfigError(Payload(std::move(error))); }
ConfigError ConfigError::parse(YamlError error) { return ConfigError(Payload(std::move(error))); }
// NotFoundText and ValidationText both wrap a plain string; being distinct types, they let the
// payload itself record which of the two errors it is.
ConfigError ConfigError::not_found(std::string text) { return ConfigError(Payload(NotFoundText{std::move(text)})); }
ConfigError ConfigError::validation(std::string text) {
  return ConfigError(Payload(ValidationText{std::move(text)}));
}

// The kind is not stored but read from the payload's position, so the order of the payload's
// alternatives is fixed: IoError, YamlError, NotFoundText, ValidationText. Reordering them would
// mislabel errors, and display and debug would then dereference a null accessor result.
ConfigError::Kind ConfigError::kind() const noexcept {
  switch (payload_.index()) {
    case 0: return Kind::FileRead;
    case 1: return Kind::Parse;
    case 2: return Kind::NotFound;
    default: return Kind::Validation;
  }
}

const IoError* ConfigError::io_error() const noexcept { return std::get_if<IoError>(&payload_); }
const YamlError* ConfigError::yaml_error() const noexcept { return std::get_if<YamlError>(&payload_); }

// Returns a reference, so payloads without a text of their own need a string that outlives the
// call; the static empty one serves for them. Otherwise the reference points into this error and
// lasts no longer than it does.
const std::string& ConfigError::message() const noexcept {
  static const std::string kEmpty;
  if (auto* n = std::get_if<NotFoundText>(&payload_)) return n->text;
  if (auto* v = std::get_if<ValidationText>(&payload_)) return v->text;
  return kEmpty;
}

// The dereferences rely on kind() and the payload agreeing. A not-found text is shown as given,
// with no prefix, so the caller has to supply a complete sentence.
std::string ConfigError::display() const {
  switch (kind()) {
    case Kind::FileRead: return "Failed to read configuration file: " + io_error()->display();
    case Kind::Parse: return "Failed to parse configuration: " + yaml_error()->display();
    case Kind::NotFound: return message();
    case Kind::Validation: return "Invalid configuration: " + message();
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (kind()) {
    case Kind::FileRead: return "FileRead(" + io_error()->debug() + ")";
    case Kind::Parse: return "Parse(" + yaml_error()->debug() + ")";
    case Kind::NotFound: return "NotFound(" + debug_quote(message()) + ")";
    case Kind::Validation: return "Validation(" + debug_quote(message()) + ")";
  }
  return {};
}

// At most one entry: the wrapped error's own message without the prefix that display adds.
// Not-found and validation errors have nothing beneath them and give an empty list.
std::vector<std::string> ConfigError::causes() const {
  if (auto* io = io_error()) return {io->display()};
  if (auto* y = yaml_error()) return {y->display()};
  return {};
}

// ---------------------------------------------------------------------------
// AppError

namespace {

// The name goes into debug text, the prefix opens the display text, status is the HTTP status and
// code is the identifier in the JSON body. The views refer to string literals, so copies of a row
// stay valid.
struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  unsigned status;
  std::string_view code;
};

// Indexed by AppError::Kind, in declaration order.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Unauthorized", "Unauthorized: ", 401, "UNAUTHORIZED"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
};

// The enumerator's value is the index itself, so a new Kind needs its row at the same position in
// the table. A row inserted elsewhere shifts the status and code of the kinds after it.
const KindInfo& info(AppError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

AppError AppError::config(ConfigError error) {
  return AppError(Kind::Config, std::in_place_type<ConfigError>, std::move(error));
}
// Http and Json carry the same payload type, so only kind_ tells them apart; wrapped_error answers
// for both.
AppError AppError::http(WrappedError error) {
  return AppError(Kind::Http, std::in_place_type<WrappedError>, std::move(error));
}
AppError AppError::json(WrappedError error) {
  return AppError(Kind::Json, std::in_place_type<WrappedError>, std::move(error));
}
AppError AppError::io(IoError error) {
  return AppError(Kind::Io, std::in_place_type<IoError>, std::move(error));
}

AppError AppError::text(Kind kind, std::string message) {
  // These four kinds have payload types and factories of their own. The check exists only in
  // builds without NDEBUG; the remaining kinds carry nothing but a string.
  assert(kind != Kind::Config && kind != Kind::Http && kind != Kind::Json && kind != Kind::Io);
  return AppError(kind, std::in_place_type<std::string>, std::move(message));
}

std::string_view AppError::kind_name() const noexcept { return info(kind_).name; }

const ConfigError* AppError::config_error() const noexcept { return std::get_if<ConfigError>(&payload_); }
const WrappedError* AppError::wrapped_error() const noexcept { return std::get_if<WrappedError>(&payload_); }
const IoError* AppError::io_error() const noexcept { return std::get_if<IoError>(&payload_); }

// For kinds with a structured payload this is empty; display is the call that yields text for
// whichever payload is held.
const std::string& AppError::message() const noexcept {
  static const std::string kEmpty;
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

// Prefixes stack up through the layers: a validation ConfigError with text "x" gives
// "Configuration error: Invalid configuration: x".
std::string AppError::display() const {
  std::string out(info(kind_).prefix);
  if (auto* c = config_error()) out += c->display();
  else if (auto* w = wrapped_error()) out += w->display;
  else if (auto* io = io_error()) out += io->display();
  else out += message();
  return out;
}

// Nests like display but with names instead of prefixes: the same validation error gives
// Config(Validation(...)) around the quoted text. Wrapped errors bring a ready-made debug string,
// which is inserted unchanged.
std::string AppError::debug() const {
  std::string inner;
  if (auto* c = config_error()) inner = c->debug();
  else if (auto* w = wrapped_error()) inner = w->debug;
  else if (auto* io = io_error()) inner = io->debug();
  else inner = debug_quote(message());
  return fmt::format("{}({})", info(kind_).name, inner);
}

// Runs from the outermost cause inwards and leaves out this error's own display. A configuration
// file that could not be read gives two entries: the "Failed to read configuration file" message,
// then the bare I/O message. Text-only kinds give an empty list.
std::vector<std::string> AppError::causes() const {
  std::vector<std::string> out;
  if (auto* c = config_error()) {
    out.push_back(c->display());
    // The temporary vector lives until the loop ends, so its strings can be moved out instead of
    // copied.
    for (auto& s : c->causes()) out.push_back(std::move(s));
  } else if (auto* w = wrapped_error()) {
    out.push_back(w->display);
    out.insert(out.end(), w->causes.begin(), w->causes.end());
  } else if (auto* io = io_error()) {
    out.push_back(io->display());
  }
  return out;
}

unsigned AppError::status() const noexcept { return info(kind_).status; }
std::string_view AppError::code() const noexcept { return info(kind_).code; }

// Doubled braces are how fmt writes literal ones. Both values go through json_quote because the
// message can hold arbitrary text. A Timeout error with text "x" carries the code TIMEOUT_ERROR
// and the message "Timeout error: x".
std::string AppError::json_body() const {
  // Keys of each object in ascending byte order: "code" < "message".
  return fmt::format("{{\"error\":{{\"code\":{},\"message\":{}}}}}", json_quote(code()), json_quote(display()));
}

// Callable only on an expiring error, such as std::move(err).into_answer(). Status and body are
// both derived from the same kind_, so the HTTP status and the code inside the JSON cannot
// disagree.
AppErrorAnswer AppError::into_answer() && {
  AppErrorAnswer a;
  a.status = status();
  a.body = json_body();
  return a;
}

}  // namespace tollmark
