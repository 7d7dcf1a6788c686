// The server's live connections in a fixed set of slots, and who owns each
// one at a given moment. A parked connection waits for bytes and belongs to
// nobody; a readiness event, the deadline sweep or a shutdown claims it and
// the claimant alone touches it until it parks it again or removes it.
//
// Readiness events name a connection by a token (slot and generation), so an
// event that arrives after its connection closed, or after the slot went to
// a newer connection, is recognised and dropped. An event for a connection
// that another thread owns is not lost: the owner is told to drive it again
// before parking it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http/connection.h"

namespace moku::http {

class ConnectionTable {
 public:
  using Token = std::uint64_t;

  explicit ConnectionTable(std::size_t capacity);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Takes a connection in, owned by the caller until it parks it. When every
  // slot is taken it returns nullopt and leaves the connection with the caller.
  std::optional<Token> Admit(std::unique_ptr<Connection>& connection);

  // Claims the connection for a readiness event. Null when the event is stale
  // or another thread owns the connection; that owner then drives it again.
  Connection* Claim(Token token);

  // Claims the connection only if it is parked and `wanted(deadline, idle)`
  // holds for the way it was parked.
  template <class Wanted>
  Connection* ClaimParked(Token token, const Wanted& wanted);

  // Parks an owned connection. False when an event came for it meanwhile:
  // the caller still owns it and must drive it again.
  bool Park(Token token, const Connection::Parked& parked);

  // Closes an owned connection and frees its slot.
  void Remove(Token token);

  // Claims and removes every parked connection for which
  // `doomed(deadline, idle)` holds.
  template <class Doomed>
  void RemoveParked(const Doomed& doomed);

  // Makes room by closing the connection that has waited longest for a
  // request. False when none waits for one (each is in a request or owned).
  bool ReclaimIdle();

  std::size_t Size() const;
  // Waits until no connection is left; false if the deadline passes first.
  bool WaitEmpty(Clock::time_point deadline);
  // Waits with no deadline.
  void WaitEmpty();

 private:
  enum Phase : std::uint64_t { kFree = 0, kParked = 1, kBusy = 2, kBusyAgain = 3 };

  struct Slot {
    // generation (32 bits) | times parked (30 bits) | phase (2 bits)
    std::atomic<std::uint64_t> state{0};
    std::atomic<Clock::rep> deadline{0};
    std::atomic<Clock::rep> idle_since{0};  // 0 while in a request
    Connection* connection = nullptr;       // touched only by the owner
  };

  static std::uint32_t Index(Token token) { return static_cast<std::uint32_t>(token); }
  static std::uint32_t Generation(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> 32);
  }
  static Phase PhaseOf(std::uint64_t word) { return static_cast<Phase>(word & 3); }
  static std::uint64_t WithPhase(std::uint64_t word, Phase phase) { return (word & ~3ull) | phase; }
  Slot* Find(Token token);
  // Slots at or beyond it were never used: sweeps stop there.
  std::size_t SweepEnd() const { return sweep_end_.load(std::memory_order_acquire); }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::vector<std::uint32_t> free_;  // slot indexes, reused last-freed first
  std::size_t size_ = 0;
  std::atomic<std::size_t> sweep_end_{0};  // one past the highest slot ever used
};

template <class Wanted>
Connection* ConnectionTable::ClaimParked(Token token, const Wanted& wanted) {
  Slot* slot = Find(token);
  if (slot == nullptr) return nullptr;
  std::uint64_t word = slot->state.load();
  if (Generation(word) != Generation(token) || PhaseOf(word) != kParked) return nullptr;
  Clock::time_point deadline{Clock::duration(slot->deadline.load())};
  if (!wanted(deadline, slot->idle_since.load() != 0)) return nullptr;
  // Fails if the connection was claimed, or parked again with a new deadline.
  if (!slot->state.compare_exchange_strong(word, WithPhase(word, kBusy))) return nullptr;
  return slot->connection;
}

template <class Doomed>
void ConnectionTable::RemoveParked(const Doomed& doomed) {
  for (std::size_t index = 0, end = SweepEnd(); index < end; ++index) {
    std::uint64_t word = slots_[index].state.load(std::memory_order_relaxed);
    if (PhaseOf(word) != kParked) continue;
    Token token = (word & ~0xffffffffull) | index;
    if (ClaimParked(token, doomed) != nullptr) Remove(token);
  }
}

}  // namespace moku::http
