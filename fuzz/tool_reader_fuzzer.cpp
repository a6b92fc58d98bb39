// The zirven tool's readers of files that it is handed: finding the blob in
// a file (a blob itself or a packed executable's payload section), walking
// it as "list" and "verify" do, and extracting it as "extract" does, into a
// scratch directory. Every failure must be a zirven::Error; anything else
// (another exception, a crash, a sanitizer report) is a finding.
#include "zirven/error.hpp"
#include "zirven/extract.hpp"
#include "zirven/inspect.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Extraction writes what the blob decodes to; past this, an input only
// costs disk and time.
constexpr std::uint64_t EXTRACT_LIMIT = 1u << 20;

class Consumer final : public zirven::EntryVisitor {
public:
    void entry(const zirven::EntryInfo& info) override { names_ += info.name.size() + info.target.size(); }
    void content(std::span<const std::byte> bytes) override { bytes_ += bytes.size(); }
    void end_of_file() override {}

private:
    std::size_t names_ = 0;
    std::uint64_t bytes_ = 0;
};

const fs::path& scratch()
{
    // Never destroyed: the removal at exit still needs it.
    static const fs::path* dir = [] {
        const char* temp = getenv("TMPDIR");
        std::string pattern = std::string(temp != nullptr && temp[0] != '\0' ? temp : "/tmp") + "/zirven-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        auto* path = new fs::path(pattern);
        atexit([] {
            std::error_code ignored;
            fs::remove_all(scratch(), ignored);
        });
        return path;
    }();
    return *dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path input = scratch() / "input";
    const fs::path out = scratch() / "out";
    if (FILE* file = fopen(input.c_str(), "wb")) {
        if (size > 0 && fwrite(data, 1, size, file) != size)
            abort();
        fclose(file);
    } else {
        abort();
    }

    std::vector<std::byte> blob;
    try {
        blob = zirven::load_blob(input);
    } catch (const zirven::Error&) {
        return 0;
    }
    zirven::BlobSummary summary;
    try {
        Consumer consumer;
        summary = zirven::walk_blob(blob, &consumer);
    } catch (const zirven::Error&) {
        return 0;
    }
    if (summary.decoded_bytes <= EXTRACT_LIMIT) {
        try {
            zirven::extract_blob(blob, out);
        } catch (const zirven::Error&) {
        }
        std::error_code ignored;
        fs::remove_all(out, ignored);
    }
    return 0;
}
