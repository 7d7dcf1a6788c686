/*
 * Decides who may touch a connection by compare-and-swap on its slot's state word, while the mutex
 * covers the free list and the count. Admit hands out a slot already busy; its owner then parks
 * it, which opens it to Claim and the sweeps, or removes it. Park and Remove don't compare
 * generations, so they rely on the caller owning the slot.
 */
#include "http/connection_table.h"

namespace moku::http {

ConnectionTable::ConnectionTable(std::size_t capacity)
    : slots_(std::make_unique<Slot[]>(capacity)), capacity_(capacity) {
  free_.reserve(capacity);
  // Filled from the top so that slot 0 is at the back and goes out first: capacity 3 gives 2, 1,
  // 0. Low slots first keep the range that sweeps scan short.
  for (std::size_t index = capacity; index > 0; --index) {
    free_.push_back(static_cast<std::uint32_t>(index - 1));
  }
}

ConnectionTable::~ConnectionTable() {
  for (std::size_t index = 0; index < capacity_; ++index) delete slots_[index].connection;
}

std::optional<ConnectionTable::Token> ConnectionTable::Admit(
    std::unique_ptr<Connection>& connection) {
  std::uint32_t index;
  {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::nullopt;
    index = free_.back();
    free_.pop_back();
    ++size_;
    // Writers hold the mutex, so the bound only grows. Taking slot 4 while it is 3 raises it to 5.
    if (index >= sweep_end_.load(std::memory_order_relaxed)) {
      sweep_end_.store(index + 1, std::memory_order_release);
    }
  }
  Slot& slot = slots_[index];
  slot.connection = connection.release();
  // Keeps the generation that Remove left, so the token matches this use of the slot alone:
  // generation 2 in slot 5 gives 0x200000005.
  std::uint64_t word = WithPhase(slot.state.load(), kBusy);
  slot.state.store(word);
  return (word & ~0xffffffffull) | index;
}

ConnectionTable::Slot* ConnectionTable::Find(Token token) {
  std::uint32_t index = Index(token);
  return index < capacity_ ? &slots_[index] : nullptr;
}

Connection* ConnectionTable::Claim(Token token) {
  Slot* slot = Find(token);
  if (slot == nullptr) return nullptr;
  std::uint64_t word = slot->state.load();
  // A failed exchange reloads the word, so generation and phase are both checked afresh.
  for (;;) {
    if (Generation(word) != Generation(token)) return nullptr;  // a closed connection's event
    switch (PhaseOf(word)) {
      case kParked:
        if (slot->state.compare_exchange_weak(word, WithPhase(word, kBusy))) {
          return slot->connection;
        }
        break;
      case kBusy:  // the owner reads the socket again before parking
        if (slot->state.compare_exchange_weak(word, WithPhase(word, kBusyAgain))) return nullptr;
        break;
      default:
        return nullptr;
    }
  }
}

bool ConnectionTable::Park(Token token, const Connection::Parked& parked) {
  Slot& slot = slots_[Index(token)];
  // Stored before the exchange below, which publishes both times to whoever then sees the slot
  // parked.
  slot.deadline.store(parked.deadline.time_since_epoch().count(), std::memory_order_relaxed);
  Clock::rep idle_since = parked.idle ? parked.idle_since.time_since_epoch().count() : 0;
  slot.idle_since.store(idle_since, std::memory_order_relaxed);
  std::uint64_t word = slot.state.load();
  for (;;) {
    if (PhaseOf(word) == kBusyAgain) {
      // A plain store is enough: no other thread changes a word that is already kBusyAgain.
      slot.state.store(WithPhase(word, kBusy));
      return false;
    }
    // Counting parks makes a sweep's claim fail once the deadline it read is stale.
    std::uint64_t parked_word = WithPhase(word + 4, kParked);
    // Drops a carry out of the park count, which would otherwise alter the generation and make the
    // token stale.
    parked_word = (word & ~0xffffffffull) | (parked_word & 0xffffffffull);
    if (slot.state.compare_exchange_weak(word, parked_word)) return true;
  }
}

void ConnectionTable::Remove(Token token) {
  std::uint32_t index = Index(token);
  Slot& slot = slots_[index];
  delete slot.connection;
  slot.connection = nullptr;
  std::uint64_t next_generation = (static_cast<std::uint64_t>(Generation(token)) + 1) << 32;
  // The new generation goes in before the index returns to the free list, so Admit can't reuse the
  // slot under the old one.
  slot.state.store(next_generation | kFree);
  // Notified under the lock: once a waiter sees no connection, none of ours
  // touches the table any more.
  std::lock_guard lock(mutex_);
  free_.push_back(index);
  if (--size_ == 0) emptied_.notify_all();
}

bool ConnectionTable::ReclaimIdle() {
  // A slot parked again since the scan fails the claim; look once more then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Slot* oldest = nullptr;
    std::uint64_t oldest_word = 0;
    Clock::rep oldest_since = 0;
    for (std::size_t index = 0, end = SweepEnd(); index < end; ++index) {
      std::uint64_t word = slots_[index].state.load();
      if (PhaseOf(word) != kParked) continue;
      Clock::rep since = slots_[index].idle_since.load(std::memory_order_relaxed);
      // Zero marks a connection inside a request, which is never reclaimed here.
      if (since == 0 || (oldest != nullptr && since >= oldest_since)) continue;
      oldest = &slots_[index];
      oldest_word = word;
      oldest_since = since;
    }
    if (oldest == nullptr) return false;
    if (oldest->state.compare_exchange_strong(oldest_word, WithPhase(oldest_word, kBusy))) {
      Remove((oldest_word & ~0xffffffffull) | static_cast<std::uint64_t>(oldest - slots_.get()));
      return true;
    }
  }
  return false;
}

std::size_t ConnectionTable::Size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

bool ConnectionTable::WaitEmpty(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The count is tested before waiting, so an empty table answers true even if the deadline has
  // passed.
  return emptied_.wait_until(lock, deadline, [this] { return size_ == 0; });
}

void ConnectionTable::WaitEmpty() {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [this] { return size_ == 0; });
}

}  // namespace moku::http
