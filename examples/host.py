#!/usr/bin/env python3
r"""A host of the LORVANT driver in one Python file, with ctypes: what a
supervisory host does with the driver, step by step, for an integrator to
start from. The same program as host.c, line for line in its output.

    host.py DRIVER PORT [none|odd|even]

DRIVER is the path of the driver (LORVANT.so on Linux, LORVANT.dll on
Windows), PORT the serial port, at most 11 characters (COM3, \\.\COM12; on
Linux also a device path such as /dev/ttyUSB0, and COMn, which stands for the
device that the environment variable LORVANT_COMn names, else
/dev/ttyS<n-1>), PARITY none, odd or even (default even: the instruments'
9600 8E1; any other word is taken as even, as host.c does). The program loads
the driver, checks that it was built for this host's record layout, starts a
channel on the port, reads instrument 01's parameter 5, its format code and a
block of parameters 0 to 7, writes 1234 to parameter 1 (the setpoint, on the
simulator's built-in plant) and reads it back, and ends the driver. Exit code
0 when every step succeeded, 1 when one failed (it is named on standard
error), 2 for a bad command line.

The Python interpreter must have the driver's word size: the Windows DLL is
32-bit, so it needs a 32-bit Python; LORVANT.so on x86-64 needs a 64-bit one.
A driver of the other word size does not load, and a header of another build
shows as a context size that differs from sizeof(ChannelContext) below.

The records below are those of include/lorvant/records.h, field by field in
the same order and with the same names, so that code written against the C
header reads the same here. ctypes lays out a Structure as the platform's C
compiler lays out the struct (natural alignment, no packing), which is what
the header asks for. record_layouts() gives the offsets ctypes computed, to
compare with those of the C compiler.

The driver logs through its runtime library (KYRPRO) on standard error, as
lines "[LEVEL] text"; this program's own messages there start with "host: ".

Importing this file runs nothing: the records, the constants and
record_layouts() may be used from another program.
"""

import ctypes
import os
import sys

# Function codes (VpiRequest.functionCode). Codes 0, 8, 9, 16 and above 16
# have no operation; VpiMain answers them with 2.
LORVANT_FC_COLD_START = 1
LORVANT_FC_WARM_START = 2
LORVANT_FC_SINGLE_ADDRESS_PARSER = 3
LORVANT_FC_BLOCK_ADDRESS_PARSER = 4
LORVANT_FC_SINGLE_READ = 5
LORVANT_FC_BLOCK_READ = 6
LORVANT_FC_SINGLE_WRITE = 7
LORVANT_FC_BLOCK_WRITE = 10
LORVANT_FC_END_VPI = 11
LORVANT_FC_CLOSE_COM = 12
LORVANT_FC_REOPEN_COM = 13
LORVANT_FC_GET_VPI_INFO = 14
LORVANT_FC_CHANGE_VPI_PARAMS = 15

# Stop-bit codes (LineSettings.stopBits).
LORVANT_STOP_BITS_ONE = 0
LORVANT_STOP_BITS_ONE_AND_HALF = 1
LORVANT_STOP_BITS_TWO = 2

# Parity codes (LineSettings.parity).
LORVANT_PARITY_NONE = 0
LORVANT_PARITY_ODD = 1
LORVANT_PARITY_EVEN = 2
LORVANT_PARITY_MARK = 3
LORVANT_PARITY_SPACE = 4

# Host kinds of gate (GateParseRecord.gateKind). The address parsers take a
# bit gate (010057: bit 7 of 01005) as LORVANT_GATE_DIGITAL only, and every
# other gate (a value, a format code, IFG, a block) as one of the three
# analogue kinds; LORVANT_GATE_STRING is refused.
LORVANT_GATE_ANALOG = 0
LORVANT_GATE_ANALOG_1 = 1
LORVANT_GATE_ANALOG_2 = 2
LORVANT_GATE_DIGITAL = 6
LORVANT_GATE_STRING = 7

# The longest port name, without its terminating NUL, and the sizes of the
# channel's buffers.
LORVANT_PORT_NAME_MAX = 11
LORVANT_SEND_BUFFER_SIZE = 32
LORVANT_REPLY_BUFFER_SIZE = 129


class LineSettings(ctypes.Structure):
    """Line settings of a serial port. Of dataBits, stopBits and parity only
    the low byte is used."""

    _fields_ = [
        ("baudRate", ctypes.c_uint16),
        ("dataBits", ctypes.c_uint16),
        ("stopBits", ctypes.c_uint16),  # a LORVANT_STOP_BITS_ code
        ("parity", ctypes.c_uint16),  # a LORVANT_PARITY_ code
    ]


