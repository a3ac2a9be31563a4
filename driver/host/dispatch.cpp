// Request dispatch: the shut-down flag and the function-code table.

#include "host/dispatch.h"

#include <atomic>

#include "address/parser.h"
#include "common/host_values.h"
#include "exchange/read.h"
#include "exchange/write.h"
#include "host/lifecycle.h"

namespace lorvant {
namespace {

// ColdStart stores 0 here and EndVpi stores 1, so one channel's EndVpi silences requests on every
// channel until a cold start.
std::atomic<int32_t> shutdownFlag{0};

// Every slot by its code; the others stay empty.
constexpr FunctionTable MakeFunctionTable() {
  FunctionTable table{};
  table[kColdStartCode] = ColdStart;
  table[kWarmStartCode] = WarmStart;
  table[kSingleAddressParserCode] = SingleAddressParser;
  table[kBlockAddressParserCode] = BlockAddressParser;
  table[kSingleReadCode] = SingleRead;
  table[kBlockReadCode] = BlockRead;
  table[kSingleWriteCode] = SingleWrite;
  table[kBlockWriteCode] = BlockWrite;
  table[kEndVpiCode] = EndVpi;
  table[kCloseComCode] = CloseCom;
  table[kReOpenComCode] = ReOpenCom;
  table[kGetVpiInfoCode] = GetVpiInfo;
  table[kChangeVpiParamsCode] = ChangeVpiParams;
  return table;
}

// Built at compile time: a code at or beyond kFunctionSlots would index past the array and fail
// the constant evaluation, so no bad slot can reach run time.
constexpr FunctionTable kFunctionTable = MakeFunctionTable();

}  // namespace

const FunctionTable& FunctionCodeTable() {
  return kFunctionTable;
}

int32_t Dispatch(VpiRequest* request, const FunctionTable& table) {
  // Tested before the null check, so after EndVpi even a null request answers 0.
  if (ShutdownFlag() == 1) {
    return kResultOk;  // nothing of the request is read
  }
  if (request == nullptr) {
    return kResultNoOperation;
  }
  const uint32_t code = request->functionCode;
  // Keeps table[code] inside the array: with 16 slots, code 16 answers 2 instead of reading past
  // the end.
  if (code >= table.size()) {
    return kResultNoOperation;
  }
  const Operation operation = table[code];
  if (operation == nullptr) {
    return kResultNoOperation;
  }
  return operation(request);
}

int32_t ShutdownFlag() {
  // Relaxed ordering, since the flag guards no other data; a reader needs only the value itself.
  return shutdownFlag.load(std::memory_order_relaxed);
}

void SetShutdownFlag(int32_t value) {
  shutdownFlag.store(value, std::memory_order_relaxed);
}

}  // namespace lorvant
