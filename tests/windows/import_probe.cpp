// An image that imports the compiler's runtime libraries (C++, its support
// library and the POSIX thread library), for the import-table check to
// refuse. Built with the default, shared runtimes; never shipped or run.

#include <pthread.h>

#include <iostream>
#include <thread>

int main() {
  std::thread worker([] { std::cout << "probe " << pthread_self() << '\n'; });
  worker.join();
  return 0;
}
