// Named mutexes are machine-wide: a second creator, in this process or another, opens the
// existing one; the name goes with its last holder, also when that holder is killed.
#include "w32/mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "simhost/machine/temp_machine.h"
#include "w32/files.h"
#include "w32/process.h"

namespace w32 {
namespace {

// A process that creates the named mutex, says on the pipe whether it was new, and waits.
pid_t start_holder(const char16_t* name, bool* was_new) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    const char answer = h == nullptr ? 'f' : GetLastError() == ERROR_ALREADY_EXISTS ? 'e' : 'n';
    (void)!::write(p[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  char answer = 0;
  const bool ok = ::read(p[0], &answer, 1) == 1 && answer != 'f';
  ::close(p[0]);
  *was_new = answer == 'n';
  if (!ok && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(Mutex, NamedMutexExistsForTheWholeMachineUntilItsLastHolderEnds) {
  simhost::TempMachine m;
  bool was_new = false;
  const pid_t holder = start_holder(W("Global\\ZolvaTest"), &was_new);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(was_new);
  HANDLE h = CreateMutexW(nullptr, FALSE, W("Global\\ZolvaTest"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(CloseHandle(h));
  // Another name is another mutex.
  h = CreateMutexW(nullptr, FALSE, W("Global\\ZolvaTest2"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(h));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  h = CreateMutexW(nullptr, FALSE, W("Global\\ZolvaTest"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Now this process holds it: another process and a second handle here find it.
  const pid_t second = start_holder(W("Global\\ZolvaTest"), &was_new);
  ASSERT_GT(second, 0);
  EXPECT_FALSE(was_new);
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  HANDLE again = CreateMutexW(nullptr, FALSE, W("Global\\ZolvaTest"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(h));
  h = CreateMutexW(nullptr, FALSE, W("Global\\ZolvaTest"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Mutex, OwnershipAndBadArguments) {
  simhost::TempMachine m;
  HANDLE h = CreateMutexW(nullptr, TRUE, W("Local\\Owned"));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // recursive for its owner
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_TRUE(CloseHandle(h));
  HANDLE unnamed = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(unnamed));
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, std::u16string(MAX_PATH + 1, u'x').c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(ReleaseMutex(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace w32
