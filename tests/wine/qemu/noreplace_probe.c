/* Whether this machine's user-mode emulation keeps the contract of mmap with
 * MAP_FIXED_NOREPLACE: a request for an address that is already mapped must
 * fail with EEXIST. qemu-i386 7.2 maps the request elsewhere instead and
 * returns that address, and wine's loader, which reserves its address space
 * this way, then never starts. Exit code 0 when the contract holds, 1 when it
 * does not, 2 when the probe itself cannot run. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

int main(void) {
  const size_t length = 65536;
  void* taken = mmap(NULL, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (taken == MAP_FAILED) {
    perror("noreplace_probe: mmap");
    return 2;
  }
  void* again = mmap(taken, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (again == MAP_FAILED && errno == EEXIST) {
    return 0;
  }
  fprintf(stderr, "noreplace_probe: mmap(%p, MAP_FIXED_NOREPLACE) over a mapping answered %p, not EEXIST\n",
          taken, again);
  return 1;
}
