/*
** A host of the LORVANT driver in one C file: what a supervisory host does
** with the driver, step by step, for an integrator to start from. The same
** source serves Windows (LORVANT.dll) and Linux (LORVANT.so).
**
**   host.exe DRIVER PORT [PARITY]      (Windows)
**   host DRIVER PORT [PARITY]          (Linux)
**
** DRIVER is the path of the driver, PORT the serial port, at most 11
** characters (COM3, \\.\COM12; on Linux also a device path such as
** /dev/ttyUSB0, and COMn, which stands for an alias or /dev/ttyS<n-1>),
** PARITY none, odd or even (default even: the instruments' 9600 8E1). The
** program loads the driver, checks that it was built for this host's record
** layout, starts a channel on the port, reads instrument 01's parameter 5, its
** format code and a block of parameters 0 to 7, writes 1234 to parameter 1
** (the setpoint, on the simulator's built-in plant) and reads it back, and
** ends the driver. Exit code 0 when every step succeeded, 1 when one failed
** (it is named on standard error), 2 for a bad command line.
**
** Build on Windows (32-bit, as the host is; the records header is in the
** package's include folder):
**   mingw-w64:  i686-w64-mingw32-gcc -std=c99 -O2 -I include -o host.exe host.c
**   MSVC:       cl /std:c11 /W4 /I include host.c      (x86 Native Tools prompt)
** and on Linux with the CMake file beside this one, or by hand:
**   cc -std=c99 -O2 -o host host.c -ldl     (the header in /usr/include)
**
** LORVANT.dll imports KYRPRO.DLL, the host's runtime library. LoadLibraryExA
** with LOAD_WITH_ALTERED_SEARCH_PATH looks for it in the driver's folder;
** a plain LoadLibrary looks beside the program instead and answers error 126
** when it is not there (126 is also what a missing KYRPRO.DLL gives).
** LORVANT.so needs libKYRPRO.so in the same way and finds it in its own
** folder through its run path ($ORIGIN), so dlopen by path is enough.
*/
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lorvant/records.h"

typedef int32_t(LORVANT_CALL* VpiMainFunction)(VpiRequest* request);

static VpiMainFunction vpiMain;

#if defined(_WIN32)
typedef HMODULE Driver;

/* Loads the driver and finds its one export. No error dialogs: a host that
** runs unattended must get the error code instead. */
static Driver LoadDriver(const char* path) {
  Driver driver;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  driver = LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (driver == NULL) {
    fprintf(stderr, "host: cannot load %s: error %lu\n", path, (unsigned long)GetLastError());
    return NULL;
  }
  vpiMain = (VpiMainFunction)(void (*)(void))GetProcAddress(driver, "VpiMain");
  return driver;
}

static void UnloadDriver(Driver driver) { FreeLibrary(driver); }
#else
typedef void* Driver;

/* Loads the driver and finds its one export. A path with a slash is loaded
** from there; a bare name is looked for as the system's loader does. */
static Driver LoadDriver(const char* path) {
  Driver driver = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* symbol;
  if (driver == NULL) {
    fprintf(stderr, "host: cannot load %s: %s\n", path, dlerror());
    return NULL;
  }
  /* ISO C has no conversion from an object pointer to a function pointer:
  ** the address is copied as bytes, as POSIX allows. */
  symbol = dlsym(driver, "VpiMain");
  memcpy(&vpiMain, &symbol, sizeof vpiMain);
  return driver;
}

static void UnloadDriver(Driver driver) { dlclose(driver); }
#endif

/* One request: the channel's context, the function code and its record. */
static int32_t Call(ChannelContext* context, uint32_t functionCode, void* params) {
  VpiRequest request;
  memset(&request, 0, sizeof request);
  request.context = context;
  request.functionCode = functionCode;
  request.channelNumber = 0; /* its init file: MOKTA00.INT, MOKTA0.INT or MOKTA.INT */
  request.params = params;
  return vpiMain(&request);
}

static int Failed(const char* step, int32_t result) {
  fprintf(stderr, "host: %s failed, result %ld\n", step, (long)result);
  return 1;
}

/* Parses an address as the host does before it polls: code 3 for a single
** gate, code 4 for a block of blockSize parameters. */
static int32_t Parse(ChannelContext* context, const char* address, int32_t blockSize,
                     GateAddress* parsed) {
  GateParseRecord record;
  int32_t result;
  memset(&record, 0, sizeof record);
  record.addressString = address;
  record.gateKind = LORVANT_GATE_ANALOG; /* bit gates are LORVANT_GATE_DIGITAL */
  record.blockSize = blockSize;
  result = Call(context, blockSize > 0 ? LORVANT_FC_BLOCK_ADDRESS_PARSER : LORVANT_FC_SINGLE_ADDRESS_PARSER,
                &record);
  *parsed = record.address;
  return result;
}

