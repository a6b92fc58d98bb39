#include "zirven/commands.hpp"

#include "zirven/blob.hpp"
#include "zirven/entry_stream.hpp"
#include "zirven/error.hpp"
#include "zirven/formatting.hpp"
#include "zirven/format.h"
#include "zirven/launcher_image.hpp"
#include "zirven/progress.hpp"
#include "zirven/pending_output.hpp"
#include "zirven/posix_io.hpp"
#include "zirven/zstd_frame.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// The entry stream's length as the files are now, for the progress total.
std::uint64_t expected_stream_bytes(const std::vector<AppEntry>& entries)
{
    std::uint64_t total = 1;  // the terminator
    for (const AppEntry& entry : entries) {
        total += entry.name.size() + 2;  // NUL and flags
        if (entry.kind == AppEntry::Kind::symlink) {
            total += entry.link_target.size() + 1;
        } else {
            struct stat status {};
            total += ENTRY_SIZE_FIELD;
            if (::lstat(entry.source.c_str(), &status) == 0)
                total += static_cast<std::uint64_t>(status.st_size);
        }
    }
    return total;
}

// The entries of app_dir for an output at output, which is left out of them.
std::vector<AppEntry> collect_for_output(const fs::path& app_dir, const std::string& main_path, const fs::path& output,
                                         const PendingOutput& out)
{
    check_app_dir(app_dir);
    std::string main_name = resolve_main(app_dir, main_path);
    std::vector<FileIdentity> excluded{out.temp_identity()};
    // An earlier output inside the application directory is about to be
    // replaced: packing it would nest launchers build after build.
    struct stat status {};
    if (::lstat(output.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        excluded.push_back({status.st_dev, status.st_ino});
    if (::lstat((app_dir / main_name).c_str(), &status) == 0 &&
        std::find(excluded.begin(), excluded.end(), FileIdentity{status.st_dev, status.st_ino}) != excluded.end())
        throw Error("--main " + in_quotes(main_path) + " is the output file itself");
    return collect_app_entries(app_dir, main_name, excluded);
}

} // namespace

PackResult write_app_blob(const std::vector<AppEntry>& entries, ByteSink& out, const PackOptions& options)
{
    Progress progress(expected_stream_bytes(entries), Progress::wanted(options.quiet));
    BlobWriter blob(out);
    ZstdFrameWriter frame(blob, options.compression);
    ProgressSink counted(frame, progress);
    EntryStreamWriter stream(counted);
    for (const AppEntry& entry : entries) {
        if (entry.kind == AppEntry::Kind::symlink)
            stream.add_symlink(entry.name, entry.link_target);
        else
            stream.add_file_from_disk(entry.name, entry.source);
    }
    stream.finish();
    frame.finish();
    blob.finish();
    progress.finish();
    return {entries.size(), counted.count(), blob.size() + BLOB_TRAILER_SIZE};
}

PackResult pack(const fs::path& app_dir, const std::string& main_path, const fs::path& output,
                const TemplateCandidates& templates, const PackOptions& options)
{
    check_app_dir(app_dir);
    resolve_main(app_dir, main_path);
    // Created first: an output that cannot be written fails before the
    // (slow) compression rather than after it.
    PendingOutput out(output);
    std::vector<AppEntry> entries = collect_for_output(app_dir, main_path, output, out);

    // The blob goes straight into its place in the launcher.
    LauncherWriter launcher(find_template_launcher(templates), out.temp_path());
    PackResult result = write_app_blob(entries, launcher, options);
    launcher.finish();
    out.commit();
    return result;
}

PackResult make_blob(const fs::path& app_dir, const std::string& main_path, const fs::path& output,
                     const PackOptions& options)
{
    check_app_dir(app_dir);
    resolve_main(app_dir, main_path);
    PendingOutput out(output);
    std::vector<AppEntry> entries = collect_for_output(app_dir, main_path, output, out);
    // FileSink makes its file afresh; the placeholder only reserved the name.
    ::unlink(out.temp_path().c_str());
    FileSink sink(out.temp_path());
    PackResult result = write_app_blob(entries, sink, options);
    sink.close();
    out.commit();
    // A blob is data, not a program.
    if (::chmod(output.c_str(), 0666 & ~current_umask()) != 0)
        throw_system_error("cannot set the mode of " + in_quotes(output), errno);
    return result;
}

void link(const fs::path& blob, const fs::path& output, const TemplateCandidates& templates)
{
    fs::path absolute = fs::absolute(blob);
    {
        Fd fd(::open(absolute.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            throw_system_error("cannot read blob " + in_quotes(blob), errno);
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            throw Error("blob " + in_quotes(blob) + " is not a regular file");
    }

    PendingOutput out(output);
    LauncherWriter launcher(find_template_launcher(templates), out.temp_path());
    launcher.write_file(absolute);
    launcher.finish();
    out.commit();
}

} // namespace zirven
