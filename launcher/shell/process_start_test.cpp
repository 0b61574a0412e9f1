#include "shell/process_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace varn {
namespace {

// Each check runs in a child whose standard streams were closed, as when a desktop starts
// the launcher without them; the child reports a bit per fault through its exit status.
TEST(ProcessStartTest, ReopensClosedStandardStreamsIgnoresSigpipeAndMarksInheritedDescriptors) {
  int inherited = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(0);
    close(1);
    close(2);
    prepare_process();
    int faults = 0;
    struct stat null_stat {};
    stat("/dev/null", &null_stat);
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat s {};
      if (fstat(fd, &s) != 0 || s.st_rdev != null_stat.st_rdev || !S_ISCHR(s.st_mode)) faults |= 1;
      if (fcntl(fd, F_GETFD) & FD_CLOEXEC) faults |= 2;  // the streams themselves stay inheritable
    }
    if (!(fcntl(inherited, F_GETFD) & FD_CLOEXEC)) faults |= 4;
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    if (action.sa_handler != SIG_IGN) faults |= 8;
    _exit(faults);
  }
  close(inherited);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "fault bits: 1 stream not /dev/null, 2 stream close-on-exec, "
                                       "4 inherited descriptor not close-on-exec, 8 SIGPIPE not ignored";
}

}  // namespace
}  // namespace varn
