/* A C host's use of the records: fill a request as the host does. */
#include <lorvant/records.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  ChannelContext context;
  VpiRequest request;
  memset(&context, 0, sizeof context);
  memset(&request, 0, sizeof request);
  request.context = &context;
  request.functionCode = 14;
  strncpy(context.portSettings.portName, "COM1", LORVANT_PORT_NAME_MAX);
  printf("c: ChannelContext %lu bytes, port %s, function %u\n", (unsigned long)sizeof context,
         request.context->portSettings.portName, (unsigned)request.functionCode);
  return 0;
}
