/* Preloaded into the 32-bit programs that qemu-i386 runs (wine's loader and
 * its processes), where the emulator maps a MAP_FIXED_NOREPLACE request for a
 * taken address elsewhere instead of failing: such an answer is unmapped and
 * turned into the EEXIST the kernel would give. Nothing else is changed.
 *
 * Built for both word sizes by scripts/setup.sh and named with ld.so's $LIB,
 * so that the 64-bit programs that wine starts (its server) find their own
 * build, where the check never fires, instead of an error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

typedef void* (*MmapFunction)(void*, size_t, int, int, int, off_t);
typedef void* (*Mmap64Function)(void*, size_t, int, int, int, off64_t);

static void* RefusedElsewhere(void* wanted, void* got, size_t length, int flags) {
  if ((flags & MAP_FIXED_NOREPLACE) != 0 && got != MAP_FAILED && got != wanted) {
    munmap(got, length);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return got;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static MmapFunction next;
  if (next == NULL) {
    next = (MmapFunction)dlsym(RTLD_NEXT, "mmap");
  }
  return RefusedElsewhere(address, next(address, length, protection, flags, fd, offset), length, flags);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  static Mmap64Function next;
  if (next == NULL) {
    next = (Mmap64Function)dlsym(RTLD_NEXT, "mmap64");
  }
  return RefusedElsewhere(address, next(address, length, protection, flags, fd, offset), length, flags);
}
