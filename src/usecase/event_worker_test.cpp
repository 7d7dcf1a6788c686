/*
 * Drives a real worker with its own thread and pool to check delivery, back-pressure and the
 * handover of Send. Handlers record what they saw in shared state, which the tests read after Stop
 * or poll with a deadline. Blocking is shown by a Send on another thread that is still pending
 * after a short wait.
 */
#include "usecase/event_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "usecase/testing.h"

namespace moku::usecase {
namespace {

using namespace std::chrono_literals;

model::Matter Named(std::int64_t id) {
  model::Matter m;
  m.id = id;
  return m;
}

TEST(EventWorker, EachEventReachesItsHandlerWithItsOwnMatter) {
  EventWorker worker;
  // Handlers run on several pool threads at once, so the sets need a lock.
  std::mutex mutex;
  std::multiset<std::int64_t> created, deleted;
  worker.Handle(kEventCreated, [&](const model::Matter& m) {
    std::lock_guard lock(mutex);
    created.insert(m.id);
    return util::Result<void>();
  });
  worker.Handle(kEventDeleted, [&](const model::Matter& m) {
    std::lock_guard lock(mutex);
    deleted.insert(m.id);
    // The worker discards this error, so the events that follow must still be delivered.
    return util::Fail("not looked at");
  });
  worker.Start();
  for (std::int64_t id = 1; id <= 50; ++id) {
    // Odd ids are created and even ones deleted, so 1 to 50 gives 25 of each.
    ASSERT_TRUE(worker.Send({id % 2 ? kEventCreated : kEventDeleted, Named(id)}));
  }
  ASSERT_TRUE(worker.Send({"Unknown", Named(99)}));  // no handler: taken and dropped
  worker.Stop();                                     // waits for the running tasks
  EXPECT_EQ(created.size(), 25u);
  EXPECT_EQ(deleted.size(), 25u);
  EXPECT_EQ(created.count(1), 1u);
  EXPECT_EQ(deleted.count(50), 1u);
  EXPECT_FALSE(worker.Send({kEventCreated, Named(51)}));
}

TEST(EventWorker, SendWaitsOnceTenTasksRun) {
  EventWorker worker;
  std::promise<void> release;
  // Shared, so that every blocked handler can wait on the one release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  worker.Handle(kEventCreated, [&](const model::Matter&) {
    ++started;
    released.wait();
    return util::Result<void>();
  });
  worker.Start();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(worker.Send({kEventCreated, Named(i)}));
  // All ten tasks must be occupied before the next sends, or a free one could take the 11th event.
  ASSERT_TRUE(testing::WaitFor([&] { return started == 10; }));
  // The 11th is taken, but the worker then waits for a free task ...
  ASSERT_TRUE(worker.Send({kEventCreated, Named(10)}));
  // ... so the 12th is not taken until one of the ten ends.
  auto twelfth = std::async(std::launch::async, [&] {
    return worker.Send({kEventCreated, Named(11)});
  });
  EXPECT_EQ(twelfth.wait_for(200ms), std::future_status::timeout);
  // The 11th event has been taken, yet its handler has not begun.
  EXPECT_EQ(started, 10);
  release.set_value();
  ASSERT_EQ(twelfth.wait_for(testing::kDeadline), std::future_status::ready);
  EXPECT_TRUE(twelfth.get());
  // One release frees every handler, so the two held-back events run as well.
  ASSERT_TRUE(testing::WaitFor([&] { return started == 12; }));
}

TEST(EventWorker, SendBeforeTheWorkerRunsWaitsForIt) {
  EventWorker worker;
  std::atomic<int> handled{0};
  worker.Handle(kEventDeleted, [&](const model::Matter&) {
    ++handled;
    return util::Result<void>();
  });
  // Sent from another thread, since Send would block this one before it could reach Start.
  auto sent = std::async(std::launch::async, [&] { return worker.Send({kEventDeleted, {}}); });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);  // nobody takes it yet
  worker.Start();
  ASSERT_EQ(sent.wait_for(testing::kDeadline), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  ASSERT_TRUE(testing::WaitFor([&] { return handled == 1; }));
}

}  // namespace
}  // namespace moku::usecase
