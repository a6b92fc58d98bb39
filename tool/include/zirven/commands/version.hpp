// The version of this zirven, as --version shows it.
#pragma once

#include <string_view>

namespace zirven {

std::string_view zirven_version();

} // namespace zirven
