#include "platform/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace teevend {
namespace {

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

TEST(UniqueFd, ClosesOnceWhereverItIsHandedOn) {
  UniqueFd a = open_fd("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(a.valid());
  int fd = a.get();
  UniqueFd b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), fd);
  {
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(b.close(), 0);  // holds none: nothing to close
}

// A pipe that takes part of the text: what was written comes off the front,
// and the rest is left with the cause.
TEST(WriteAll, StopsWhereTheDescriptorTakesNoMore) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd reader(p[0]), writer(p[1]);
  long room = fcntl(writer.get(), F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  std::string text(static_cast<std::size_t>(room) + 100, 'x');
  std::string_view rest = text;
  EXPECT_EQ(write_all(writer.get(), &rest), EAGAIN);
  EXPECT_EQ(rest.size(), 100u);

  std::string_view small = "ab";
  reader.reset();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(writer.get(), &small), EPIPE);
  EXPECT_EQ(small, "ab");
}

}  // namespace
}  // namespace teevend
