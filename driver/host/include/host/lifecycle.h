// Driver information and the lifecycle of a channel: announcing the driver,
// starting a channel, managing its port at run time, ending the driver.
#pragma once

#include <cstdint>

#include "common/host_values.h"
#include "lorvant/records.h"
#include "serial/serial.h"

namespace lorvant {

int32_t ColdStart(VpiRequest* request);        // function code 1
int32_t WarmStart(VpiRequest* request);        // function code 2
int32_t EndVpi(VpiRequest* request);           // function code 11
int32_t CloseCom(VpiRequest* request);         // function code 12
int32_t ReOpenCom(VpiRequest* request);        // function code 13
int32_t GetVpiInfo(VpiRequest* request);       // function code 14
int32_t ChangeVpiParams(VpiRequest* request);  // function code 15

// Why a port did not open: the step that failed and the system's error.
struct PortFailure {
  serial::ComResult result = serial::ComResult::kOk;
  serial::SystemError error;
};

// Opens and configures the port that portSettings name. The handle, or null
// when the port did not open (which the caller logs, with LogPortFailure
// after its own line); failure, which may be null, then says why. Logs, at
// level 64, the device settings the port keeps that the line-control flags
// did not ask for.
void* OpenChannelPort(const PortSettings& portSettings, PortFailure* failure = nullptr);

// Logs at the given level the line that names the port and why it did not
// open (LORVANT_LOG_PORT_FAILURE). Reads at most LORVANT_PORT_NAME_MAX
// characters of the name.
void LogPortFailure(int level, const PortSettings& portSettings, const PortFailure& failure);

// What the driver announces.
inline constexpr const char* kDriverName = "Eurotherm 6000 ";
inline constexpr std::size_t kBannerLength = 205;
const char* Banner();
inline constexpr LineSettings kDefaultLineSettings{9600, 8, kStopBitsOne, kParityEven};

// The read time-out applied for a reply time-out that is not positive: the
// one second a port has right after it opens. A time-out of 0 would let a
// read wait without limit.
inline constexpr int32_t kFallbackReplyTimeout = 100;

}  // namespace lorvant
