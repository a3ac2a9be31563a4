// The serial functions against the scripted fake: the Win32 calls each one
// makes, in order and with their arguments, and what each result means.

#include "serial/serial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_serial.h"

namespace lorvant::serial {
namespace {

using ::lorvant::testing::FakeSerial;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// 9600 baud, 8 data bits, stop-bit code 0 and parity code 2, which the open test below checks come
// out as ONESTOPBIT and EVENPARITY.
constexpr LineSettings k9600Even{9600, 8, 0, 2};

// Each test gets a fresh fake that records every Win32 call the serial functions make; handle
// receives what ComOpen hands back.
class SerialTest : public ::testing::Test {
 protected:
  FakeSerial fake;
  HANDLE handle = nullptr;

  // Opens with the default line control flags and 9600 even unless a test gives others.
  ComResult Open(const char* name, uint16_t flags = kDefaultLineControlFlags,
                 LineSettings settings = k9600Even) {
    return ComOpen(name, settings, flags, &handle);
  }
};

// ---- ComOpen ---------------------------------------------------------------

TEST_F(SerialTest, OpenConfiguresThePortInOrder) {
  // The device's state is read first, timeouts are set before the new state, and queue sizes come
  // last.
  ASSERT_EQ(Open("COM1"), ComResult::kOk);
  EXPECT_EQ(handle, fake.handle);
  EXPECT_THAT(fake.Names(), ElementsAre("CreateFileA", "GetCommState", "SetCommTimeouts",
                                        "SetCommState", "SetupComm"));
  const auto create = fake.CallsOf("CreateFileA").at(0);
  // CreateFileA's name is recorded as text, its other arguments as numbers.
  EXPECT_EQ(create.text, "COM1");
  // GENERIC_READ | GENERIC_WRITE, share mode 0, no security, OPEN_EXISTING,
  // no flags, no template.
  EXPECT_THAT(create.args, ElementsAre(0xC0000000, 0, 0, 3, 0, 0));
  EXPECT_EQ(fake.CallsOf("GetCommState").at(0).args.at(1), 28);
  // Reads: one second. Writes: 2 ms a character at 9600 baud, and a margin.
  EXPECT_THAT(fake.CallsOf("SetCommTimeouts").at(0).args,
              ElementsAre(0x5A, 0, 0, 1000, 2, kWriteMarginMs));
  // SetupComm takes the handle and then the input and output queue sizes, 1200 bytes each.
  EXPECT_THAT(fake.CallsOf("SetupComm").at(0).args, ElementsAre(0x5A, 1200, 1200));

  const DCB& dcb = fake.lastSetState;
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fParity, 1u);
  // The error character is set to 0xFC but left unused, since fErrorChar is 0.
  EXPECT_EQ(static_cast<uint8_t>(dcb.ErrorChar), 0xFC);
  EXPECT_EQ(dcb.fErrorChar, 0u);
  // Fields the driver has no say in keep the device's values.
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.XonChar, 0x11);
}

// Every write has a bound, whatever handshake the device keeps: the longest
// character at the port's rate, per byte, plus a margin.
TEST_F(SerialTest, EveryWriteIsBoundedByItsTimeOnTheLine) {
  struct Case {
    uint16_t baud;
    int64_t msPerChar;
  };
  // The values fit ceil(12000 / baud): 4800 gives 2.5, rounded up to 3, and 9600 gives 1.25,
  // rounded up to 2. A baud of 0 gives 12000, the same as 1 baud would.
  for (const Case& c : {Case{50, 240}, Case{1200, 10}, Case{4800, 3}, Case{9600, 2}, Case{19200, 1},
                        Case{65535, 1}, Case{0, 12000}}) {
    fake.calls.clear();
    // Only the baud changes between cases; arguments 4 and 5 are the COMMTIMEOUTS write multiplier
    // and write constant, after the handle.
    ASSERT_EQ(Open("COM1", kDefaultLineControlFlags, {c.baud, 8, 0, 2}), ComResult::kOk);
    const std::vector<int64_t> args = fake.CallsOf("SetCommTimeouts").at(0).args;
    EXPECT_EQ(args.at(4), c.msPerChar) << c.baud;
    EXPECT_EQ(args.at(5), kWriteMarginMs) << c.baud;
  }
}

