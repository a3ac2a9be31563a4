/* A host's source that includes the records header, compiled as C and as C++
** in each standard a host may use (tests/CMakeLists.txt). With
** LORVANT_PROBE_FAILING_CHECK it adds a layout check that does not hold, which
** must stop the compile. */
#include "lorvant/records.h"

#ifdef LORVANT_PROBE_FAILING_CHECK
LORVANT_CHECK_LAYOUT(sizeof(VpiRequest) == 0);
#endif

int lorvant_records_probe(void);

int lorvant_records_probe(void) {
  return (int)sizeof(ChannelContext);
}
