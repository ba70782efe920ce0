/* Stands in for a web browser inside an empty root, where no interpreter runs the real
 * stand-in (tests/e2e/fakes/handoff_browser.py): it hands the address it is given to the
 * test outside the root through the named pipe /browser.fifo, and the test runs the
 * stand-in with it. Built statically by the release smoke test. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int fd = open("/browser.fifo", O_WRONLY);
  if (fd < 0) return 1;
  size_t n = strlen(argv[1]);
  int ok = write(fd, argv[1], n) == (ssize_t)n && write(fd, "\n", 1) == 1;
  close(fd);
  return ok ? 0 : 1;
}
