/*
** The records that cross the boundary between the host and the driver.
**
** The host allocates every one of them and the driver reads and writes them in
** place, so their layout is the host's: plain C structs, fields in the host's
** order and widths, natural alignment, no packing. Pointer fields and the port
** handle have the native pointer width; every other field keeps its stated
** width. On a 32-bit target this is exactly the host's layout, which the
** compile-time checks at the end of this file hold the build to.
**
** The file is valid C and C++, so a host written in either can include it.
*/
#ifndef LORVANT_RECORDS_H
#define LORVANT_RECORDS_H

/* C as well as C++: C headers, typedefs and macros on purpose. */
/* NOLINTBEGIN(modernize-deprecated-headers,modernize-use-using,modernize-macro-to-enum) */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Function codes (VpiRequest::functionCode): the operation a request asks
** for. Codes 0, 8, 9 and 16 have none, nor has any code above 16; VpiMain
** answers them with 2. */
#define LORVANT_FC_COLD_START 1u
#define LORVANT_FC_WARM_START 2u
#define LORVANT_FC_SINGLE_ADDRESS_PARSER 3u
#define LORVANT_FC_BLOCK_ADDRESS_PARSER 4u
#define LORVANT_FC_SINGLE_READ 5u
#define LORVANT_FC_BLOCK_READ 6u
#define LORVANT_FC_SINGLE_WRITE 7u
#define LORVANT_FC_BLOCK_WRITE 10u
#define LORVANT_FC_END_VPI 11u
#define LORVANT_FC_CLOSE_COM 12u
#define LORVANT_FC_REOPEN_COM 13u
#define LORVANT_FC_GET_VPI_INFO 14u
#define LORVANT_FC_CHANGE_VPI_PARAMS 15u
/* Slots of the function-code table: codes 0 to 16. */
#define LORVANT_FC_SLOTS 17u

/* Stop-bit codes (LineSettings::stopBits). */
#define LORVANT_STOP_BITS_ONE 0
#define LORVANT_STOP_BITS_ONE_AND_HALF 1
#define LORVANT_STOP_BITS_TWO 2

/* Parity codes (LineSettings::parity). */
#define LORVANT_PARITY_NONE 0
#define LORVANT_PARITY_ODD 1
#define LORVANT_PARITY_EVEN 2
#define LORVANT_PARITY_MARK 3
#define LORVANT_PARITY_SPACE 4

/* Bits of PortSettings::lineControlFlags. The enable flags are two bits each. */
#define LORVANT_LCF_DTR_ENABLE 0x0101u
#define LORVANT_LCF_RTS_ENABLE 0x0202u
#define LORVANT_LCF_CTS_FLOW 0x0010u
#define LORVANT_LCF_DSR_FLOW 0x0020u
#define LORVANT_LCF_RTS_HANDSHAKE 0x1000u
#define LORVANT_LCF_RTS_TOGGLE 0x2000u
#define LORVANT_LCF_DSR_SENSITIVITY 0x4000u
#define LORVANT_LCF_DTR_HANDSHAKE 0x8000u
/* DTR and RTS on, handshaking as the device has it: what ColdStart sets. */
#define LORVANT_LCF_DEFAULT 0x0303u

/* Host kinds of gate (GateParseRecord::gateKind). The address parsers take a
** bit gate (010057) as LORVANT_GATE_DIGITAL only, and every other gate (a
** value, a format code, IFG, a block) as one of the three analogue kinds;
** LORVANT_GATE_STRING is refused. */
#define LORVANT_GATE_ANALOG 0
#define LORVANT_GATE_ANALOG_1 1
#define LORVANT_GATE_ANALOG_2 2
#define LORVANT_GATE_DIGITAL 6
#define LORVANT_GATE_STRING 7

/* GateAddress::format values. Bit LORVANT_FORMAT_CODE marks a format-code
** gate (2 and 3), except in LORVANT_FORMAT_IFG. */
#define LORVANT_FORMAT_PLAIN 0
#define LORVANT_FORMAT_MARKED 1
#define LORVANT_FORMAT_CODE 2
#define LORVANT_FORMAT_CODE_MARKED 3
#define LORVANT_FORMAT_IFG 4

/* GateAddress::bitNumber of a gate that holds the whole value, and the
** widths of GateAddress::width. */
#define LORVANT_NO_BIT (-1)
#define LORVANT_WIDTH_WHOLE 16
#define LORVANT_WIDTH_BIT 1

/* Line settings of a serial port. Of dataBits, stopBits and parity only the
** low byte is used. stopBits: a LORVANT_STOP_BITS_ code; parity: a
** LORVANT_PARITY_ code. */
typedef struct LineSettings {
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t stopBits;
  uint16_t parity;
} LineSettings;

/* The longest port name, without its terminating NUL. */
#define LORVANT_PORT_NAME_MAX 11