/* A read or write of a parsed gate. A single gate's value is in word 1 of
** its buffer; a block of N fills words 0 to N-1. A write sends word 1 and
** leaves there the value that the parameter held before. */
static int32_t Transfer(ChannelContext* context, uint32_t functionCode, const char* name,
                        const GateAddress* address, int32_t count, uint16_t* words) {
  GateRecord record;
  memset(&record, 0, sizeof record);
  record.gateName = name; /* for the driver's log lines */
  record.address = *address;
  record.valueCount = count;
  record.valueBuffer = words;
  return Call(context, functionCode, &record);
}

int main(int argc, char** argv) {
  Driver driver;
  VpiInfo info;
  ChannelContext* context;
  ColdStartRecord start;
  GateAddress value, formatCode, block, target;
  uint16_t single[2] = {0, 0};
  uint16_t words[8];
  int32_t result;
  int i;

  if (argc < 3 || argc > 4 || strlen(argv[2]) > LORVANT_PORT_NAME_MAX) {
    fprintf(stderr, "usage: host DRIVER PORT [none|odd|even]  (PORT at most %d characters)\n",
            LORVANT_PORT_NAME_MAX);
    return 2;
  }

  driver = LoadDriver(argv[1]);
  if (driver == NULL) {
    return 1;
  }
  if (vpiMain == NULL) {
    fprintf(stderr, "host: %s exports no VpiMain\n", argv[1]);
    return 1;
  }

  /* The announcement needs no context. The host allocates the context with
  ** the size announced, which must be this build's ChannelContext. */
  memset(&info, 0, sizeof info);
  result = Call(NULL, LORVANT_FC_GET_VPI_INFO, &info);
  if (result != 0 || info.contextSize != (int32_t)sizeof(ChannelContext)) {
    fprintf(stderr, "host: the driver's context has %ld bytes, this host's %lu: built for another target\n",
            (long)info.contextSize, (unsigned long)sizeof(ChannelContext));
    return 1;
  }
  printf("driver: %s, context %ld bytes\n", info.driverName, (long)info.contextSize);
  context = (ChannelContext*)calloc(1, (size_t)info.contextSize);
  if (context == NULL) {
    return Failed("allocating the context", -1);
  }

  /* Start the channel. ColdStart answers 0 even when the port did not open:
  ** the port handle tells. */
  memset(&start, 0, sizeof start);
  strcpy(start.portName, argv[2]);
  start.portInUse = 1;
  start.replyTimeout = 50; /* per byte, in units of 10 ms */
  start.lineSettings = info.defaultLineSettings;
  if (argc == 4) {
    start.lineSettings.parity = strcmp(argv[3], "none") == 0  ? LORVANT_PARITY_NONE
                                : strcmp(argv[3], "odd") == 0 ? LORVANT_PARITY_ODD
                                                              : LORVANT_PARITY_EVEN;
  }
  result = Call(context, LORVANT_FC_COLD_START, &start);
  if (result != 0 || context->portHandle == NULL) {
    fprintf(stderr, "host: port %s did not open (result %ld)\n", argv[2], (long)result);
    return 1;
  }

  /* Addresses: instrument 01, parameter 5; its format code; parameters 0 to 7. */
  if ((result = Parse(context, "01005", 0, &value)) != 0) return Failed("parsing 01005", result);
  if ((result = Parse(context, "01005.", 0, &formatCode)) != 0) return Failed("parsing 01005.", result);
  if ((result = Parse(context, "01000", 8, &block)) != 0) return Failed("parsing 01000 of 8", result);
  if ((result = Parse(context, "01001", 0, &target)) != 0) return Failed("parsing 01001", result);

  /* Reads. 0 done; 1 an answer came but the read failed (EOT: no such
  ** parameter); 2 no answer. */
  if ((result = Transfer(context, LORVANT_FC_SINGLE_READ, "01005", &value, 1, single)) != 0)
    return Failed("reading 01005", result);
  printf("01005 = %u\n", (unsigned)single[1]);
  if ((result = Transfer(context, LORVANT_FC_SINGLE_READ, "01005.", &formatCode, 1, single)) != 0)
    return Failed("reading 01005.", result);
  printf("01005. = %u\n", (unsigned)single[1]);
  if ((result = Transfer(context, LORVANT_FC_BLOCK_READ, "01000", &block, 8, words)) != 0)
    return Failed("reading 01000 of 8", result);
  printf("01000 of 8 =");
  for (i = 0; i < 8; ++i) printf(" %u", (unsigned)words[i]);
  printf("\n");

  /* A write by read-modify-write, then the value read back. */
  single[1] = 1234;
  if ((result = Transfer(context, LORVANT_FC_SINGLE_WRITE, "01001", &target, 1, single)) != 0)
    return Failed("writing 01001", result);
  printf("01001 was %u\n", (unsigned)single[1]);
  if ((result = Transfer(context, LORVANT_FC_SINGLE_READ, "01001", &target, 1, single)) != 0)
    return Failed("reading 01001 back", result);
  printf("01001 = %u\n", (unsigned)single[1]);

  /* End: EndVpi closes the port and ends the driver for every channel of the
  ** process; from then on every request answers 0 and does nothing. */
  Call(context, LORVANT_FC_END_VPI, NULL);
  free(context);
  UnloadDriver(driver);
  return 0;
}