// Windows finds COM10 and above only as \\.\COMn; every other name goes
// through as the host wrote it.
TEST_F(SerialTest, PortsAboveCom9AreOpenedThroughTheDeviceNamespace) {
  struct Case {
    const char* name;
    const char* opened;
  };
  // The rule goes by the number the digits make: com255 is prefixed whatever its case, COM0010
  // because it is 10, and a long run of digits too. A name already in the namespace, COM with no
  // digits, a letter after the digits, other device kinds and NUL pass unchanged.
  for (const Case& c :
       {Case{"COM1", "COM1"}, Case{"COM9", "COM9"}, Case{"COM10", R"(\\.\COM10)"},
        Case{"com255", R"(\\.\com255)"}, Case{"COM0010", R"(\\.\COM0010)"},
        Case{R"(\\.\COM12)", R"(\\.\COM12)"}, Case{"COM", "COM"}, Case{"COM1A", "COM1A"},
        Case{"COM12345678", R"(\\.\COM12345678)"}, Case{"LPT10", "LPT10"}, Case{"NUL", "NUL"}}) {
    fake.calls.clear();
    // The result is not checked; only the name handed to CreateFileA matters here.
    Open(c.name);
    EXPECT_EQ(fake.CallsOf("CreateFileA").at(0).text, c.opened) << c.name;
  }
}

TEST_F(SerialTest, OpenTakesTheLowByteOfEachSetting) {
  // LineSettings holds baud, byte size, stop bits and parity in that order. The baud keeps all 16
  // bits while the others lose their high byte: 0x0107 gives 7, 0x0202 gives TWOSTOPBITS and
  // 0x0301 gives ODDPARITY.
  ASSERT_EQ(Open("COM2", kDefaultLineControlFlags, {0x2580, 0x0107, 0x0202, 0x0301}),
            ComResult::kOk);
  EXPECT_EQ(fake.lastSetState.BaudRate, 0x2580u);
  EXPECT_EQ(fake.lastSetState.ByteSize, 7);
  EXPECT_EQ(fake.lastSetState.StopBits, TWOSTOPBITS);
  EXPECT_EQ(fake.lastSetState.Parity, ODDPARITY);
}

TEST_F(SerialTest, NullDeviceIsTakenWithoutConfiguration) {
  // The exact upper-case NUL is opened and nothing else is asked of it.
  ASSERT_EQ(Open("NUL"), ComResult::kOk);
  EXPECT_EQ(handle, fake.handle);
  EXPECT_THAT(fake.Names(), ElementsAre("CreateFileA"));
}

TEST_F(SerialTest, LowerCaseNulIsAnOrdinaryDevice) {
  fake.FailAlways("GetCommState");  // as the null device answers
  // With GetCommState failing, the device counts as not serial and the handle opened for it is
  // closed again.
  EXPECT_EQ(Open("nul"), ComResult::kNotSerial);
  EXPECT_THAT(fake.Names(), ElementsAre("CreateFileA", "GetCommState", "CloseHandle"));
}

TEST_F(SerialTest, FailedOpenLeavesNothingToClose) {
  fake.FailCall("CreateFileA");
  // A failed CreateFileA stores INVALID_HANDLE_VALUE and makes no other call, so the caller has
  // nothing to close.
  EXPECT_EQ(Open("COM9"), ComResult::kOpenFailed);
  EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
  EXPECT_THAT(fake.Names(), ElementsAre("CreateFileA"));
}

TEST_F(SerialTest, RefusedTimeoutsOrSettingsCloseThePort) {
  // FailCall fails a single call of that name, which is why the second open below gets past
  // SetCommTimeouts.
  fake.FailCall("SetCommTimeouts");
  EXPECT_EQ(Open("COM1"), ComResult::kOpenFailed);
  EXPECT_THAT(fake.Names(),
              ElementsAre("CreateFileA", "GetCommState", "SetCommTimeouts", "CloseHandle"));

  fake.calls.clear();
  fake.FailCall("SetCommState");
  // A refused state has its own result, while refused timeouts count as a failed open; both close
  // the handle.
  EXPECT_EQ(Open("COM1"), ComResult::kSettingsRefused);
  EXPECT_THAT(fake.Names(), ElementsAre("CreateFileA", "GetCommState", "SetCommTimeouts",
                                        "SetCommState", "CloseHandle"));
}

