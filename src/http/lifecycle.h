// Process-level serving: start the listener on its own thread, then wait for
// SIGINT/SIGTERM and stop in order with a 5-second limit. Call
// BlockStopSignals on the main thread before any other thread starts, so the
// signals reach only the waiting thread.
#pragma once

#include <string>
#include <thread>

#include "http/server.h"

namespace moku::http {

void BlockStopSignals();

// Logs "[rest server listen at ADDRESS]", listens and serves on a new thread;
// a listen failure is logged and ends the process with status 1.
std::thread Startup(HttpServer& server, std::string address);

// Waits for the first stop signal, then shuts the server down. Returns 0 after
// an orderly stop; a failed stop ends the process with status 1.
int SetupGracefulStop(HttpServer& server);

}  // namespace moku::http