class PortSettings(ctypes.Structure):
    _fields_ = [
        ("portName", ctypes.c_char * (LORVANT_PORT_NAME_MAX + 1)),  # NUL-terminated device name
        ("lineSettings", LineSettings),
        ("lineControlFlags", ctypes.c_uint16),  # DTR, RTS and handshake options
    ]


class ChannelContext(ctypes.Structure):
    """All state of one serial channel: allocated by the host with the size
    GetVpiInfo announces, initialised by ColdStart, owned by the driver. The
    host may read portHandle (None: no port open) and ifg."""

    _fields_ = [
        ("replyTimeout", ctypes.c_int32),  # in units of 10 ms
        ("portHandle", ctypes.c_void_p),  # the open port; None when no port is open
        ("portSettings", PortSettings),
        ("sendBuffer", ctypes.c_uint8 * LORVANT_SEND_BUFFER_SIZE),
        ("replyBuffer", ctypes.c_uint8 * LORVANT_REPLY_BUFFER_SIZE),
        ("ifg", ctypes.c_uint16),  # inter-frame gap in milliseconds; 0: no gap
    ]


class VpiRequest(ctypes.Structure):
    """One request of the host, valid for the duration of one VpiMain call."""

    _fields_ = [
        ("context", ctypes.POINTER(ChannelContext)),
        ("functionCode", ctypes.c_uint32),  # a LORVANT_FC_ code
        ("channelNumber", ctypes.c_uint32),  # names the initialisation file
        ("hostField", ctypes.c_int32),  # the host's; never read or written by the driver
        ("params", ctypes.c_void_p),  # the operation's record, chosen by functionCode
    ]


class GateAddress(ctypes.Structure):
    """Where a gate's value lives in an instrument, as the address parsers
    make it. Keep it with the gate and hand it back unchanged in every
    GateRecord of that gate."""

    _fields_ = [
        ("instrumentId", ctypes.c_int32),  # 0x00..0x8F
        ("format", ctypes.c_int32),  # plain, marked, format code or IFG
        ("pno", ctypes.c_int32),  # parameter number 0..127
        ("bitNumber", ctypes.c_int32),  # -1: the whole value; 0..15: a bit gate
        ("width", ctypes.c_int32),  # significant bits of the gate's value: 16 or 1
    ]


class GateParseRecord(ctypes.Structure):
    """Input and output of the address parsers (function codes 3 and 4)."""

    _fields_ = [
        ("addressString", ctypes.c_char_p),  # never changed by the driver
        ("hostField", ctypes.c_int32),
        ("gateKind", ctypes.c_int32),  # a LORVANT_GATE_ kind
        ("blockSize", ctypes.c_int32),  # block gates only
        ("address", GateAddress),
    ]


class GateRecord(ctypes.Structure):
    """One gate at read and write time (function codes 5, 6 and 7).

    valueBuffer, in 16-bit words: a single gate's value is word 1 (word 0 is
    left alone), so its buffer has two words at least; a block of N
    (valueCount) fills words 0 to N-1. A bit gate's value is its bit, 0 or 1,
    a format code's its code, 0 to 4. A write (7) takes the value to write
    from word 1 and leaves there what the parameter held before the write:
    for a bit gate the whole 16-bit parameter, not the bit."""

    _fields_ = [
        ("gateName", ctypes.c_char_p),  # used in log messages only
        ("hostField1", ctypes.c_int32),
        ("address", GateAddress),
        ("hostField2", ctypes.c_int32),
        ("valueCount", ctypes.c_int32),  # 1 for a single gate, the block size for a block gate
        ("conversion", ctypes.c_int32),  # handed unchanged to the host's conversion function
        ("valueBuffer", ctypes.POINTER(ctypes.c_uint16)),  # a single gate's value is in the second word
    ]


class VpiInfo(ctypes.Structure):
    """The driver's announcement (function code 14). banner is bytes of code
    page 437, not UTF-8: info.banner.decode("cp437") makes text of it (a
    backspace and a newline, then a frame of box-drawing characters)."""

    _fields_ = [
        ("leadingValue", ctypes.c_int32),
        ("driverName", ctypes.c_char_p),
        ("banner", ctypes.c_char_p),
        ("contextSize", ctypes.c_int32),  # sizeof(ChannelContext)
        ("valueAfterContextSize", ctypes.c_int32),
        ("defaultLineSettings", LineSettings),
        ("trailingValue", ctypes.c_int32),
    ]