// The system's words for a failed open come as the system gives them; what
// the caller gets is cut to its buffer, without a trailing line end, blanks
// or full stop, and never empty.
TEST_F(SerialTest, AFailedOpenGivesTheSystemsWordsCutToFit) {
  struct Case {
    const char* what;
    std::string given;
    std::string kept;
  };
  // One character short of the buffer, leaving room for the terminating zero.
  const std::string longest(kErrorTextSize - 1, 'x');
  const std::vector<Case> cases = {
      {"a message with its line end", "Access is denied.\r\n", "Access is denied"},
      {"words as they are", "Device or resource busy", "Device or resource busy"},
      {"nothing", "", "unknown error"},
      {"only an ending", " .\r\n", "unknown error"},
      {"too long for the buffer", longest + "yyyy", longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Armed again for each case, since FailCall fails only one call.
    fake.FailCall("CreateFileA");
    fake.lastError = 1234;
    fake.lastErrorText = c.given;
    SystemError failure;
    // Filling with 'z' first shows the function writes the terminator itself, even for the longest
    // text where only the last byte is left for it.
    failure.text.fill('z');
    EXPECT_EQ(ComOpen("COM2", k9600Even, kDefaultLineControlFlags, &handle, nullptr, &failure),
              ComResult::kOpenFailed);
    // The fake's last error comes back unchanged as the code.
    EXPECT_EQ(failure.code, 1234u);
    EXPECT_EQ(std::string(failure.text.data()), c.kept);
    EXPECT_EQ(failure.text.back(), '\0');
  }
}

TEST_F(SerialTest, FlagsZeroLeaveTheDeviceAsItWas) {
  // With flags 0 the device is only opened and its state read: no timeouts, state or queue sizes
  // are set.
  ASSERT_EQ(Open("COM1", 0), ComResult::kOk);
  EXPECT_THAT(fake.Names(), ElementsAre("CreateFileA", "GetCommState"));
}

TEST_F(SerialTest, ParityNoneKeepsTheParityFlagTheDeviceReported) {
  fake.dcb.fParity = 1;
  // Parity code 0 leaves fParity as the device reported it, whether 1 or 0.
  ASSERT_EQ(Open("COM1", kDefaultLineControlFlags, {9600, 8, 0, 0}), ComResult::kOk);
  EXPECT_EQ(fake.lastSetState.fParity, 1u);
  fake.dcb.fParity = 0;
  ASSERT_EQ(Open("COM1", kDefaultLineControlFlags, {9600, 8, 0, 0}), ComResult::kOk);
  EXPECT_EQ(fake.lastSetState.fParity, 0u);
}

// One row: the flags, then the DTR control, RTS control, CTS flow, DSR flow and DSR sensitivity
// values expected after the open.
struct FlagCase {
  uint16_t flags;
  unsigned dtr, rts, cts, dsr, dsrSensitivity;
};

class LineControlFlagsTest : public SerialTest, public ::testing::WithParamInterface<FlagCase> {};

// The device reports DTR and RTS disabled (0) and no handshaking, except in
// the row that shows a group keeping the device's value.
TEST_P(LineControlFlagsTest, GroupsApplyTheirFirstMatchingRow) {
  const FlagCase& c = GetParam();
  ASSERT_EQ(Open("COM1", c.flags), ComResult::kOk);
  const DCB& dcb = fake.lastSetState;
  EXPECT_EQ(dcb.fDtrControl, c.dtr);
  EXPECT_EQ(dcb.fRtsControl, c.rts);
  EXPECT_EQ(dcb.fOutxCtsFlow, c.cts);
  EXPECT_EQ(dcb.fOutxDsrFlow, c.dsr);
  EXPECT_EQ(dcb.fDsrSensitivity, c.dsrSensitivity);
}

// When two bits of one group are set, one takes precedence: 0x8000 alone gives DTR handshake (2)
// but 0x8101 gives enable (1), 0x3000 gives RTS handshake (2) rather than toggle (3), 0x0030 gives
// only CTS flow, and 0x4020 gives only DSR flow.
INSTANTIATE_TEST_SUITE_P(
    Flags, LineControlFlagsTest,
    ::testing::Values(FlagCase{0x0303, 1, 1, 0, 0, 0}, FlagCase{0x0001, 1, 0, 0, 0, 0},
                      FlagCase{0x0100, 1, 0, 0, 0, 0}, FlagCase{0x8000, 2, 0, 0, 0, 0},
                      FlagCase{0x8101, 1, 0, 0, 0, 0}, FlagCase{0x0200, 0, 1, 0, 0, 0},
                      FlagCase{0x1000, 0, 2, 0, 0, 0}, FlagCase{0x2000, 0, 3, 0, 0, 0},
                      FlagCase{0x3000, 0, 2, 0, 0, 0}, FlagCase{0x0010, 0, 0, 1, 0, 0},
                      FlagCase{0x0020, 0, 0, 0, 1, 0}, FlagCase{0x0030, 0, 0, 1, 0, 0},
                      FlagCase{0x4000, 0, 0, 0, 0, 1}, FlagCase{0x4020, 0, 0, 0, 1, 0}));

TEST_F(SerialTest, HandshakeFlagsOnlyEverSetAField) {
  fake.dcb.fOutxCtsFlow = 1;
  fake.dcb.fDsrSensitivity = 1;
  fake.dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  // 0x0222 includes the DSR flow bit of the table above but no DTR bit. The CTS flow, DSR
  // sensitivity and DTR handshake the device already had stay set, because these flags only ever
  // set fields.
  ASSERT_EQ(Open("COM1", 0x0222), ComResult::kOk);
  EXPECT_EQ(fake.lastSetState.fOutxCtsFlow, 1u);
  EXPECT_EQ(fake.lastSetState.fOutxDsrFlow, 1u);
  EXPECT_EQ(fake.lastSetState.fDsrSensitivity, 1u);
  EXPECT_EQ(fake.lastSetState.fDtrControl, DTR_CONTROL_HANDSHAKE);
}

// A device that reports every field set: each field that the flags and the
// line settings leave alone comes back exactly as the device reported it.
TEST_F(SerialTest, EveryFieldTheFlagsLeaveAloneKeepsTheDevicesValue) {
  // Every field gets a value unlike what the driver would set; fDummy2's 0x1ABCD needs all 17 bits
  // of that field.
  DCB device{};
  device.BaudRate = 300;
  device.fBinary = 1;
  device.fParity = 1;
  device.fOutxCtsFlow = 1;
  device.fOutxDsrFlow = 1;
  device.fDtrControl = DTR_CONTROL_HANDSHAKE;
  device.fDsrSensitivity = 1;
  device.fTXContinueOnXoff = 1;
  device.fOutX = 1;
  device.fInX = 1;
  device.fErrorChar = 1;
  device.fNull = 1;
  device.fRtsControl = RTS_CONTROL_TOGGLE;
  device.fAbortOnError = 1;
  device.fDummy2 = 0x1ABCD;
  device.wReserved = 0x1111;
  device.XonLim = 0x2222;
  device.XoffLim = 0x3333;
  device.ByteSize = 5;
  device.Parity = MARKPARITY;
  device.StopBits = ONE5STOPBITS;
  device.XonChar = 0x21;
  device.XoffChar = 0x22;
  device.ErrorChar = 0x23;
  device.EofChar = 0x24;
  device.EvtChar = 0x25;
  device.wReserved1 = 0x4444;
  fake.dcb = device;
  // The copy came from a zero-initialised DCB, so DCBlength is set afterwards to a full DCB's
  // size.
  fake.dcb.DCBlength = sizeof(DCB);

  ASSERT_EQ(Open("COM1", kDefaultLineControlFlags, k9600Even), ComResult::kOk);
  const DCB& set = fake.lastSetState;
  // What the driver sets.
  EXPECT_EQ(set.BaudRate, 9600u);
  EXPECT_EQ(set.ByteSize, 8);
  EXPECT_EQ(set.Parity, EVENPARITY);
  EXPECT_EQ(set.StopBits, ONESTOPBIT);
  EXPECT_EQ(set.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(set.fRtsControl, RTS_CONTROL_ENABLE);
  // The error character is overwritten and disabled even though the device had enabled it.
  EXPECT_EQ(static_cast<uint8_t>(set.ErrorChar), 0xFC);
  EXPECT_EQ(set.fErrorChar, 0u);
  // What the device keeps.
  EXPECT_EQ(set.fBinary, device.fBinary);
  EXPECT_EQ(set.fParity, device.fParity);
  EXPECT_EQ(set.fOutxCtsFlow, device.fOutxCtsFlow);
  EXPECT_EQ(set.fOutxDsrFlow, device.fOutxDsrFlow);
  EXPECT_EQ(set.fDsrSensitivity, device.fDsrSensitivity);
  EXPECT_EQ(set.fTXContinueOnXoff, device.fTXContinueOnXoff);
  EXPECT_EQ(set.fOutX, device.fOutX);
  EXPECT_EQ(set.fInX, device.fInX);
  EXPECT_EQ(set.fNull, device.fNull);
  EXPECT_EQ(set.fAbortOnError, device.fAbortOnError);
  EXPECT_EQ(set.fDummy2, device.fDummy2);
  EXPECT_EQ(set.wReserved, device.wReserved);
  EXPECT_EQ(set.XonLim, device.XonLim);
  EXPECT_EQ(set.XoffLim, device.XoffLim);
  EXPECT_EQ(set.XonChar, device.XonChar);
  EXPECT_EQ(set.XoffChar, device.XoffChar);
  EXPECT_EQ(set.EofChar, device.EofChar);
  EXPECT_EQ(set.EvtChar, device.EvtChar);
  EXPECT_EQ(set.wReserved1, device.wReserved1);
}

// The device's own handshake and error settings that the flags did not ask
// for are named to the caller; those the flags ask for, or override, are not.
TEST_F(SerialTest, OpenNamesTheDeviceSettingsItKeeps) {
  struct Case {
    const char* what;
    void (*device)(DCB&);
    uint16_t flags;
    // A bit set built from the kKept constants.
    uint32_t kept;
  };
  const Case cases[] = {
      {"plain device", [](DCB&) {}, kDefaultLineControlFlags, 0},
      {"CTS flow", [](DCB& d) { d.fOutxCtsFlow = 1; }, kDefaultLineControlFlags, kKeptCtsFlow},
      {"CTS flow asked for", [](DCB& d) { d.fOutxCtsFlow = 1; }, 0x0313, 0},
      {"DSR flow", [](DCB& d) { d.fOutxDsrFlow = 1; }, kDefaultLineControlFlags, kKeptDsrFlow},
      {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }, kDefaultLineControlFlags,
       kKeptDsrSensitivity},
      {"XON/XOFF", [](DCB& d) { d.fOutX = d.fInX = 1; }, kDefaultLineControlFlags,
       kKeptXonXoffOutput | kKeptXonXoffInput},
      {"abort on error", [](DCB& d) { d.fAbortOnError = 1; }, kDefaultLineControlFlags,
       kKeptAbortOnError},
      {"DTR and RTS handshakes overridden",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       },
       kDefaultLineControlFlags, 0},
      {"DTR and RTS handshakes kept",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         d.fRtsControl = RTS_CONTROL_TOGGLE;
       },
       0x0010, kKeptDtrHandshake | kKeptRtsHandshake},
      {"flags 0 keep everything", [](DCB& d) { d.fOutxCtsFlow = d.fAbortOnError = 1; }, 0,
       kKeptCtsFlow | kKeptAbortOnError},
  };
  for (const Case& c : cases) {
    fake.dcb = DCB{};
    c.device(fake.dcb);
    // Starting at all ones shows ComOpen stores the whole set rather than only adding bits to what
    // was there.
    uint32_t kept = 0xFFFFFFFF;
    ASSERT_EQ(ComOpen("COM1", k9600Even, c.flags, &handle, &kept), ComResult::kOk) << c.what;
    EXPECT_EQ(kept, c.kept) << c.what;
  }
  uint32_t kept = 0xFFFFFFFF;
  // NUL reads no device state, so nothing is named.
  ASSERT_EQ(ComOpen("NUL", k9600Even, kDefaultLineControlFlags, &handle, &kept), ComResult::kOk);
  EXPECT_EQ(kept, 0u);
}

