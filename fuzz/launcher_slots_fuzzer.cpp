// The launcher's filling of interpreter slots, fed arbitrary executables:
// each input is the content of a bundle's one executable entry, extracted
// under the settings of a bundle with its own loader and gconv modules (as
// the tool encodes them), so that the launcher reads the input's ELF and
// program headers, its interpreter segment, and writes the slot.
#include "launcher_harness.hpp"

#include "zirven/archive/launcher_settings.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zstd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::array<std::byte, zirven::SETTINGS_SIZE> settings = [] {
        zirven::LauncherSettings bundle;
        bundle.main_name = "bin/program";
        bundle.flags = zirven::SETTINGS_FLAG_LOADER_SLOTS | zirven::SETTINGS_FLAG_GCONV;
        return zirven::encode_settings(bundle);
    }();
    static ZSTD_CCtx* compressor = ZSTD_createCCtx();
    static std::vector<unsigned char> stream;
    static std::vector<unsigned char> blob;

    // One executable entry holding the input, then the stream's end.
    const std::string name = "bin/program";
    stream.assign(name.begin(), name.end());
    stream.push_back(0);
    stream.push_back(zirven::ENTRY_EXECUTABLE);
    for (size_t i = 0; i < zirven::ENTRY_SIZE_FIELD; ++i)
        stream.push_back(static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i)));
    stream.insert(stream.end(), data, data + size);
    stream.push_back(0);

    blob.resize(3 + ZSTD_compressBound(stream.size()));
    memcpy(blob.data(), "QZY", 3);
    size_t frame = ZSTD_compressCCtx(compressor, blob.data() + 3, blob.size() - 3, stream.data(), stream.size(), 1);
    if (ZSTD_isError(frame))
        abort();
    blob.resize(3 + frame);
    zirven_fuzz::extract_blob(blob.data(), blob.size(), reinterpret_cast<const char*>(settings.data()));
    return 0;
}
