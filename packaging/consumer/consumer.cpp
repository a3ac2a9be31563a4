// A C++ host's use of the records.
#include <lorvant/records.h>

#include <cstdio>

int main() {
  // The braces value-initialise both records, so every field starts at zero, as the C host's
  // memset leaves them.
  ChannelContext context{};
  VpiRequest request{};
  request.context = &context;
  request.functionCode = 14;
  std::printf("c++: ChannelContext %lu bytes, function %u\n",
              static_cast<unsigned long>(sizeof context),
              static_cast<unsigned>(request.functionCode));
  return 0;
}
