#include "zirven/commands.hpp"

#include "zirven/blob.hpp"
#include "zirven/entry_stream.hpp"
#include "zirven/error.hpp"
#include "zirven/process.hpp"
#include "zirven/temp_files.hpp"
#include "zirven/zstd_frame.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The assembler reads the blob's name from a string: a name with control
// characters in it is safer copied to one without.
bool needs_plain_copy(const std::string& path)
{
    return std::any_of(path.begin(), path.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

} // namespace

void write_app_blob(const std::vector<AppEntry>& entries, ByteSink& out)
{
    BlobWriter blob(out);
    ZstdFrameWriter frame(blob);
    EntryStreamWriter stream(frame);
    for (const AppEntry& entry : entries) {
        if (entry.kind == AppEntry::Kind::symlink)
            stream.add_symlink(entry.name, entry.link_target);
        else
            stream.add_file_from_disk(entry.name, entry.source);
    }
    stream.finish();
    frame.finish();
    blob.finish();
}

void link_launcher(const fs::path& blob, const fs::path& output, TempDir& scratch, const Toolchain& toolchain)
{
    fs::path assembly = scratch.file("payload.S");
    {
        FileSink sink(assembly);
        sink.write(payload_assembly(blob.string()));
        sink.close();
    }
    std::vector<std::string> argv{toolchain.c_compiler, "-o", output.string(), assembly.string()};
    argv.insert(argv.end(), toolchain.libraries.begin(), toolchain.libraries.end());
    argv.insert(argv.end(), toolchain.link_options.begin(), toolchain.link_options.end());

    fs::path log = scratch.file("link.log");
    int status = run_process(argv, log);
    if (status != 0)
        throw ProcessError("linking the launcher failed: " + in_quotes(toolchain.c_compiler) + " " +
                               describe_wait_status(status),
                           read_text(log));
}

void pack(const fs::path& app_dir, const std::string& main_path, const fs::path& output, const Toolchain& toolchain)
{
    check_app_dir(app_dir);
    std::string main_name = resolve_main(app_dir, main_path);

    // Created first: an output that cannot be written fails before the
    // (slow) compression rather than after it.
    PendingOutput out(output);
    std::vector<FileIdentity> excluded{out.temp_identity()};
    // An earlier output inside the application directory is about to be
    // replaced: packing it would nest launchers build after build.
    struct stat status {};
    if (::lstat(output.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        excluded.push_back({status.st_dev, status.st_ino});
    if (::lstat((app_dir / main_name).c_str(), &status) == 0 &&
        std::find(excluded.begin(), excluded.end(), FileIdentity{status.st_dev, status.st_ino}) != excluded.end())
        throw Error("--main '" + main_path + "' is the output file itself");

    std::vector<AppEntry> entries = collect_app_entries(app_dir, main_name, excluded);

    TempDir scratch;
    fs::path blob = scratch.file("payload.blob");
    {
        FileSink sink(blob);
        write_app_blob(entries, sink);
        sink.close();
    }
    link_launcher(blob, out.temp_path(), scratch, toolchain);
    out.commit();
}

void link(const fs::path& blob, const fs::path& output, const Toolchain& toolchain)
{
    fs::path absolute = fs::absolute(blob);
    int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw_system_error("cannot read blob " + in_quotes(blob), errno);
    struct stat status {};
    bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular)
        throw Error("blob " + in_quotes(blob) + " is not a regular file");

    PendingOutput out(output);
    TempDir scratch;
    if (needs_plain_copy(absolute.string())) {
        fs::path copy = scratch.file("payload.blob");
        std::error_code error;
        fs::copy_file(absolute, copy, error);
        if (error)
            throw Error("cannot copy blob " + in_quotes(blob) + ": " + error.message());
        absolute = copy;
    }
    link_launcher(absolute, out.temp_path(), scratch, toolchain);
    out.commit();
}

} // namespace zirven
