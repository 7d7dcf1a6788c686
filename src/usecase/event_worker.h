// The matter events and their worker. Send hands an event over without any
// queue: it returns once the worker has taken the event. The worker runs each
// event's handler as a task of a pool of 10 threads and takes no further
// event while all 10 are busy. Handlers are registered before Start; after
// that every call is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "model/matter.h"
#include "util/result.h"
#include "util/scheduler.h"

namespace moku::usecase {

using EventAction = std::string;
inline constexpr const char* kEventCreated = "Created";
inline constexpr const char* kEventDeleted = "Deleted";

struct Event {
  EventAction action;
  model::Matter matter;
};

using EventHandler = std::function<util::Result<void>(const model::Matter&)>;

class EventWorker {
 public:
  static constexpr std::size_t kTasks = 10;

  explicit EventWorker(std::size_t tasks = kTasks);
  // Stops the worker.
  ~EventWorker();
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;

  void Handle(const EventAction& action, EventHandler handler);
  // Runs Run on a thread of its own.
  void Start();
  // Takes events until Close, then waits for the running tasks.
  void Run();
  // Returns once the worker has taken the event; false when it never will
  // (the worker is closed).
  bool Send(Event event);
  // Takes no more events; Send calls waiting or to come answer false.
  void Close();
  // Close, then wait for Run to end.
  void Stop();

 private:
  std::map<EventAction, EventHandler> handlers_;
  util::TaskPool pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Event> slot_;  // the event being handed over
  std::uint64_t offered_ = 0, taken_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace moku::usecase
