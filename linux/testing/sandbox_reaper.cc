// Started beside each drive sandbox with a pipe from the test program on its
// standard input: when the pipe closes without the word that the teardown
// ran (the test program crashed or was killed), it sweeps the drive away.
//
//   orvolan_sandbox_reaper HOME ROOT
#include <unistd.h>

#include <cerrno>

#include "linux/testing/drive_sandbox.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char c = 0;
  ssize_t n;
  while ((n = ::read(0, &c, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && c == 'd') return 0;
  orvolan::testing::sweep(argv[1]);
  orvolan::testing::remove_if_unmounted(argv[1], argv[2]);
  return 0;
}
