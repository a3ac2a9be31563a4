/* A host that logs through the installed runtime stand-in: it links
** lorvant::kyrpro, which it finds at run time through the run path its
** build gives it, and its default sink shows the operator's level alone. */
#include <kyrpro/kyrpro.h>
#include <stdio.h>

static int lines;

static void KYRPRO_CALL Count(void* context, int level, const char* message) {
  (void)context;
  printf("kyrpro: [%d] %s\n", level, message);
  ++lines;
}

int main(void) {
  err(KYRPRO_LEVEL_DETAIL, "not shown by the default sink");
  err(KYRPRO_LEVEL_OPERATOR, "shown by the default sink");
  KyrSetLogSink(Count, NULL);
  err(KYRPRO_LEVEL_DETAIL, "seen by a sink %d", 1);
  KyrSetLogSink(NULL, NULL);
  return lines == 1 ? 0 : 1;
}
