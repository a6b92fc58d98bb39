/*
 * Reads the wall clock, truncating nanoseconds to whole microseconds.
 */
#include "clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

timeval time_of_day()
{
    // Zeroed, so a failed call yields the epoch.
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}
