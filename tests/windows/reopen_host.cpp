// A minimal host for the Windows end-to-end test: the requests a supervisory
// host makes around a port that it closes and opens again, which the host
// tool has no command for. It loads LORVANT.dll (and through it KYRPRO.DLL)
// from its own folder with LoadLibrary, as the host does, and checks every
// result and value on the way:
//
//   GetVpiInfo, ColdStart, SingleAddressParser, SingleRead, CloseCom,
//   ReOpenCom, SingleRead, EndVpi (after which a request is answered 0
//   without being read).
//
// Whether another program could take the port in between is not asked:
// wine does not hold serial devices exclusively.
//
// Usage: reopen_host.exe PORT GATE EXPECTED_VALUE
// Exit code 0 when every step holds; 1 with the failed step on stderr. Built
// for the test only, never shipped.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lorvant/records.h"

namespace {

using VpiMainFunction = int32_t(LORVANT_CALL*)(VpiRequest*);

enum : uint32_t {
  kColdStart = 1,
  kSingleAddressParser = 3,
  kSingleRead = 5,
  kEndVpi = 11,
  kCloseCom = 12,
  kReOpenCom = 13,
  kGetVpiInfo = 14,
};

constexpr uint16_t kUntouched = 0xBEEF;

bool Check(bool holds, const char* step, const std::string& detail = "") {
  if (holds) {
    std::printf("ok      %s\n", step);
  } else {
    std::fprintf(stderr, "FAILED  %s%s%s\n", step, detail.empty() ? "" : ": ", detail.c_str());
  }
  return holds;
}

std::string Result(int32_t result) {
  return "result " + std::to_string(result);
}

class Host {
 public:
  explicit Host(VpiMainFunction vpiMain) : vpiMain_(vpiMain) {}

  int32_t Call(uint32_t functionCode, void* params) {
    VpiRequest request{context_, functionCode, 0, 0, params};
    return vpiMain_(&request);
  }
  void Use(ChannelContext* context) { context_ = context; }
  [[nodiscard]] ChannelContext* Context() const { return context_; }

 private:
  VpiMainFunction vpiMain_;
  ChannelContext* context_ = nullptr;
};

// One single read of the gate; its value, or -1 with the result in *result.
long Read(Host& host, const GateAddress& address, const char* gate, int32_t* result) {
  std::vector<uint16_t> buffer{0, kUntouched};
  GateRecord record{gate, 0, address, 0, 1, 0, buffer.data()};
  *result = host.Call(kSingleRead, &record);
  return *result == 0 ? static_cast<long>(buffer[1]) : -1;
}

int Run(const char* port, const char* gate, long expected) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  char self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string folder(self, length);
  folder.erase(folder.find_last_of("\\/") + 1);
  HMODULE driver = LoadLibraryA((folder + "LORVANT.dll").c_str());
  if (!Check(driver != nullptr, "LoadLibrary LORVANT.dll",
             "error " + std::to_string(GetLastError()))) {
    return 1;
  }
  auto vpiMain = reinterpret_cast<VpiMainFunction>(  // NOLINT
      reinterpret_cast<void*>(GetProcAddress(driver, "VpiMain")));
  if (!Check(vpiMain != nullptr, "GetProcAddress VpiMain")) {
    return 1;
  }
  Host host(vpiMain);

  VpiInfo info{};
  int32_t result = host.Call(kGetVpiInfo, &info);
  if (!Check(result == 0 && info.contextSize == static_cast<int32_t>(sizeof(ChannelContext)),
             "GetVpiInfo", Result(result) + ", contextSize " + std::to_string(info.contextSize))) {
    return 1;
  }
  // The host allocates the context with the announced size.
  std::vector<unsigned char> memory(static_cast<std::size_t>(info.contextSize), 0);
  host.Use(reinterpret_cast<ChannelContext*>(memory.data()));  // NOLINT

  ColdStartRecord start{};
  std::strncpy(start.portName, port, sizeof(start.portName) - 1);
  start.portInUse = 1;
  start.replyTimeout = 50;
  // No parity: wine cannot set even parity again on a pseudo-terminal.
  start.lineSettings = {9600, 8, 0, 0};
  result = host.Call(kColdStart, &start);
  if (!Check(result == 0 && host.Context()->portHandle != nullptr, "ColdStart", Result(result))) {
    return 1;
  }

  GateParseRecord parse{gate, 0, 0, 0, {}};
  result = host.Call(kSingleAddressParser, &parse);
  if (!Check(result == 0, "SingleAddressParser", Result(result))) {
    return 1;
  }

  long value = Read(host, parse.address, gate, &result);
  if (!Check(value == expected, "SingleRead",
             Result(result) + ", value " + std::to_string(value) + ", expected " +
                 std::to_string(expected))) {
    return 1;
  }

  result = host.Call(kCloseCom, nullptr);
  if (!Check(result == 0 && host.Context()->portHandle == nullptr, "CloseCom", Result(result))) {
    return 1;
  }

  result = host.Call(kReOpenCom, nullptr);
  if (!Check(result == 0 && host.Context()->portHandle != nullptr, "ReOpenCom", Result(result))) {
    return 1;
  }

  value = Read(host, parse.address, gate, &result);
  if (!Check(value == expected, "SingleRead after ReOpenCom",
             Result(result) + ", value " + std::to_string(value))) {
    return 1;
  }

  result = host.Call(kEndVpi, nullptr);
  if (!Check(result == 0 && host.Context()->portHandle == nullptr, "EndVpi", Result(result))) {
    return 1;
  }
  // Once ended, the driver answers 0 and reads nothing, so the buffer keeps
  // what the host put there.
  std::vector<uint16_t> buffer{0, kUntouched};
  GateRecord record{gate, 0, parse.address, 0, 1, 0, buffer.data()};
  result = host.Call(kSingleRead, &record);
  if (!Check(result == 0 && buffer[1] == kUntouched, "request after EndVpi answered unread",
             Result(result) + ", value " + std::to_string(buffer[1]))) {
    return 1;
  }
  FreeLibrary(driver);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: reopen_host.exe PORT GATE EXPECTED_VALUE\n");
    return 2;
  }
  return Run(argv[1], argv[2], std::strtol(argv[3], nullptr, 0));
}
