#include "utils/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by its last owner: a double close
// could close a descriptor another thread opened meanwhile.
TEST(Fd, TheLastOwnerClosesOnce) {
  utils::Fd read_end;
  utils::Fd write_end;
  ASSERT_TRUE(utils::OpenPipe(&read_end, &write_end, O_CLOEXEC));
  const int r = read_end.get();
  const int w = write_end.get();
  EXPECT_NE(fcntl(r, F_GETFD) & FD_CLOEXEC, 0);
  {
    utils::Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), r);
    utils::Fd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));
  // Taking another descriptor closes the one held.
  const int copy = dup(w);
  write_end.Reset(copy);
  EXPECT_FALSE(IsOpen(w));
  EXPECT_TRUE(IsOpen(copy));
  write_end.Reset();
  EXPECT_FALSE(IsOpen(copy));
}

}  // namespace
