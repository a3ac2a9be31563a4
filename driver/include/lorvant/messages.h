/*
** The driver's log lines that tell one failure from another: a host may
** rely on these texts, exactly as they stand here, to learn what the result
** code alone does not say (a silent instrument, a parameter it lacks, a
** write it refused, a port that went away). Each is the format the driver
** hands to err, printf conversions included; everything before the first
** conversion is fixed. The driver logs them with these very macros.
**
** Which lines a failure logs, in order:
**   - a read that got no answer at all: LORVANT_LOG_NO_REPLY for each of its
**     three attempts, then LORVANT_LOG_READ_RESULT with 2;
**   - the instrument lacks the parameter (it answered EOT):
**     LORVANT_LOG_NO_PARAMETER, then LORVANT_LOG_READ_RESULT with 1;
**   - a write whose read failed (a silent instrument among others):
**     LORVANT_LOG_READ_RESULT with the read's result, then
**     LORVANT_LOG_WRITE_READ_FAILED; the write answers 1 and sent nothing;
**   - a write frame the instrument refused: LORVANT_LOG_REPLY_NAK and
**     LORVANT_LOG_WRITE_REPLY_FAILED for each of its three attempts;
**   - a frame that could not be sent on a port whose state could not be
**     read either (the device went away): LORVANT_LOG_PORT_STATE_FAILED,
**     then LORVANT_LOG_SEND_FAILED.
** Every failed read or write ends with its LORVANT_LOG_READ_RESULT or
** LORVANT_LOG_WRITE_RESULT line.
**
** A port that did not open logs the operation's line (ColdStart and
** ReOpenCom at level 32, ChangeVpiParams at level 64), then, at the same
** level, LORVANT_LOG_PORT_FAILURE: the port's name (at most 11 characters),
** the step that failed ("did not open", "is not a serial port", "refused
** the line settings"), the system's words for the error and its code. On
** Windows these are FormatMessage's text and GetLastError()'s code; on
** Linux the C library's text for the errno value behind the failure and the
** Win32 code the driver's Linux layer gives for it ("Device or resource
** busy" with 5 for a port that another open holds).
*/
#ifndef LORVANT_MESSAGES_H
#define LORVANT_MESSAGES_H

/* Reads. */
#define LORVANT_LOG_NO_PARAMETER "MOKTA> PNO does not correspond with a valid entry !!"
#define LORVANT_LOG_READ_ATTEMPT_FAILED \
  "MOKTA> DoRead() Receive(), Check() or Store() error %d (gate '%s', retry %d)"
#define LORVANT_LOG_READ_RESULT "MOKTA> SingleRead(), ret val is %d for gate '%s'"

/* Writes. */
#define LORVANT_LOG_WRITE_READ_FAILED "MOKTA> BuilWrite() Read error"
#define LORVANT_LOG_WRITE_SEND_FAILED "MOKTA> DoWrite() Send request error retry %d"
#define LORVANT_LOG_WRITE_REPLY_FAILED "MOKTA> DoWrite() Read reply error retry %d"
#define LORVANT_LOG_WRITE_WRONG_LENGTH "MOKTA> DoWrite() Read wrong length reply retry %d"
#define LORVANT_LOG_WRITE_WRONG_COMMAND "MOKTA> DoWrite() Read wrong cmd retry %d"
#define LORVANT_LOG_WRITE_RESULT "MOKTA> SingleWrite() , ret val is %d for gate '%s'"

/* The port. */
#define LORVANT_LOG_COLD_START_OPEN_FAILED "MOKTA> ColdStart() error opening COM port"
#define LORVANT_LOG_REOPEN_FAILED "MOKTA> ReOpenCom() open COM port failed, exited 2"
#define LORVANT_LOG_CHANGE_OPEN_FAILED "MOKTA> ChangeVpiParams() open new COM port failed"
#define LORVANT_LOG_PORT_FAILURE "MOKTA> OpenChannelPort() port '%.11s' %s: %s (error %lu)"

/* The line. */
#define LORVANT_LOG_NO_REPLY "MOKTA> Receive() No reply"
#define LORVANT_LOG_REPLY_NAK "MOKTA> Receive() Reply with NAK"
#define LORVANT_LOG_SEND_FAILED "MOKTA> Send() Unable to send message."
#define LORVANT_LOG_PORT_STATE_FAILED "MOKTA> Send() ClearCommError() failed"
#define LORVANT_LOG_RTS_FAILED "MOKTA> Send() EscapeCommFunction() failed"

#endif /* LORVANT_MESSAGES_H */