// ---- ComClose, ComBreak, ComSleep ----------------------------------------

TEST_F(SerialTest, CloseReportsAFailedClose) {
  // A refused CloseHandle becomes kIoFailed.
  EXPECT_EQ(ComClose(fake.handle), ComResult::kOk);
  fake.FailCall("CloseHandle");
  EXPECT_EQ(ComClose(fake.handle), ComResult::kIoFailed);
}

TEST_F(SerialTest, BreakHoldsTheLineAndIgnoresFailures) {
  fake.FailAlways("SetCommBreak");
  fake.FailAlways("ClearCommBreak");
  // Failing SetCommBreak and ClearCommBreak leave the result kOk, and the line is still held for
  // 250 ms through Sleep and then cleared.
  EXPECT_EQ(ComBreak(250, fake.handle), ComResult::kOk);
  EXPECT_THAT(fake.Names(), ElementsAre("SetCommBreak", "Sleep", "ClearCommBreak"));
  EXPECT_EQ(fake.CallsOf("Sleep").at(0).args.at(0), 250);
  EXPECT_EQ(ComSleep(7), ComResult::kOk);
  // The fake's Sleep advances its clock, so the 250 ms break plus ComSleep's 7 ms leave it at 257.
  EXPECT_EQ(fake.nowMs, 257);
}

