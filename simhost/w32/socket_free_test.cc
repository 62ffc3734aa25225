// The w32 headers bring no Linux socket header into the code that includes them: the address
// families are w32's own constants with Windows' numbers (a Linux AF_INET6 is 10, Windows' 23).
// Compiled alone (not batched with other sources), so nothing else can have defined them.
#include "w32/w32.h"

#if defined(AF_INET) || defined(AF_INET6) || defined(SOCK_STREAM) || defined(INADDR_LOOPBACK)
#error "a w32 header includes the Linux socket headers"
#endif

#include <gtest/gtest.h>

namespace {

TEST(W32Headers, AddressFamiliesHaveWindowsNumbers) {
  EXPECT_EQ(w32::AF_INET, 2u);
  EXPECT_EQ(w32::AF_INET6, 23u);
}

}  // namespace
