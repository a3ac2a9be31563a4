# Sources of the Linux platform layer, relative to this folder (port names
# and terminal settings: tty/, a library of its own).
set(LORVANT_LINUX_PLATFORM_SOURCES
    clock_sleep.cpp
    custom_baud.cpp
    handles.cpp
    line_settings.cpp
    modem_lines.cpp
    open_close.cpp
    syscalls_linux.cpp
    timed_io.cpp)
