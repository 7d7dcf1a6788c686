/*
 * Runs the server on one thread while another waits for a stop signal and then shuts it down.
 * BlockStopSignals has to come first, since sigwait needs its signals blocked. Both threads use
 * the same HttpServer by reference, so it must outlive the serving thread.
 */
#include "http/lifecycle.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "util/line_writer.h"
#include "util/log.h"

namespace moku::http {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void ExitNow(int status) {
  // _Exit flushes nothing, so the line writer and the stdio streams are flushed by hand.
  util::StdoutLines().Flush();
  std::fflush(nullptr);
  std::_Exit(status);  // other threads may still run: no static destructors
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  // New threads inherit their creator's signal mask, which is how one early call covers them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::thread Startup(HttpServer& server, std::string address) {
  return std::thread([&server, address = std::move(address)] {
    util::Log("[rest server listen at {}]", address);
    if (auto listening = server.Listen(address); !listening) {
      util::Log("{}", listening.error().Message());
      ExitNow(1);
    }
    server.Serve();
  });
}

int SetupGracefulStop(HttpServer& server) {
  sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  // The signals stay blocked: later ones are ignored while we stop.
  util::Log("Shutdown Server ...");
  // Taken before Shutdown so its running time counts; a stop that succeeds but uses up the limit
  // is logged and still returns 0.
  auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  if (auto stopped = server.Shutdown(kShutdownLimit); !stopped) {
    util::Log("[http server shutdown err:]{}", stopped.error().Message());
    ExitNow(1);
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    util::Log("[http server exit timeout of 5 seconds.]");
  }
  util::Log("[http server exited.]");
  util::StdoutLines().Flush();
  return 0;
}

}  // namespace moku::http
