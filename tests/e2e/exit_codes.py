"""mokta's exit codes, as the end-to-end tests expect them: one place for the
tests, held to the tool's own table (hosttool/core/exit_codes.h, printed by
`mokta --help`) by scripts/check-docs.py."""

EXIT_OK = 0
EXIT_DRIVER = 1
EXIT_USAGE = 2
EXIT_REFUSED = 3
EXIT_PORT = 4
EXIT_NO_REPLY = 5
EXIT_PROTOCOL = 6
EXIT_NO_PARAMETER = 7
EXIT_INTERNAL = 8
EXIT_BROKER = 9
EXIT_INTERRUPTED = 130
