#pragma once
// For the LD_PRELOAD libraries' wrappers: reading the variable arguments of the calls they stand in
// for.

#include <cstdarg>
#include <fcntl.h>

// The mode argument of an open call, present only with O_CREAT or O_TMPFILE, read into mode (of any
// integer type) after the argument flags.
#define KAVEL_OPEN_MODE(flags, mode)                                                                                 \
    do {                                                                                                             \
        if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                                                                \
            va_list arguments;                                                                                       \
            va_start(arguments, flags);                                                                              \
            mode = static_cast<decltype(mode)>(va_arg(arguments, unsigned int));                                     \
            va_end(arguments);                                                                                       \
        }                                                                                                            \
    } while (false)

// The six arguments a system call may take, read into the array argument (long[6]) after number:
// syscall's wrapper hands them all on, whatever the call takes.
#define KAVEL_SYSCALL_ARGUMENTS(number, argument)                                                                    \
    do {                                                                                                             \
        va_list arguments;                                                                                           \
        va_start(arguments, number);                                                                                 \
        for (long& each : argument) each = va_arg(arguments, long);                                                  \
        va_end(arguments);                                                                                           \
    } while (false)
