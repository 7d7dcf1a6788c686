#include "http/connection_table.h"

namespace moku::http {

ConnectionTable::ConnectionTable(std::size_t capacity)
    : slots_(std::make_unique<Slot[]>(capacity)), capacity_(capacity) {
  free_.reserve(capacity);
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
  }
  Slot& slot = slots_[index];
  slot.connection = connection.release();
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
  slot.deadline.store(parked.deadline.time_since_epoch().count(), std::memory_order_relaxed);
  slot.idle.store(parked.idle, std::memory_order_relaxed);
  std::uint64_t word = slot.state.load();
  for (;;) {
    if (PhaseOf(word) == kBusyAgain) {
      slot.state.store(WithPhase(word, kBusy));
      return false;
    }
    // Counting parks makes a sweep's claim fail once the deadline it read is stale.
    std::uint64_t parked_word = WithPhase(word + 4, kParked);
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
  slot.state.store(next_generation | kFree);
  // Notified under the lock: once a waiter sees no connection, none of ours
  // touches the table any more.
  std::lock_guard lock(mutex_);
  free_.push_back(index);
  if (--size_ == 0) emptied_.notify_all();
}

std::size_t ConnectionTable::Size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

bool ConnectionTable::WaitEmpty(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [this] { return size_ == 0; });
}

void ConnectionTable::WaitEmpty() {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [this] { return size_ == 0; });
}

}  // namespace moku::http
