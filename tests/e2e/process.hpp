#pragma once
// Child processes and files for whole-binary tests (the shared ones from the test support),
// plus a raw exchange with the gateway and the path of the binary under test.

#include <chrono>
#include <string>

#include "support/loopback.hpp"
#include "support/process.hpp"

namespace tollmark::e2e {

using namespace std::chrono_literals;

using test::free_port;
using test::Process;
using test::run;
using test::RunResult;
using test::SpawnOptions;
using test::TempDir;

// Connects to 127.0.0.1:port, sends `bytes`, and returns everything received until the peer
// closes (or nothing arrives for 5 s).
std::string raw_exchange(unsigned short port, const std::string& bytes);

// Path of the gateway under test (TOLLMARK_BIN).
std::string gateway_binary();

}  // namespace tollmark::e2e