// ---- ComSetReadTimeout -----------------------------------------------------

struct TimeoutCase {
  // The device's read total constant before the call, in milliseconds.
  DWORD currentMs;
  // The new timeout in units of 10 ms.
  int32_t argument;
  // Whether a SetCommTimeouts call is expected.
  bool sets;
  DWORD newMs;
  // The previous constant in units of 10 ms, truncated.
  int32_t result;
};

class ReadTimeoutTest : public SerialTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTest, SetsTheConstantAndReportsThePreviousOne) {
  const TimeoutCase& c = GetParam();
  // Only the read total constant is non-zero.
  fake.timeouts = {0, 0, c.currentMs, 0, 0};
  EXPECT_EQ(ComSetReadTimeout(fake.handle, c.argument), c.result);
  EXPECT_EQ(fake.CallsOf("SetCommTimeouts").size(), c.sets ? 1u : 0u);
  EXPECT_EQ(fake.timeouts.ReadTotalTimeoutConstant, c.sets ? c.newMs : c.currentMs);
}

// Worked rows: 1000 ms and 100 units are the same, so nothing is set and 100 comes back. 1009 ms
// reports 100 after truncation, and 5 ms reports 0. 0x7FFFFFFF units would be 21474836470 ms, past
// 4294967295, so 0xFFFFFFFF is set.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, ReadTimeoutTest,
    ::testing::Values(TimeoutCase{1000, 100, false, 1000, 100}, TimeoutCase{5, 100, true, 1000, 0},
                      TimeoutCase{1000, 5, true, 50, 100}, TimeoutCase{1009, 5, true, 50, 100},
                      // Below one unit: one unit, never a read
                      // without a bound.
                      TimeoutCase{250, 0, true, 10, 25}, TimeoutCase{1000, -3, true, 10, 100},
                      TimeoutCase{1000, -2147483647 - 1, true, 10, 100},
                      TimeoutCase{10, 0, false, 10, 1},
                      // Out of a DWORD's range: held at its end.
                      TimeoutCase{1000, 0x7FFFFFFF, true, 0xFFFFFFFF, 100}));

