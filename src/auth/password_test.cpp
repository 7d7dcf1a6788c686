/*
 * Runs real argon2id hashes through the process-wide limiter, then through small limiters of one
 * slot. The first test pins the format, cost and salting of a hash and sends a table of stored
 * forms through PasswordVerify. The other two hold the single slot to see a caller time out, or be
 * served once it frees.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "util/random.h"

namespace moku::auth {
namespace {

TEST(PasswordHash, SaltedArgon2idAtTheChosenCost) {
  auto first = PasswordHash("correct horse");
  auto second = PasswordHash("correct horse");
  ASSERT_TRUE(first && second);
  // The m field is in KiB: 19 x 1024 = 19456.
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
  EXPECT_NE(*first, *second);      // salted
  EXPECT_LE(first->size(), 255u);  // fits the password column

  struct Case {
    const char* what;
    std::string stored;
    std::string password;
    bool matched;
    bool legacy;
  };
  // A stored form that is neither a lower-case digest of 32 digits nor a complete hash must give a
  // plain mismatch with legacy false, not an error.
  const Case cases[] = {
      {"hash, right password", *first, "correct horse", true, false},
      {"other salt, right password", *second, "correct horse", true, false},
      {"hash, wrong password", *first, "correct horsE", false, false},
      {"hash, empty password", *first, "", false, false},
      {"legacy digest, right password", "5eb65d433a752f20d1da4eb86c784c8a", "secret", true, true},
      {"legacy digest, wrong password", "5eb65d433a752f20d1da4eb86c784c8a", "Secret", false, true},
      {"digest of the digest", "5eb65d433a752f20d1da4eb86c784c8a",
       "5eb65d433a752f20d1da4eb86c784c8a", false, true},
      {"upper-case digest is no digest", "5EF50BDFAEBA5BE9DABDC9804099A663", "secret", false,
       false},
      {"nothing stored", "", "", false, false},
      {"clear text stored", "secret", "secret", false, false},
      {"truncated hash", first->substr(0, 32), "correct horse", false, false},
  };
  for (const auto& c : cases) {
    auto match = PasswordVerify(c.stored, c.password);
    ASSERT_TRUE(match) << c.what;
    EXPECT_EQ(match->matched, c.matched) << c.what;
    EXPECT_EQ(match->legacy, c.legacy) << c.what;
  }
}

TEST(HashLimiter, BeyondItsCapacityHashingWaitsThenFailsAsUnavailable) {
  HashLimiter limiter(1, std::chrono::milliseconds(20));
  auto hash = PasswordHash("pw", limiter);
  ASSERT_TRUE(hash);
  auto busy = [](const util::Error& error) {
    return error.Kind() == util::ErrorKind::kUnavailable && error.Message() == kHashingBusy;
  };
  {
    // Held to the end of the block, so the hash and the verification below each wait their 20 ms
    // and are refused.
    auto held = limiter.Acquire();
    ASSERT_TRUE(held);
    auto hashed = PasswordHash("pw", limiter);
    EXPECT_TRUE(!hashed && busy(hashed.error()));
    auto verified = PasswordVerify(*hash, "pw", limiter);
    EXPECT_TRUE(!verified && busy(verified.error()));
    // A legacy digest costs no hash and needs no slot.
    EXPECT_TRUE(PasswordVerify(util::Md5Hex("pw"), "pw", limiter)->matched);
  }
  EXPECT_TRUE(PasswordVerify(*hash, "pw", limiter)->matched);  // the slot came back
  // Refused callers and digest checks add nothing, since the count moves only when a slot is
  // handed out.
  EXPECT_EQ(limiter.Admitted(), 3u);  // the first hash, the hold, the last check
}

TEST(HashLimiter, AWaiterTakesTheSlotThatFrees) {
  // The long wait keeps a slow machine from turning the waiter's success into a refusal.
  HashLimiter limiter(1, std::chrono::seconds(30));
  // The optional lets the slot be given back early, by reset, while the other thread waits.
  std::optional<HashLimiter::Slot> held(limiter.Acquire().value());
  std::thread waiter([&] { EXPECT_TRUE(limiter.Acquire()); });
  // If the waiter starts later than this, it finds the slot free and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it start waiting
  held.reset();
  waiter.join();
  EXPECT_EQ(limiter.Admitted(), 2u);
}

}  // namespace
}  // namespace moku::auth
