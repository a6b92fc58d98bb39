// The one place where interrupted system calls are retried.
#pragma once

#include <errno.h>

// Calls call() again for as long as it fails with EINTR; returns its last result.
template <typename Call>
inline auto retry_on_eintr(Call call) -> decltype(call())
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}