TEST_F(SerialTest, SetReadTimeoutKeepsTheOtherFields) {
  fake.timeouts = {7, 8, 1000, 9, 10};
  ComSetReadTimeout(fake.handle, 3);
  // Argument 3 becomes 30 ms in the read constant; the read fields before it and the write fields
  // after it keep 7, 8, 9 and 10.
  EXPECT_THAT(fake.CallsOf("SetCommTimeouts").at(0).args, ElementsAre(0x5A, 7, 8, 30, 9, 10));
}

TEST_F(SerialTest, SetReadTimeoutReportsFailureAsZero) {
  fake.timeouts.ReadTotalTimeoutConstant = 1000;
  fake.FailCall("GetCommTimeouts");
  // A failed read of the current timeouts returns 0 and sets nothing; 0 is also the result when
  // the previous constant was below 10 ms, as in the 5 ms row above.
  EXPECT_EQ(ComSetReadTimeout(fake.handle, 5), 0);
  EXPECT_THAT(fake.CallsOf("SetCommTimeouts"), IsEmpty());
  fake.FailCall("SetCommTimeouts");
  // A refused set also returns 0, and the fake's constant stays at 1000.
  EXPECT_EQ(ComSetReadTimeout(fake.handle, 5), 0);
  EXPECT_EQ(fake.timeouts.ReadTotalTimeoutConstant, 1000u);
}

// ---- ComPurgeInput ---------------------------------------------------------

class PurgeTest : public SerialTest {
 protected:
  // Queues count bytes of input for the fake's ReadFile to hand out.
  void Pending(size_t count) { fake.input.assign(count, 0xAA); }
  // Each ReadFile's requested size, its second recorded argument.
  std::vector<int64_t> ReadSizes() const {
    std::vector<int64_t> sizes;
    for (const auto& call : fake.CallsOf("ReadFile")) {
      sizes.push_back(call.args.at(1));
    }
    return sizes;
  }
  // The read total constant of each SetCommTimeouts in order, showing the purge's time-out going
  // on and the previous one coming back.
  std::vector<int64_t> Constants() const {
    std::vector<int64_t> constants;
    for (const auto& call : fake.CallsOf("SetCommTimeouts")) {
      constants.push_back(call.args.at(3));
    }
    return constants;
  }
};

TEST_F(PurgeTest, NothingPendingCostsOneStatusCall) {
  // When the status call reports no input waiting, the purge reads nothing and leaves the timeouts
  // alone.
  EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kOk);
  EXPECT_THAT(fake.Names(), ElementsAre("ClearCommError"));
}

TEST_F(PurgeTest, ReadsInChunksUntilAShortOneAndRestoresTheTimeout) {
  fake.timeouts.ReadTotalTimeoutConstant = 1000;
  Pending(1000);
  // With 1000 bytes, the first 512-byte read comes back full and the second gets 488, a short
  // chunk that ends the purge. The 50 ms purge time-out is set before the reads, and 1000 is put
  // back after.
  EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kOk);
  EXPECT_THAT(ReadSizes(), ElementsAre(512, 512));
  EXPECT_THAT(Constants(), ElementsAre(50, 1000));
  EXPECT_THAT(fake.input, IsEmpty());
  EXPECT_EQ(fake.nowMs, 50);  // the short chunk waited out the purge time-out
}

TEST_F(PurgeTest, AnExactMultipleEndsWithAnEmptyRead) {
  fake.timeouts.ReadTotalTimeoutConstant = 1000;
  Pending(1024);
  // 1024 bytes fill two reads exactly, so a third, empty read is needed to learn the input has
  // stopped.
  EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kOk);
  EXPECT_THAT(ReadSizes(), ElementsAre(512, 512, 512));
  EXPECT_THAT(fake.input, IsEmpty());
}

