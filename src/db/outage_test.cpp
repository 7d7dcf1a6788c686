#include "db/outage.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace moku::db {
namespace {

using namespace std::chrono_literals;

// Whether a read on `fd` would see the end of the stream now.
bool AtEnd(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c = 0;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(Deadlines, CutsAConnectionWhoseDeadlinePassedAndNoOther) {
  int late[2], early[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, late), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, early), 0);
  {
    Deadlines deadlines(2);
    deadlines.Arm(0, late[0], Deadlines::Clock::now() + 20ms);
    deadlines.Arm(1, early[0], Deadlines::Clock::now() + 1h);
    // Bounded: the cut is due in 20 ms.
    for (int i = 0; i < 500 && !AtEnd(late[0]); ++i) ::usleep(10'000);
    EXPECT_TRUE(AtEnd(late[0]));
    EXPECT_TRUE(deadlines.Disarm(0));
    EXPECT_FALSE(deadlines.Disarm(1));
    EXPECT_FALSE(AtEnd(early[0]));
    // Disarmed before its deadline, a slot is never cut.
    deadlines.Arm(1, early[0], Deadlines::Clock::now() + 20ms);
    EXPECT_FALSE(deadlines.Disarm(1));
  }
  EXPECT_FALSE(AtEnd(early[0]));
  for (int fd : {late[0], late[1], early[0], early[1]}) ::close(fd);
}

}  // namespace
}  // namespace moku::db
