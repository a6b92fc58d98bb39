// The time of day, as the clock tokens of a path template read it.
#pragma once

#include <sys/time.h>

// The kernel's CLOCK_REALTIME, to the microsecond, by one system call. The
// C library would read it through the vDSO, whose pages a launcher has not
// touched yet: on a virtual machine the first use costs three page faults,
// some 30 us, where the system call costs about 1 us. Alone in its unit, so
// that a test program may define it and give the tokens a time of its own.
timeval time_of_day();
