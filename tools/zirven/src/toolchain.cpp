/*
 * Supplies the settings fixed at build time: compiler driver, libraries, link options, version and
 * assembler template. Only the driver can be changed at run time, through the environment.
 */
#include "zirven/toolchain.hpp"

#include "zirven/error.hpp"
#include "zirven_build_info.hpp"
#include "zirven_toolchain_paths.hpp"

#include <cstdlib>

namespace zirven {

Toolchain Toolchain::configured()
{
    Toolchain toolchain{build::C_COMPILER,
                        {std::begin(build::LAUNCHER_LIBRARIES), std::end(build::LAUNCHER_LIBRARIES)},
                        {std::begin(build::LINK_OPTIONS), std::end(build::LINK_OPTIONS)}};
    if (const char* cc = std::getenv("ZIRVEN_CC"); cc != nullptr && *cc != '\0')
        toolchain.c_compiler = cc;
    return toolchain;
}

std::string payload_assembly(std::string_view blob_path)
{
    // The path lands inside an assembler string: backslash and double quote
    // are the two characters that would end or bend it.
    std::string escaped;
    // A path such as a"b becomes a\"b, while other characters pass unchanged.
    for (char c : blob_path) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c;
    }
    constexpr std::string_view placeholder = "@ZIRVEN_BLOB_FILE@";
    std::string text(build::PAYLOAD_TEMPLATE);
    std::size_t at = text.find(placeholder);
    if (at == std::string::npos)
        throw Error("internal: the payload template has no place for the blob");
    // The search resumes after the inserted path. A path that itself contains the placeholder is
    // therefore not expanded again, which would otherwise never end.
    for (; at != std::string::npos; at = text.find(placeholder, at + escaped.size()))
        text.replace(at, placeholder.size(), escaped);
    return text;
}

std::string_view zirven_version()
{
    return build::VERSION;
}

} // namespace zirven
