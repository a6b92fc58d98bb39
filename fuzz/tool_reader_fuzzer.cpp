// The zirven tool's readers of files that it is handed: finding the blob in
// a file (a blob itself or a packed executable's payload section), walking
// it as "list" and "verify" do, and extracting it as "extract" does. Every
// failure must be a zirven::Error; anything else (another exception, a
// crash, a sanitizer report) is a finding.
//
// And what verify's OK promises: a blob that walks without error is
// extracted into box/out and nothing else. The scratch directory holds the
// input, box and a sentinel file beside box; a blob that verify passed must
// leave box holding only out, the scratch directory only those three, and
// the sentinel (which a link such as "../../sentinel" reaches) as it was.
// Nor may extract, which refuses what verify refuses and guards against
// links on its own besides, find a link in the way of such a blob: that
// would be a link that verify let through.
#include "zirven/system/error.hpp"
#include "zirven/commands/extract_command.hpp"
#include "zirven/archive/blob.hpp"
#include "zirven/elf/packed_file.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Extraction writes what the blob decodes to; past this, an input only
// costs disk and time.
constexpr std::uint64_t EXTRACT_LIMIT = 1u << 20;

const char SENTINEL_CONTENT[] = "sentinel: nothing extracted may write here\n";

class Consumer final : public zirven::EntryVisitor {
public:
    void entry(const zirven::EntryInfo& info) override { names_ += info.name.size() + info.target.size(); }
    void content(std::span<const std::byte> bytes) override { bytes_ += bytes.size(); }
    void end_of_file() override {}

private:
    std::size_t names_ = 0;
    std::uint64_t bytes_ = 0;
};

[[noreturn]] void finding(const char* what)
{
    fprintf(stderr, "tool_reader_fuzzer: a blob that verify passed %s\n", what);
    abort();
}

void write_whole(const fs::path& path, const void* data, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && fwrite(data, 1, size, file) != size) || fclose(file) != 0) {
        perror(path.c_str());
        abort();
    }
}

std::set<std::string> names_in(const fs::path& directory)
{
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
        names.insert(entry.path().filename().string());
    return names;
}

struct Sentinel {
    std::string content;
    struct timespec modified {};
    ino_t inode = 0;
};

Sentinel sentinel_as_it_is(const fs::path& path)
{
    Sentinel now;
    std::ifstream in(path, std::ios::binary);
    now.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        now.modified = status.st_mtim;
        now.inode = status.st_ino;
    }
    return now;
}

bool same(const Sentinel& a, const Sentinel& b)
{
    return a.content == b.content && a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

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
        if (mkdir((*path / "box").c_str(), 0700) != 0) {
            perror("mkdir");
            abort();
        }
        write_whole(*path / "sentinel", SENTINEL_CONTENT, strlen(SENTINEL_CONTENT));
        return path;
    }();
    return *dir;
}

// Extracts blob, which verify passed, and checks that nothing landed outside
// box/out or was written through a link.
void extract_confined(std::span<const std::byte> blob)
{
    const fs::path box = scratch() / "box";
    const fs::path out = box / "out";
    const Sentinel before = sentinel_as_it_is(scratch() / "sentinel");
    try {
        zirven::extract_blob(blob, out);
    } catch (const zirven::Error& error) {
        // Other refusals are the launcher's failures too: a file where a
        // directory must be, a link where a directory stands.
        if (strstr(error.what(), "nothing is written through one") != nullptr) {
            fprintf(stderr, "%s\n", error.what());
            finding("met a symbolic link in extract");
        }
    }
    const std::set<std::string> in_box = names_in(box);
    if (!in_box.empty() && in_box != std::set<std::string>{"out"})
        finding("made something beside box/out");
    if (names_in(scratch()) != std::set<std::string>{"box", "input", "sentinel"})
        finding("made something beside box");
    if (!same(sentinel_as_it_is(scratch() / "sentinel"), before))
        finding("changed the sentinel beside box");
    std::error_code ignored;
    fs::remove_all(out, ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path input = scratch() / "input";
    write_whole(input, data, size);

    zirven::LoadedFile loaded;
    try {
        loaded = zirven::load_file(input);
    } catch (const zirven::Error&) {
        return 0;
    }
    zirven::BlobSummary summary;
    try {
        Consumer consumer;
        summary = zirven::walk_blob(loaded.blob, &consumer);
    } catch (const zirven::Error&) {
        return 0;
    }
    if (summary.decoded_bytes <= EXTRACT_LIMIT)
        extract_confined(loaded.blob);
    return 0;
}
