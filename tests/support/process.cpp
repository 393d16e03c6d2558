/*
 * Starts child processes with pipes on their output, collects that output on two threads and reaps
 * the child. The constructor forks and starts one reader per pipe; each reader appends to a
 * mutex-guarded buffer and signals a condition variable, which is how callers can wait for text
 * while the child runs. The exit status is stored once and marks the child as reaped, so wait(),
 * kill() and the destructor all check it before touching the pid. Temporary directories for test
 * files are handled here too.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace tollmark::test {

namespace {

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    // An overridden name is dropped here even when its new value is nullopt, which is how a
    // variable gets unset. With {A: "1", B: nullopt}, inherited A and B both go and only A=1 is
    // added back below.
    if (overrides.count(name)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

}  // namespace

Process::Process(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("empty argv");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env = child_environment(options.env);
  // These arrays borrow the characters of options.argv and env, so neither may change before
  // execve.
  std::vector<char*> argv_ptrs, env_ptrs;
  for (const auto& a : options.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  for (const auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Exit codes 126 (chdir) and 127 (execve) reach the caller through wait() like a status of the
    // program itself. The dup2 copies lose the close-on-exec flag, so of the descriptors opened
    // here only 0, 1 and 2 survive into the program.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(devnull);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  auto reader = [](int fd, std::shared_ptr<Capture> c) {
    char buf[8192];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(c->mutex);
      // End of file or a read error. Setting closed under the lock keeps a waiter from missing it
      // between its check and its sleep.
      if (n <= 0) {
        c->closed = true;
        c->cv.notify_all();
        break;
      }
      c->data.append(buf, static_cast<std::size_t>(n));
      c->cv.notify_all();
    }
    ::close(fd);
  };
  out_reader_ = std::thread(reader, out_pipe[0], out_);
  err_reader_ = std::thread(reader, err_pipe[0], err_);
}

Process::~Process() {
  // Kill first: a reader ends only when the write end of its pipe is closed, so joining while the
  // child runs could block.
  if (!status_) kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::reap(int raw) {
  if (WIFEXITED(raw))
    status_ = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    status_ = 128 + WTERMSIG(raw);
  else
    status_ = -1;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      reap(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // This call returns nullopt, but kill() stores 137, which a later wait() returns.
      kill();
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The pipes close once every holder of their write ends (the child) is gone.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

void Process::kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = 128 + SIGKILL;
}

bool Process::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(out_->mutex);
  // The wait also ends when the pipe closes, so the text is searched for again to tell the two
  // cases apart.
  return out_->cv.wait_for(lock, timeout, [&] {
    return out_->data.find(text) != std::string::npos || out_->closed;
  }) && out_->data.find(text) != std::string::npos;
}

std::string Process::out() const {
  std::lock_guard lock(out_->mutex);
  return out_->data;
}

std::string Process::err() const {
  std::lock_guard lock(err_->mutex);
  return err_->data;
}

RunResult run(const SpawnOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  auto status = p.wait(timeout);
  return {status, p.out(), p.err()};
}

RunResult h2load(const std::vector<std::string>& args) {
  SpawnOptions spawn;
  spawn.argv = {"/usr/bin/h2load"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  return run(spawn, 60s);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tollmark-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  auto full = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // path is returned.
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

}  // namespace tollmark::test
