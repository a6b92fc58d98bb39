// The launcher's payload reader and extraction, fed arbitrary blobs: damaged
// frames, frames that end early or decode to more than they should, and
// whatever entry streams they decode to.
#include "launcher_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zirven_fuzz::extract_blob(data, size);
    return 0;
}