class ColdStartRecord(ctypes.Structure):
    """Parameters of ColdStart (function code 1)."""

    _fields_ = [
        ("portName", ctypes.c_char * (LORVANT_PORT_NAME_MAX + 1)),
        ("portInUse", ctypes.c_int32),  # 0: the channel has no port
        ("replyTimeout", ctypes.c_int32),  # in units of 10 ms, per byte of a reply
        ("lineSettings", LineSettings),
    ]


class VpiParamsRecord(ctypes.Structure):
    """Parameters of ChangeVpiParams (function code 15)."""

    _fields_ = [
        ("portName", ctypes.c_char * (LORVANT_PORT_NAME_MAX + 1)),
        ("replyTimeout", ctypes.c_int32),  # 0 and -1 keep the current one
        ("lineSettings", LineSettings),  # a baudRate of 0 keeps all four
    ]


RECORDS = (
    LineSettings,
    PortSettings,
    ChannelContext,
    VpiRequest,
    GateAddress,
    GateParseRecord,
    GateRecord,
    VpiInfo,
    ColdStartRecord,
    VpiParamsRecord,
)


def record_layouts():
    """The layout ctypes made of every record: {name: {"size": bytes,
    "fields": {field: offset}}}, to compare with the C compiler's."""
    return {
        record.__name__: {
            "size": ctypes.sizeof(record),
            "fields": {field[0]: getattr(record, field[0]).offset for field in record._fields_},
        }
        for record in RECORDS
    }


# LoadLibraryExA flag: the DLL's own folder is searched for its imports
# (KYRPRO.DLL), not the program's.
LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008
# SetErrorMode flags: no error dialogs, the error code instead, as a host that
# runs unattended needs.
SEM_FAILCRITICALERRORS = 0x0001
SEM_NOOPENFILEERRORBOX = 0x8000


def load_driver(path):
    """The driver's VpiMain, or None when the driver does not load or does not
    export it (said on standard error).

    VpiMain uses the C calling convention on every target, so the library is
    a ctypes.CDLL (on 32-bit Windows too: not a WinDLL, which is stdcall).
    LORVANT.so finds libKYRPRO.so in its own folder through its run path, so
    loading it by path is enough; LORVANT.dll needs LOAD_WITH_ALTERED_SEARCH_PATH
    to find KYRPRO.DLL beside it."""
    try:
        if sys.platform == "win32":
            ctypes.windll.kernel32.SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)
            driver = ctypes.CDLL(path, winmode=LOAD_WITH_ALTERED_SEARCH_PATH)
        else:
            driver = ctypes.CDLL(path)
    except OSError as error:
        if sys.platform == "win32":
            print(f"host: cannot load {path}: error {error.winerror}", file=sys.stderr)
        else:
            print(f"host: cannot load {path}: {error}", file=sys.stderr)
        return None
    try:
        vpi_main = driver.VpiMain
    except AttributeError:
        print(f"host: {path} exports no VpiMain", file=sys.stderr)
        return None
    # int32_t VpiMain(VpiRequest* request): declared, so that ctypes passes a
    # pointer and takes the 32-bit answer with its sign.
    vpi_main.argtypes = [ctypes.POINTER(VpiRequest)]
    vpi_main.restype = ctypes.c_int32
    return vpi_main


def call(vpi_main, context, function_code, params):
    """One request: the channel's context (None for GetVpiInfo), the function
    code and its record (None for the operations without one). The records
    must live until VpiMain returns, which they do here: the caller holds them."""
    request = VpiRequest()
    request.context = ctypes.pointer(context) if context is not None else None
    request.functionCode = function_code
    request.channelNumber = 0  # its init file: MOKTA00.INT, MOKTA0.INT or MOKTA.INT
    request.params = ctypes.addressof(params) if params is not None else None
    return vpi_main(ctypes.byref(request))


def failed(step, result):
    print(f"host: {step} failed, result {result}", file=sys.stderr)
    return 1


def parse(vpi_main, context, address, block_size):
    """Parses an address as the host does before it polls: code 3 for a
    single gate, code 4 for a block of block_size parameters. Answers the
    result and the parsed address."""
    record = GateParseRecord()
    record.addressString = address.encode("ascii")
    record.gateKind = LORVANT_GATE_ANALOG  # bit gates are LORVANT_GATE_DIGITAL
    record.blockSize = block_size
    function_code = LORVANT_FC_BLOCK_ADDRESS_PARSER if block_size > 0 else LORVANT_FC_SINGLE_ADDRESS_PARSER
    result = call(vpi_main, context, function_code, record)
    return result, GateAddress.from_buffer_copy(record.address)


