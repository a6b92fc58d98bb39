// The tool's machine table as a table of cases, for tests that hold every
// machine to the same rule.
#pragma once

#include "zirven/elf/machine.hpp"

#include <string>
#include <vector>

namespace zirven_test {

// A copy of one row (as a profile moved into a root is one), labelled by
// the machine's name.
struct MachineRowCase {
    std::string label;
    zirven::MachineProfile row;
};

inline std::vector<MachineRowCase> machine_row_cases()
{
    std::vector<MachineRowCase> cases;
    for (const zirven::MachineProfile& row : zirven::machine_table())
        cases.push_back({std::string(row.name), row});
    return cases;
}

} // namespace zirven_test
