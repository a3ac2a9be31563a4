// One include, as a source of some layer of the driver would write it; the
// layering tests compile this file with that layer's include path and the
// header named by LORVANT_PROBE_HEADER.
#include LORVANT_PROBE_HEADER

int LayeringProbe();
int LayeringProbe() {
  return 0;
}
