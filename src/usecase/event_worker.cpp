/*
 * Passes events one at a time from any number of senders to one worker thread through slot_, then
 * runs their handlers on the pool. A single condition variable, under mutex_, signals a filled
 * slot, an emptied slot and closing.
 */
#include "usecase/event_worker.h"

namespace moku::usecase {

EventWorker::EventWorker(std::size_t tasks) : pool_(tasks, 0) {}

EventWorker::~EventWorker() { Stop(); }

void EventWorker::Handle(const EventAction& action, EventHandler handler) {
  handlers_[action] = std::move(handler);
}

void EventWorker::Start() {
  thread_ = std::thread([this] { Run(); });
}

void EventWorker::Run() {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closed_ || slot_.has_value(); });
      // Closing wins over a filled slot: that event is dropped, and its sender gets false because
      // taken_ never reaches its ticket.
      if (closed_) break;
      event = std::move(*slot_);
      slot_.reset();
      ++taken_;
    }
    changed_.notify_all();
    auto handler = handlers_.find(event.action);
    if (handler == handlers_.end()) continue;
    // Waits while every task runs, so the next sender waits too. The
    // handler's error has nowhere to go.
    pool_.Submit(
        [handle = handler->second, matter = std::move(event.matter)] { (void)handle(matter); });
  }
  pool_.Stop();
}

bool EventWorker::Send(Event event) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || !slot_.has_value(); });
  if (closed_) return false;
  slot_ = std::move(event);
  // An empty slot would not prove this event was taken, as another sender may refill it first;
  // ticket 3 waits until taken_ is 3.
  const std::uint64_t ticket = ++offered_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
  return taken_ >= ticket;
}

void EventWorker::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void EventWorker::Stop() {
  Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace moku::usecase
