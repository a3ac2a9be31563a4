/*
** The layout that this compiler makes of the records of lorvant/records.h,
** as one JSON object on standard output:
**
**   {"LineSettings": {"size": 8, "fields": {"baudRate": 0, ...}}, ...}
**
** every record with its size and the offset of each of its fields, in the
** header's order. A host that declares the records in another language
** (host.py with ctypes, for one) compares its own layout with this one: the
** same target must give the same numbers, field for field.
*/
#include <stddef.h>
#include <stdio.h>

#include "lorvant/records.h"

/* One field of a record: its name, spelled as the member is in the header, and its byte offset
   from the start of the record as this compiler lays it out. */
typedef struct Field {
  const char* name;
  size_t offset;
} Field;

/* One record: its type name, its sizeof on this target, and its field table, with fieldCount the
   number of entries in that table. */
typedef struct Record {
  const char* name;
  size_t size;
  const Field* fields;
  size_t fieldCount;
} Record;

/* The field token is stringized, so the JSON key always matches the member's spelling, and a
   member the header lacks stops the build instead of printing a wrong offset. */
#define FIELD(record, field) \
  { #field, offsetof(record, field) }

/* The tables list the fields in the header's order, which is the order of keys in the output. */
static const Field lineSettings[] = {
    FIELD(LineSettings, baudRate),
    FIELD(LineSettings, dataBits),
    FIELD(LineSettings, stopBits),
    FIELD(LineSettings, parity),
};

/* A nested record such as lineSettings gets one offset for the whole member; its own fields are
   listed, relative to it, under its own record. */
static const Field portSettings[] = {
    FIELD(PortSettings, portName),
    FIELD(PortSettings, lineSettings),
    FIELD(PortSettings, lineControlFlags),
};

static const Field channelContext[] = {
    FIELD(ChannelContext, replyTimeout), FIELD(ChannelContext, portHandle),
    FIELD(ChannelContext, portSettings), FIELD(ChannelContext, sendBuffer),
    FIELD(ChannelContext, replyBuffer),  FIELD(ChannelContext, ifg),
};

static const Field vpiRequest[] = {
    FIELD(VpiRequest, context),   FIELD(VpiRequest, functionCode), FIELD(VpiRequest, channelNumber),
    FIELD(VpiRequest, hostField), FIELD(VpiRequest, params),
};

static const Field gateAddress[] = {
    FIELD(GateAddress, instrumentId), FIELD(GateAddress, format), FIELD(GateAddress, pno),
    FIELD(GateAddress, bitNumber),    FIELD(GateAddress, width),
};

static const Field gateParseRecord[] = {
    FIELD(GateParseRecord, addressString), FIELD(GateParseRecord, hostField),
    FIELD(GateParseRecord, gateKind),      FIELD(GateParseRecord, blockSize),
    FIELD(GateParseRecord, address),
};

static const Field gateRecord[] = {
    FIELD(GateRecord, gateName),    FIELD(GateRecord, hostField1), FIELD(GateRecord, address),
    FIELD(GateRecord, hostField2),  FIELD(GateRecord, valueCount), FIELD(GateRecord, conversion),
    FIELD(GateRecord, valueBuffer),
};

static const Field vpiInfo[] = {
    FIELD(VpiInfo, leadingValue),
    FIELD(VpiInfo, driverName),
    FIELD(VpiInfo, banner),
    FIELD(VpiInfo, contextSize),
    FIELD(VpiInfo, valueAfterContextSize),
    FIELD(VpiInfo, defaultLineSettings),
    FIELD(VpiInfo, trailingValue),
};

static const Field coldStartRecord[] = {
    FIELD(ColdStartRecord, portName),
    FIELD(ColdStartRecord, portInUse),
    FIELD(ColdStartRecord, replyTimeout),
    FIELD(ColdStartRecord, lineSettings),
};

static const Field vpiParamsRecord[] = {
    FIELD(VpiParamsRecord, portName),
    FIELD(VpiParamsRecord, replyTimeout),
    FIELD(VpiParamsRecord, lineSettings),
};

/* The count comes from the array itself, so the argument must be an array and not a pointer:
   lineSettings has 4 entries, giving fieldCount 4. */
#define RECORD(record, fields) \
  { #record, sizeof(record), fields, sizeof fields / sizeof fields[0] }

/* This order is the order of records in the JSON object. */
static const Record records[] = {
    RECORD(LineSettings, lineSettings),       RECORD(PortSettings, portSettings),
    RECORD(ChannelContext, channelContext),   RECORD(VpiRequest, vpiRequest),
    RECORD(GateAddress, gateAddress),         RECORD(GateParseRecord, gateParseRecord),
    RECORD(GateRecord, gateRecord),           RECORD(VpiInfo, vpiInfo),
    RECORD(ColdStartRecord, coldStartRecord), RECORD(VpiParamsRecord, vpiParamsRecord),
};

int main(void) {
  size_t r;
  size_t f;
  printf("{");
  for (r = 0; r < sizeof records / sizeof records[0]; ++r) {
    const Record* record = &records[r];
    /* Every record after the first is preceded by a comma, so the object has no trailing comma,
       and each record starts its own line, indented two spaces. */
    printf("%s\n  \"%s\": {\"size\": %lu, \"fields\": {", r == 0 ? "" : ",", record->name,
           (unsigned long)record->size);
    for (f = 0; f < record->fieldCount; ++f) {
      /* Fields stay on the record's line, separated by ", " by the same first-entry rule. */
      printf("%s\"%s\": %lu", f == 0 ? "" : ", ", record->fields[f].name,
             (unsigned long)record->fields[f].offset);
    }
    /* Closes the record's fields object, then the record itself. */
    printf("}}");
  }
  /* Closes the outer object on a line of its own after the last record. */
  printf("\n}\n");
  return 0;
}
