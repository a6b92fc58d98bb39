// The compiler driver and the launcher libraries that zirven links with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zirven {

struct Toolchain {
    std::string c_compiler;
    // The launcher's main, its core and libzstd, in link order.
    std::vector<std::string> libraries;
    std::vector<std::string> link_options;

    // What this build of zirven was configured with; ZIRVEN_CC, when set and
    // not empty, replaces the compiler driver.
    static Toolchain configured();
};

// The assembler source for a blob at blob_path (absolute), from the template
// that zirven was built with.
std::string payload_assembly(std::string_view blob_path);

std::string_view zirven_version();

} // namespace zirven
