// Port names: which device a Win32 name opens, and which names are refused.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "platform/linux/win32_linux.h"
#include "pty_fixture.h"
#include "tty/port_names.h"

namespace lorvant::win32::testing {
namespace {

// One row of the name table: the Win32 name handed to ResolvePortName and the device path it must
// come back as, or a null path when the name must be refused.
struct NameCase {
  const char* name;
  const char* path;  // null: refused
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a parameter, so
// a failing row is reported by its quoted input name instead of as raw bytes.
void PrintTo(const NameCase& value, std::ostream* out) {
  *out << '"' << value.name << '"';
}

class PortNames : public ::testing::TestWithParam<NameCase> {
 protected:
  // No alias of the numbers the table uses may come from the environment.
  void SetUp() override {
    for (const char* variable :
         {"LORVANT_COM1", "LORVANT_COM3", "LORVANT_COM12", "LORVANT_COM255"}) {
      // The four names cover COM1, COM3, COM12 and COM255 from the tables. An alias left over for
      // one of them would resolve that row to the alias value, not to /dev/ttyS with the number
      // less one.
      unsetenv(variable);
    }
  }
};

// Sixteen bytes hold the longest numbered path the tables expect: /dev/ttyS254 is twelve
// characters, thirteen bytes with its terminator.
TEST_P(PortNames, MapToTheirDevice) {
  std::array<char, 16> buffer{};
  const char* path = internal::ResolvePortName(GetParam().name, buffer);
  if (GetParam().path == nullptr) {
    // The path is streamed only when the check fails, so a name that should have been refused
    // shows what it resolved to.
    EXPECT_EQ(path, nullptr) << path;
  } else {
    // ASSERT ends the test here, so EXPECT_STREQ never compares against a null pointer.
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, GetParam().path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, PortNames,
    ::testing::Values(NameCase{"NUL", "/dev/null"}, NameCase{"nul", "/dev/null"},
                      NameCase{"nUl", "/dev/null"}, NameCase{R"(\\.\NUL)", "/dev/null"},
                      NameCase{R"(\\.\nul)", "/dev/null"}, NameCase{"/dev/ttyUSB0", "/dev/ttyUSB0"},
                      NameCase{"/tmp/a b", "/tmp/a b"}, NameCase{R"(\\.\/dev/x)", "/dev/x"},
                      NameCase{"COM1", "/dev/ttyS0"}, NameCase{"com12", "/dev/ttyS11"},
                      NameCase{"CoM255", "/dev/ttyS254"}, NameCase{R"(\\.\COM3)", "/dev/ttyS2"}));

INSTANTIATE_TEST_SUITE_P(
    Refused, PortNames,
    ::testing::Values(NameCase{"", nullptr}, NameCase{"COM", nullptr}, NameCase{"COM0", nullptr},
                      NameCase{"COM01", nullptr}, NameCase{"COM256", nullptr},
                      NameCase{"COM99999999999", nullptr}, NameCase{"COM1x", nullptr},
                      NameCase{"COM1:", nullptr}, NameCase{"COM-1", nullptr},
                      NameCase{"COM 1", nullptr}, NameCase{" COM1", nullptr},
                      NameCase{"LPT1", nullptr}, NameCase{"ttyS0", nullptr},
                      NameCase{"dev/ttyS0", nullptr}, NameCase{"NULL", nullptr},
                      NameCase{"NU", nullptr}, NameCase{R"(\\.\)", nullptr},
                      NameCase{R"(\\?\COM1)", nullptr}, NameCase{R"(\\.\\\.\COM1)", nullptr}));

// An alias variable, set for one test.
class ScopedAlias {
 public:
  // The third argument of setenv replaces any value already there. The destructor removes the
  // variable, so an alias never reaches a later test.
  ScopedAlias(const char* variable, const char* value) : variable_(variable) {
    setenv(variable, value, 1);
  }
  ~ScopedAlias() { unsetenv(variable_); }
  // Copying is deleted so that exactly one destructor unsets each alias.
  ScopedAlias(const ScopedAlias&) = delete;
  ScopedAlias& operator=(const ScopedAlias&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller passes a string
  // literal.
  const char* variable_;
};

// The alias for 7 serves COM7 in any case and after the prefix. COM8 and COM77 still get
// /dev/ttyS7 and /dev/ttyS76, so the variable is matched by the whole number and not by its
// leading digits.
TEST(PortAliases, EnvironmentNamesTheDeviceOfItsNumberOnly) {
  const ScopedAlias alias("LORVANT_COM7", "/dev/pts/77");
  std::array<char, 16> buffer{};
  EXPECT_STREQ(internal::ResolvePortName("COM7", buffer), "/dev/pts/77");
  EXPECT_STREQ(internal::ResolvePortName("com7", buffer), "/dev/pts/77");
  EXPECT_STREQ(internal::ResolvePortName(R"(\\.\COM7)", buffer), "/dev/pts/77");
  EXPECT_STREQ(internal::ResolvePortName("COM8", buffer), "/dev/ttyS7");
  EXPECT_STREQ(internal::ResolvePortName("COM77", buffer), "/dev/ttyS76");
}

// An alias set to the empty string is ignored, and COM7 falls back to /dev/ttyS6.
TEST(PortAliases, EmptyAliasMeansNone) {
  const ScopedAlias alias("LORVANT_COM7", "");
  std::array<char, 16> buffer{};
  EXPECT_STREQ(internal::ResolvePortName("COM7", buffer), "/dev/ttyS6");
}

// Through CreateFileA: what opens, and what each refusal reports.
using OpenByName = PtyTest;

// The alias points at the fixture's pseudo-terminal slave. For each name, bytes written on the
// master must come out of the opened handle, which proves the handle is that terminal. The 2000 ms
// total read time-out turns a missing byte into a failure instead of a hang.
TEST_F(OpenByName, AliasOpensThePseudoTerminal) {
  const ScopedAlias alias("LORVANT_COM9", slavePath_.c_str());
  for (const char* name : {"COM9", R"(\\.\com9)"}) {
    HANDLE port = OpenPort(name);
    ASSERT_NE(port, kInvalidHandle) << name << ": " << GetLastError();
    ASSERT_EQ(SetReadTimeouts(port, 0, 0, 2000), TRUE);
    MasterWrite(BytesOf("ok"));
    EXPECT_EQ(Read(port, 2).bytes, BytesOf("ok")) << name;
    EXPECT_EQ(CloseHandle(port), TRUE);
  }
}

// On the null device, a read succeeds at once with no bytes, and a write reports every byte as
// written.
TEST_F(OpenByName, NulOpensTheNullDevice) {
  HANDLE port = OpenPort(R"(\\.\Nul)");
  ASSERT_NE(port, kInvalidHandle);
  const ReadResult read = Read(port, 4);
  EXPECT_EQ(read.ok, TRUE);
  EXPECT_TRUE(read.bytes.empty());
  DWORD written = 0;
  EXPECT_EQ(WriteFile(port, "abc", 3, &written, nullptr), TRUE);
  EXPECT_EQ(written, 3U);
  EXPECT_EQ(CloseHandle(port), TRUE);
}

TEST(OpenRefusals, NamesAndPathsThatAreNotThere) {
  // This stops COM255 from being redirected to a device that can be opened; unaliased, it maps to
  // /dev/ttyS254, which the test expects not to exist.
  unsetenv("LORVANT_COM255");
  // A name refused by resolution (LPT1, COM0, the empty name) and a path that cannot be opened
  // both report ERROR_FILE_NOT_FOUND.
  for (const char* name : {"LPT1", "COM0", "", "/nonexistent/port", "/dev/ttyS254", "COM255"}) {
    EXPECT_EQ(OpenPort(name), kInvalidHandle) << name;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
  }
}

// One CreateFileA call: the name, the desired access, the creation disposition and the flags, with
// a label that identifies the case in failure output.
struct ArgumentCase {
  const char* label;
  const char* name;
  DWORD access;
  DWORD disposition;
  DWORD flags;
};

// Each case changes one argument of a call that otherwise asks to open NUL for read and write, or
// passes a null name. Access other than exactly read plus write, any disposition other than
// OPEN_EXISTING, and the overlapped flag are all refused with ERROR_INVALID_PARAMETER.
TEST(OpenRefusals, ArgumentsTheLayerDoesNotServe) {
  constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD kCreateAlways = 2;
  const std::array cases = {
      ArgumentCase{"null name", nullptr, kReadWrite, OPEN_EXISTING, 0},
      ArgumentCase{"no access", "NUL", 0, OPEN_EXISTING, 0},
      ArgumentCase{"other access bits", "NUL", kReadWrite | 0x10000000u, OPEN_EXISTING, 0},
      ArgumentCase{"creating", "NUL", kReadWrite, kCreateAlways, 0},
      ArgumentCase{"overlapped", "NUL", kReadWrite, OPEN_EXISTING, FILE_FLAG_OVERLAPPED},
  };
  for (const ArgumentCase& c : cases) {
    // The share mode is zero and the security attributes and template are null in every case, so
    // only the listed fields vary.
    EXPECT_EQ(CreateFileA(c.name, c.access, 0, nullptr, c.disposition, c.flags, nullptr),
              kInvalidHandle)
        << c.label;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.label;
  }
}

}  // namespace
}  // namespace lorvant::win32::testing
