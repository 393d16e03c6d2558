#pragma once
// Child processes started from an argv vector (no shell): the gateway itself, curl, h2load.
// Standard output and standard error are captured by reader threads; a process still running when its handle is
// destroyed is killed (by its pid) and reaped.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tollmark::test {

using namespace std::chrono_literals;

struct SpawnOptions {
  std::vector<std::string> argv;                            // argv[0] is the program path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string cwd;                                          // empty: the test's working directory
};

class Process {
 public:
  explicit Process(const SpawnOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the process to end; its exit status, or nullopt on time-out (the process is then
  // killed). A process ended by a signal gives 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  // SIGKILL by pid, then reap.
  void kill();

  // Waits until standard output holds `text`; false on time-out or when the process ended
  // without writing it.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = 10s);

  // Everything captured so far; after wait() this is the whole output.
  std::string out() const;
  std::string err() const;

 private:
  struct Capture {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::string data;
    bool closed = false;
  };
  void reap(int raw_status);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> err_ = std::make_shared<Capture>();
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a process to its end (10 s at most) and returns status and output.
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};
RunResult run(const SpawnOptions& options, std::chrono::milliseconds timeout = 10s);

// The h2load load generator with `args` (URL included), 60 s at most.
RunResult h2load(const std::vector<std::string>& args);

// A fresh directory below the system's temporary directory, removed with its contents when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace tollmark::test
