/*
 * Builds launchers by two routes: pack compresses a directory straight into the launcher, while
 * link copies in a blob file that already exists. Both write through a LauncherWriter to the
 * temporary path of a PendingOutput, finish the launcher and only then commit.
 */
#include "zirven/commands.hpp"

#include "zirven/blob.hpp"
#include "zirven/entry_stream.hpp"
#include "zirven/error.hpp"
#include "zirven/launcher_image.hpp"
#include "zirven/temp_files.hpp"
#include "zirven/zstd_frame.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

void write_app_blob(const std::vector<AppEntry>& entries, ByteSink& out)
{
    // Each writer feeds the one declared before it: entries pass through stream, frame and blob,
    // and end in out.
    BlobWriter blob(out);
    ZstdFrameWriter frame(blob);
    EntryStreamWriter stream(frame);
    for (const AppEntry& entry : entries) {
        if (entry.kind == AppEntry::Kind::symlink)
            stream.add_symlink(entry.name, entry.link_target);
        else
            stream.add_file_from_disk(entry.name, entry.source);
    }
    // Finishing follows the flow of the data, so whatever one layer still has to write can enter
    // the next while that is open.
    stream.finish();
    frame.finish();
    blob.finish();
}

void pack(const fs::path& app_dir, const std::string& main_path, const fs::path& output, const Toolchain& toolchain)
{
    check_app_dir(app_dir);
    std::string main_name = resolve_main(app_dir, main_path);

    // Created first: an output that cannot be written fails before the
    // (slow) compression rather than after it.
    PendingOutput out(output);
    // Exclusion goes by device and inode, not by name, so it holds however the path to the file is
    // spelled.
    std::vector<FileIdentity> excluded{out.temp_identity()};
    // An earlier output inside the application directory is about to be
    // replaced: packing it would nest launchers build after build.
    struct stat status {};
    // lstat does not follow a symlink at output, so neither the link nor its target is excluded
    // here. A missing output adds nothing.
    if (::lstat(output.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        excluded.push_back({status.st_dev, status.st_ino});
    // With an existing app/run, packing app with --main run and output app/run finds the same
    // device and inode twice and is refused.
    if (::lstat((app_dir / main_name).c_str(), &status) == 0 &&
        std::find(excluded.begin(), excluded.end(), FileIdentity{status.st_dev, status.st_ino}) != excluded.end())
        throw Error("--main '" + main_path + "' is the output file itself");

    std::vector<AppEntry> entries = collect_app_entries(app_dir, main_name, excluded);

    // The blob goes straight into its place in the launcher.
    LauncherWriter launcher(toolchain.launcher_template(), out.temp_path());
    write_app_blob(entries, launcher);
    launcher.finish();
    out.commit();
}

void link(const fs::path& blob, const fs::path& output, const Toolchain& toolchain)
{
    fs::path absolute = fs::absolute(blob);
    // The blob is checked before PendingOutput is created, so a bad blob fails before the output
    // is touched.
    int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw_system_error("cannot read blob " + in_quotes(blob), errno);
    struct stat status {};
    // Opening a directory read-only succeeds, so the type needs its own check. A failed fstat
    // counts as not regular.
    bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular)
        throw Error("blob " + in_quotes(blob) + " is not a regular file");

    PendingOutput out(output);
    LauncherWriter launcher(toolchain.launcher_template(), out.temp_path());
    launcher.write_file(absolute);
    launcher.finish();
    out.commit();
}

} // namespace zirven