typedef struct PortSettings {
  char portName[LORVANT_PORT_NAME_MAX + 1]; /* NUL-terminated device name */
  LineSettings lineSettings;
  uint16_t lineControlFlags; /* LORVANT_LCF_ bits: DTR, RTS and handshake options */
} PortSettings;

#define LORVANT_SEND_BUFFER_SIZE 32
#define LORVANT_REPLY_BUFFER_SIZE 129

/* All state of one serial channel. Allocated by the host with the size that
** GetVpiInfo announces, initialised by ColdStart, owned by the driver.
**
** ColdStart answers 0 whether or not the port opened: portHandle tells (null
** when it did not; the driver logs the failure at level 32). A read or write
** on a channel whose port is closed or never opened answers 1 without
** sending anything, as one the instrument answered with EOT does. */
typedef struct ChannelContext {
  int32_t replyTimeout; /* in units of 10 ms */
  void* portHandle;     /* the open port; null when no port is open */
  PortSettings portSettings;
  uint8_t sendBuffer[LORVANT_SEND_BUFFER_SIZE];
  uint8_t replyBuffer[LORVANT_REPLY_BUFFER_SIZE];
  uint16_t ifg; /* inter-frame gap in milliseconds; 0: no gap */
} ChannelContext;

/* One request of the host, valid for the duration of one VpiMain call. */
typedef struct VpiRequest {
  ChannelContext* context;
  uint32_t functionCode;  /* a LORVANT_FC_ code */
  uint32_t channelNumber; /* names the initialisation file */
  int32_t hostField;      /* the host's; never read or written by the driver */
  void* params;           /* the operation's record, chosen by functionCode */
} VpiRequest;

/* Where a gate's value lives in an instrument, as the address parsers make it. */
typedef struct GateAddress {
  int32_t instrumentId; /* 0x00..0x8F */
  int32_t format;       /* a LORVANT_FORMAT_ value */
  int32_t pno;          /* parameter number 0..127 */
  int32_t bitNumber;    /* LORVANT_NO_BIT: whole value; 0..15: a bit gate */
  int32_t width;        /* significant bits of the gate's value: LORVANT_WIDTH_ */
} GateAddress;

/* Input and output of the address parsers (function codes 3 and 4). */
typedef struct GateParseRecord {
  const char* addressString; /* never changed by the driver */
  int32_t hostField;
  int32_t gateKind;  /* a LORVANT_GATE_ kind */
  int32_t blockSize; /* block gates only */
  GateAddress address;
} GateParseRecord;

/* One gate at read and write time (function codes 5, 6 and 7).
**
** valueBuffer, in 16-bit words: a single gate's value is word 1 (word 0 is
** left alone), so the buffer has two words at least; a block of N
** (valueCount) fills words 0 to N-1. A bit gate's value is its bit, 0 or 1,
** a format code's its code, 0 to 4. A write (7) takes the value to write
** from word 1 and leaves there what it read before writing, whatever the
** instrument made of the write: the format code for a format-code gate, the
** whole parameter's value for a value gate and for a bit gate too (the old
** bit is that word's bit bitNumber). When that read fails, nothing is
** written and word 1 keeps the value given. */
typedef struct GateRecord {
  const char* gateName; /* used in log messages only */
  int32_t hostField1;
  GateAddress address;
  int32_t hostField2;
  int32_t valueCount;    /* 1 for a single gate, the block size for a block gate */
  int32_t conversion;    /* handed unchanged to the host's conversion function */
  uint16_t* valueBuffer; /* a single gate's value is in the second word */
} GateRecord;

/* The driver's announcement (function code 14). banner is bytes of code page
** 437, not UTF-8: a backspace and a newline, then a frame of box-drawing
** characters around the driver's name (mokta info shows it converted). */
typedef struct VpiInfo {
  int32_t leadingValue;
  const char* driverName;
  const char* banner;
  int32_t contextSize; /* sizeof(ChannelContext) */
  int32_t valueAfterContextSize;
  LineSettings defaultLineSettings;
  int32_t trailingValue;
} VpiInfo;

/* Parameters of ColdStart (function code 1). */
typedef struct ColdStartRecord {
  char portName[LORVANT_PORT_NAME_MAX + 1];
  int32_t portInUse;    /* 0: the channel has no port */
  int32_t replyTimeout; /* in units of 10 ms */
  LineSettings lineSettings;
} ColdStartRecord;

/* Parameters of ChangeVpiParams (function code 15). */
typedef struct VpiParamsRecord {
  char portName[LORVANT_PORT_NAME_MAX + 1];
  int32_t replyTimeout;      /* 0 and -1 keep the current one */
  LineSettings lineSettings; /* a baudRate of 0 keeps all four */
} VpiParamsRecord;

/* The one function the driver exports. C calling convention. */
#if defined(_WIN32)
#define LORVANT_CALL __cdecl
#else
#define LORVANT_CALL
#endif