TEST_F(PurgeTest, APreviousTimeoutBelowTenMillisecondsIsNotRestored) {
  fake.timeouts.ReadTotalTimeoutConstant = 5;
  Pending(3);
  // 5 ms is below one 10 ms unit, the case in which ComSetReadTimeout reports 0, and the purge
  // leaves its own 50 ms in place instead of restoring.
  EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kOk);
  EXPECT_THAT(Constants(), ElementsAre(50));
  EXPECT_EQ(fake.timeouts.ReadTotalTimeoutConstant, 50u);
}

TEST_F(PurgeTest, AFailedStatusCallStillPurgesAndTheReadDecides) {
  fake.timeouts.ReadTotalTimeoutConstant = 1000;
  fake.FailCall("ClearCommError");
  Pending(10);
  // Without a status answer the purge reads anyway: the 10 bytes come back in one short read.
  EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kOk);
  EXPECT_THAT(ReadSizes(), ElementsAre(512));
  EXPECT_THAT(Constants(), ElementsAre(50, 1000));

  fake.calls.clear();
  fake.FailCall("ClearCommError");
  // With nothing pending, the empty read succeeds, so the purge does too.
  EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kOk);  // an empty read succeeded
}

TEST_F(PurgeTest, AFailedReadEndsThePurgeWithFailureAfterRestoring) {
  fake.timeouts.ReadTotalTimeoutConstant = 1000;
  Pending(2000);
  // The second ReadFile fails, after one full 512-byte chunk.
  fake.FailCall("ReadFile", 2);
  EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kIoFailed);
  EXPECT_THAT(ReadSizes(), ElementsAre(512, 512));
  // The purge's time-out is taken back out even on the failing path.
  EXPECT_THAT(Constants(), ElementsAre(50, 1000));
}

// Input that never stops (every read comes back full, each taking its bytes'
// time) is read for kPurgeLimitMs on the clock and no longer than one read
// more; the time-out is restored and the caller told.
TEST_F(PurgeTest, InputThatNeverStopsEndsThePurgeAfterItsTimeLimit) {
  struct Case {
    const char* what;
    int64_t msPerRead;
    std::size_t reads;
  };
  // The counts fit a 2000 ms limit: 46 reads of 44 ms make 2024 ms, the first total at or past it,
  // 286 reads of 7 ms make 2002, and a single read of 2000 or 3000 ms reaches it at once.
  for (const Case& c : {Case{"115200 baud", 44, 46}, Case{"a read a millisecond", 1, 2000},
                        Case{"7 ms a read", 7, 286}, Case{"one read past the limit", 2000, 1},
                        Case{"one long read", 3000, 1}}) {
    SCOPED_TRACE(c.what);
    fake.calls.clear();
    // Starting the fake clock far from 0 shows the limit is measured from the start of the purge.
    fake.nowMs = 1'000'000;
    fake.timeouts.ReadTotalTimeoutConstant = 1000;
    fake.endlessInputMs = c.msPerRead;
    // kStillArriving tells the caller the input was still coming when the purge stopped.
    EXPECT_EQ(ComPurgeInput(fake.handle), ComResult::kStillArriving);
    EXPECT_EQ(ReadSizes().size(), c.reads);
    const int64_t spent = fake.nowMs - 1'000'000;
    EXPECT_GE(spent, kPurgeLimitMs);
    EXPECT_LT(spent, kPurgeLimitMs + c.msPerRead) << "overran the limit by a read or more";
    EXPECT_THAT(Constants(), ElementsAre(50, 1000));
  }
}

// ---- what success is -------------------------------------------------------

// Win32 promises only a non-zero BOOL for success: a device whose calls
// answer 2 works as one that answers TRUE.
TEST_F(SerialTest, AnyNonZeroAnswerIsSuccess) {
  // Every fake Win32 call answers 2 instead of 1.
  fake.success = 2;
  ASSERT_EQ(Open("COM1"), ComResult::kOk);
  const std::array<uint8_t, 5> frame{0x04, 0x81, 0x85, 0x84, 0x05};
  DWORD done = 0;
  EXPECT_EQ(ComWrite(handle, frame, &done), ComResult::kOk);
  DWORD pending = 99;
  EXPECT_EQ(ComOutputPending(handle, &pending), ComResult::kOk);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(ComSetRts(handle, true), ComResult::kOk);
  EXPECT_EQ(ComDiscardOutput(handle), ComResult::kOk);
  fake.input = {0x02, 0x85};
  std::array<uint8_t, 2> reply{};
  EXPECT_EQ(ComRead(handle, reply, &done), ComResult::kOk);
  EXPECT_EQ(ComPurgeInput(handle), ComResult::kOk);
  // Open set a 1000 ms read constant, so the previous value comes back as 100 units.
  EXPECT_EQ(ComSetReadTimeout(handle, 50), 100);
  EXPECT_EQ(ComClose(handle), ComResult::kOk);
}