def transfer(vpi_main, context, function_code, name, address, count, words):
    """A read or write of a parsed gate. A single gate's value is in word 1
    of its buffer; a block of N fills words 0 to N-1. A write sends word 1
    and leaves there the value that the parameter held before."""
    record = GateRecord()
    record.gateName = name.encode("ascii")  # for the driver's log lines
    record.address = address
    record.valueCount = count
    record.valueBuffer = words  # a ctypes array of c_uint16: the driver writes into it
    return call(vpi_main, context, function_code, record)


def main(argv):
    port = os.fsencode(argv[2]) if len(argv) > 2 else b""
    if len(argv) < 3 or len(argv) > 4 or len(port) > LORVANT_PORT_NAME_MAX:
        print(
            f"usage: host DRIVER PORT [none|odd|even]  (PORT at most {LORVANT_PORT_NAME_MAX} characters)",
            file=sys.stderr,
        )
        return 2

    vpi_main = load_driver(argv[1])
    if vpi_main is None:
        return 1

    # The announcement needs no context. The host allocates the context with
    # the size announced, which must be this interpreter's ChannelContext.
    info = VpiInfo()
    result = call(vpi_main, None, LORVANT_FC_GET_VPI_INFO, info)
    if result != 0 or info.contextSize != ctypes.sizeof(ChannelContext):
        print(
            f"host: the driver's context has {info.contextSize} bytes, this host's {ctypes.sizeof(ChannelContext)}:"
            " built for another target",
            file=sys.stderr,
        )
        return 1
    # driverName is a C string: bytes here. The banner (info.banner) is code
    # page 437.
    print(f"driver: {info.driverName.decode('cp437')}, context {info.contextSize} bytes")
    # Zeroed, and of the announced size since that is sizeof(ChannelContext).
    context = ChannelContext()

    # Start the channel. ColdStart answers 0 even when the port did not open:
    # the port handle tells (None when it did not).
    start = ColdStartRecord()
    start.portName = port
    start.portInUse = 1
    start.replyTimeout = 50  # per byte, in units of 10 ms
    start.lineSettings = info.defaultLineSettings
    if len(argv) == 4:
        start.lineSettings.parity = {"none": LORVANT_PARITY_NONE, "odd": LORVANT_PARITY_ODD}.get(
            argv[3], LORVANT_PARITY_EVEN
        )
    result = call(vpi_main, context, LORVANT_FC_COLD_START, start)
    if result != 0 or not context.portHandle:
        print(f"host: port {argv[2]} did not open (result {result})", file=sys.stderr)
        return 1

    # Addresses: instrument 01, parameter 5; its format code; parameters 0 to 7.
    result, value = parse(vpi_main, context, "01005", 0)
    if result != 0:
        return failed("parsing 01005", result)
    result, format_code = parse(vpi_main, context, "01005.", 0)
    if result != 0:
        return failed("parsing 01005.", result)
    result, block = parse(vpi_main, context, "01000", 8)
    if result != 0:
        return failed("parsing 01000 of 8", result)
    result, target = parse(vpi_main, context, "01001", 0)
    if result != 0:
        return failed("parsing 01001", result)

    # Reads. 0 done; 1 an answer came but the read failed (EOT: no such
    # parameter); 2 no answer. A single gate's value arrives in word 1.
    single = (ctypes.c_uint16 * 2)()
    words = (ctypes.c_uint16 * 8)()
    result = transfer(vpi_main, context, LORVANT_FC_SINGLE_READ, "01005", value, 1, single)
    if result != 0:
        return failed("reading 01005", result)
    print(f"01005 = {single[1]}")
    result = transfer(vpi_main, context, LORVANT_FC_SINGLE_READ, "01005.", format_code, 1, single)
    if result != 0:
        return failed("reading 01005.", result)
    print(f"01005. = {single[1]}")
    result = transfer(vpi_main, context, LORVANT_FC_BLOCK_READ, "01000", block, 8, words)
    if result != 0:
        return failed("reading 01000 of 8", result)
    print("01000 of 8 =" + "".join(f" {word}" for word in words))

    # A write by read-modify-write, then the value read back.
    single[1] = 1234
    result = transfer(vpi_main, context, LORVANT_FC_SINGLE_WRITE, "01001", target, 1, single)
    if result != 0:
        return failed("writing 01001", result)
    print(f"01001 was {single[1]}")
    result = transfer(vpi_main, context, LORVANT_FC_SINGLE_READ, "01001", target, 1, single)
    if result != 0:
        return failed("reading 01001 back", result)
    print(f"01001 = {single[1]}")

    # End: EndVpi closes the port and ends the driver for every channel of the
    # process; from then on every request answers 0 and does nothing. ctypes
    # keeps the library loaded until the process ends.
    call(vpi_main, context, LORVANT_FC_END_VPI, None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