int32_t LORVANT_CALL VpiMain(VpiRequest* request);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Compile-time layout checks in every language a host may use: static_assert
** in C++11 and later, _Static_assert in C11 and later (both say which check
** failed), and before them an array type whose size is negative when a check
** fails. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || defined(_MSC_VER))
#define LORVANT_CHECK_LAYOUT(check) static_assert(check, #check)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define LORVANT_CHECK_LAYOUT(check) _Static_assert(check, #check)
#else
#define LORVANT_CHECK_LAYOUT_NAME(line) lorvant_layout_check_##line
#define LORVANT_CHECK_LAYOUT_LINE(line) LORVANT_CHECK_LAYOUT_NAME(line)
#define LORVANT_CHECK_LAYOUT(check) \
  typedef char LORVANT_CHECK_LAYOUT_LINE(__LINE__)[(check) ? 1 : -1]
#endif

/* The host's 32-bit layouts, byte for byte. */
#if UINTPTR_MAX == 0xFFFFFFFFu
LORVANT_CHECK_LAYOUT(sizeof(LineSettings) == 8);
LORVANT_CHECK_LAYOUT(sizeof(PortSettings) == 22);
LORVANT_CHECK_LAYOUT(offsetof(PortSettings, lineSettings) == 12);
LORVANT_CHECK_LAYOUT(offsetof(PortSettings, lineControlFlags) == 20);
LORVANT_CHECK_LAYOUT(sizeof(VpiRequest) == 20);
LORVANT_CHECK_LAYOUT(offsetof(VpiRequest, functionCode) == 4);
LORVANT_CHECK_LAYOUT(offsetof(VpiRequest, channelNumber) == 8);
LORVANT_CHECK_LAYOUT(offsetof(VpiRequest, params) == 16);
LORVANT_CHECK_LAYOUT(sizeof(ChannelContext) == 196);
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, replyTimeout) == 0);
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, portHandle) == 4);
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, portSettings) == 8);
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, sendBuffer) == 30);
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, replyBuffer) == 62);
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, ifg) == 192);
LORVANT_CHECK_LAYOUT(sizeof(GateAddress) == 20);
LORVANT_CHECK_LAYOUT(sizeof(GateParseRecord) == 36);
LORVANT_CHECK_LAYOUT(offsetof(GateParseRecord, gateKind) == 8);
LORVANT_CHECK_LAYOUT(offsetof(GateParseRecord, blockSize) == 12);
LORVANT_CHECK_LAYOUT(offsetof(GateParseRecord, address) == 16);
LORVANT_CHECK_LAYOUT(sizeof(GateRecord) == 44);
LORVANT_CHECK_LAYOUT(offsetof(GateRecord, address) == 8);
LORVANT_CHECK_LAYOUT(offsetof(GateRecord, valueCount) == 32);
LORVANT_CHECK_LAYOUT(offsetof(GateRecord, conversion) == 36);
LORVANT_CHECK_LAYOUT(offsetof(GateRecord, valueBuffer) == 40);
LORVANT_CHECK_LAYOUT(sizeof(VpiInfo) == 32);
LORVANT_CHECK_LAYOUT(offsetof(VpiInfo, contextSize) == 12);
LORVANT_CHECK_LAYOUT(offsetof(VpiInfo, defaultLineSettings) == 20);
LORVANT_CHECK_LAYOUT(offsetof(VpiInfo, trailingValue) == 28);
LORVANT_CHECK_LAYOUT(sizeof(ColdStartRecord) == 28);
LORVANT_CHECK_LAYOUT(offsetof(ColdStartRecord, portInUse) == 12);
LORVANT_CHECK_LAYOUT(offsetof(ColdStartRecord, replyTimeout) == 16);
LORVANT_CHECK_LAYOUT(offsetof(ColdStartRecord, lineSettings) == 20);
LORVANT_CHECK_LAYOUT(sizeof(VpiParamsRecord) == 24);
LORVANT_CHECK_LAYOUT(offsetof(VpiParamsRecord, replyTimeout) == 12);
LORVANT_CHECK_LAYOUT(offsetof(VpiParamsRecord, lineSettings) == 16);
#endif

/* Wider targets keep the field order and widths; only pointers grow. */
LORVANT_CHECK_LAYOUT(sizeof(LineSettings) == 8);
LORVANT_CHECK_LAYOUT(sizeof(PortSettings) == 22);
LORVANT_CHECK_LAYOUT(sizeof(GateAddress) == 20);
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, portSettings) == 2 * sizeof(void*));
LORVANT_CHECK_LAYOUT(offsetof(ChannelContext, sendBuffer) == 2 * sizeof(void*) + 22);
LORVANT_CHECK_LAYOUT(offsetof(GateParseRecord, address) == sizeof(void*) + 12);
LORVANT_CHECK_LAYOUT(sizeof(ColdStartRecord) == 28);
LORVANT_CHECK_LAYOUT(sizeof(VpiParamsRecord) == 24);

/* NOLINTEND(modernize-deprecated-headers,modernize-use-using,modernize-macro-to-enum) */
#endif /* LORVANT_RECORDS_H */
