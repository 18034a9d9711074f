#pragma once
// For the LD_PRELOAD libraries' open wrappers: the mode argument of an open call, present only with
// O_CREAT or O_TMPFILE, read into mode (of any integer type) after the argument flags.

#include <cstdarg>
#include <fcntl.h>

#define KAVEL_OPEN_MODE(flags, mode)                                                                                 \
    do {                                                                                                             \
        if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                                                                \
            va_list arguments;                                                                                       \
            va_start(arguments, flags);                                                                              \
            mode = static_cast<decltype(mode)>(va_arg(arguments, unsigned int));                                     \
            va_end(arguments);                                                                                       \
        }                                                                                                            \
    } while (false)