// ---- ComWrite --------------------------------------------------------------

TEST_F(SerialTest, WriteIsOneCallForTheWholeBuffer) {
  const std::array<uint8_t, 5> frame{0x04, 0x81, 0x85, 0x84, 0x05};
  DWORD written = 99;
  // The whole frame goes out in one WriteFile, and its byte count is stored.
  EXPECT_EQ(ComWrite(fake.handle, frame, &written), ComResult::kOk);
  EXPECT_EQ(written, 5u);
  EXPECT_THAT(fake.sent, ElementsAreArray(frame));
  EXPECT_THAT(fake.Names(), ElementsAre("WriteFile"));
  // A null count pointer is accepted.
  EXPECT_EQ(ComWrite(fake.handle, frame, nullptr), ComResult::kOk);
}

TEST_F(SerialTest, ShortAndFailedWrites) {
  const std::array<uint8_t, 10> frame{};
  DWORD written = 99;
  // The fake's WriteFile takes at most 9 of the 10 bytes, so the write is short, with 9 stored.
  fake.writeLimits = {9};
  EXPECT_EQ(ComWrite(fake.handle, frame, &written), ComResult::kShortWrite);
  EXPECT_EQ(written, 9u);

  written = 99;
  fake.FailCall("WriteFile");
  EXPECT_EQ(ComWrite(fake.handle, frame, &written), ComResult::kIoFailed);
  EXPECT_EQ(written, 99u);  // nothing stored on failure
}

// ---- ComRead ---------------------------------------------------------------

TEST_F(SerialTest, ReadAsksForWhatIsStillWanted) {
  fake.input = {1, 2, 3};
  // Each ReadFile hands out at most one byte, so ComRead asks again for what is left: 3, then 2,
  // then 1.
  fake.readLimits = {1, 1, 1};
  std::array<uint8_t, 3> buffer{};
  DWORD got = 99;
  EXPECT_EQ(ComRead(fake.handle, buffer, &got), ComResult::kOk);
  EXPECT_EQ(got, 3u);
  EXPECT_THAT(buffer, ElementsAre(1, 2, 3));
  std::vector<int64_t> sizes;
  for (const auto& call : fake.CallsOf("ReadFile")) {
    sizes.push_back(call.args.at(1));
  }
  EXPECT_THAT(sizes, ElementsAre(3, 2, 1));
}

TEST_F(SerialTest, ReadWithNothingArrivingTimesOutOnce) {
  fake.timeouts.ReadTotalTimeoutConstant = 200;
  std::array<uint8_t, 1> buffer{};
  DWORD got = 99;
  // With no input, one ReadFile waits out the whole 200 ms constant on the fake clock and comes
  // back empty, which ends the read as a failure with 0 stored.
  EXPECT_EQ(ComRead(fake.handle, buffer, &got), ComResult::kIoFailed);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(fake.CallsOf("ReadFile").size(), 1u);
  EXPECT_EQ(fake.nowMs, 200);
}

TEST_F(SerialTest, ReadStopsAtTheFirstEmptyOrFailedCall) {
  fake.input = {1, 2};
  // Only the first ReadFile is limited to one byte. The second gets the remaining byte and the
  // third finds nothing, so the read fails with 2 stored, the bytes that did arrive.
  fake.readLimits = {1};
  std::array<uint8_t, 4> buffer{};
  DWORD got = 0;
  EXPECT_EQ(ComRead(fake.handle, buffer, &got), ComResult::kIoFailed);  // 1, then 1, then nothing
  EXPECT_EQ(got, 2u);

  fake.input = {5};
  // The first ReadFile gets the single byte and the second fails, so 1 is stored.
  fake.FailCall("ReadFile", 2);
  EXPECT_EQ(ComRead(fake.handle, buffer, &got), ComResult::kIoFailed);
  EXPECT_EQ(got, 1u);
  // A null count pointer is accepted on failure too.
  EXPECT_EQ(ComRead(fake.handle, buffer, nullptr), ComResult::kIoFailed);
}

TEST_F(SerialTest, ReadRefusesMoreThanASixteenBitCount) {
  // 65536 bytes is one more than a 16-bit count holds, so ComRead refuses before calling ReadFile
  // at all.
  std::vector<uint8_t> buffer(0x10000);
  fake.input.assign(0x10000, 1);
  EXPECT_EQ(ComRead(fake.handle, buffer, nullptr), ComResult::kIoFailed);
  EXPECT_THAT(fake.CallsOf("ReadFile"), IsEmpty());
}

}  // namespace
}  // namespace lorvant::serial
