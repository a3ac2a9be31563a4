// The numbers of the host interface that the records' header defines, under
// the driver's own names and types.
#pragma once

#include <cstdint>

#include "lorvant/records.h"

namespace lorvant {

// Function codes.
inline constexpr uint32_t kColdStartCode = LORVANT_FC_COLD_START;
inline constexpr uint32_t kWarmStartCode = LORVANT_FC_WARM_START;
inline constexpr uint32_t kSingleAddressParserCode = LORVANT_FC_SINGLE_ADDRESS_PARSER;
inline constexpr uint32_t kBlockAddressParserCode = LORVANT_FC_BLOCK_ADDRESS_PARSER;
inline constexpr uint32_t kSingleReadCode = LORVANT_FC_SINGLE_READ;
// BlockRead waits half the channel's gap before it reads.
inline constexpr uint32_t kBlockReadCode = LORVANT_FC_BLOCK_READ;
inline constexpr uint32_t kSingleWriteCode = LORVANT_FC_SINGLE_WRITE;
// BlockWrite refuses every request.
inline constexpr uint32_t kBlockWriteCode = LORVANT_FC_BLOCK_WRITE;
inline constexpr uint32_t kEndVpiCode = LORVANT_FC_END_VPI;
inline constexpr uint32_t kCloseComCode = LORVANT_FC_CLOSE_COM;
inline constexpr uint32_t kReOpenComCode = LORVANT_FC_REOPEN_COM;
inline constexpr uint32_t kGetVpiInfoCode = LORVANT_FC_GET_VPI_INFO;
inline constexpr uint32_t kChangeVpiParamsCode = LORVANT_FC_CHANGE_VPI_PARAMS;

// GateAddress::format values.
inline constexpr int32_t kFormatPlain = LORVANT_FORMAT_PLAIN;
// Parse stores this whenever the sixth character is '*', whatever the seventh is.
inline constexpr int32_t kFormatMarked = LORVANT_FORMAT_MARKED;
inline constexpr int32_t kFormatCode = LORVANT_FORMAT_CODE;  // tested as a bit: 2 and 3
// Parse never names this value: for a '.' followed by '*' it stores kFormatCode + 1, and for a
// digit or blank followed by '*' it stores kFormatPlain + 1.
inline constexpr int32_t kFormatCodeMarked = LORVANT_FORMAT_CODE_MARKED;
// Parse stores this for any address that starts with IFG in either case, with pno 0 and no bit. A
// read of such a gate converts the channel's gap with no line traffic, and a write sets the gap.
inline constexpr int32_t kFormatIfg = LORVANT_FORMAT_IFG;

// GateAddress::bitNumber and width.
inline constexpr int32_t kNoBit = LORVANT_NO_BIT;
// Every accepted address except IFG gets this width first; it is replaced only when the sixth
// character is a hex digit.
inline constexpr int32_t kWholeWidth = LORVANT_WIDTH_WHOLE;
// Set together with bitNumber, from the hex value of the sixth character.
inline constexpr int32_t kBitWidth = LORVANT_WIDTH_BIT;

// Host kinds of gate.
inline constexpr int32_t kGateAnalog0 = LORVANT_GATE_ANALOG;
// SingleAddressParser accepts, for a whole-value address, any kind from kGateAnalog0 through this
// one.
inline constexpr int32_t kGateAnalog2 = LORVANT_GATE_ANALOG_2;
// This is the only kind that SingleAddressParser accepts for a bit address.
inline constexpr int32_t kGateDigital = LORVANT_GATE_DIGITAL;
// SingleAddressParser refuses this kind before it tests anything else.
inline constexpr int32_t kGateString = LORVANT_GATE_STRING;

// Line-control flag bits (PortSettings::lineControlFlags).
inline constexpr uint16_t kFlagsDtrEnable = LORVANT_LCF_DTR_ENABLE;
inline constexpr uint16_t kFlagDtrHandshake = LORVANT_LCF_DTR_HANDSHAKE;
inline constexpr uint16_t kFlagsRtsEnable = LORVANT_LCF_RTS_ENABLE;
inline constexpr uint16_t kFlagRtsHandshake = LORVANT_LCF_RTS_HANDSHAKE;
inline constexpr uint16_t kFlagRtsToggle = LORVANT_LCF_RTS_TOGGLE;
inline constexpr uint16_t kFlagCtsFlow = LORVANT_LCF_CTS_FLOW;
inline constexpr uint16_t kFlagDsrFlow = LORVANT_LCF_DSR_FLOW;
inline constexpr uint16_t kFlagDsrSensitivity = LORVANT_LCF_DSR_SENSITIVITY;
inline constexpr uint16_t kDefaultLineControlFlags = LORVANT_LCF_DEFAULT;

// Stop-bit and parity codes (LineSettings).
inline constexpr uint16_t kStopBitsOne = LORVANT_STOP_BITS_ONE;
inline constexpr uint16_t kStopBitsOneAndHalf = LORVANT_STOP_BITS_ONE_AND_HALF;
inline constexpr uint16_t kStopBitsTwo = LORVANT_STOP_BITS_TWO;
inline constexpr uint16_t kParityNone = LORVANT_PARITY_NONE;
inline constexpr uint16_t kParityOdd = LORVANT_PARITY_ODD;
inline constexpr uint16_t kParityEven = LORVANT_PARITY_EVEN;
inline constexpr uint16_t kParityMark = LORVANT_PARITY_MARK;
inline constexpr uint16_t kParitySpace = LORVANT_PARITY_SPACE;

}  // namespace lorvant
