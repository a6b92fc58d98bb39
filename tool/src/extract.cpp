#include "zirven/extract.hpp"

#include "zirven/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string single_quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// Writes entries below one directory, reaching every name one component at
// a time with O_NOFOLLOW: a symbolic link on the way, whoever made it, stops
// the entry instead of leading it elsewhere.
class Extractor final : public EntryVisitor {
public:
    explicit Extractor(const fs::path& directory) : directory_(directory)
    {
        std::error_code error;
        if (directory.has_parent_path())
            fs::create_directories(directory.parent_path(), error);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            throw_system_error("cannot create " + in_quotes(directory), errno);
        root_ = Fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_.get() < 0)
            throw_system_error("cannot open directory " + in_quotes(directory), errno);
    }

    void entry(const EntryInfo& info) override
    {
        name_ = info.name;
        executable_ = info.executable;
        std::string last;
        Fd parent = open_parent(info.name, last);
        if (info.symlink) {
            // As the launcher does: whatever is there goes, as a name only.
            if (::unlinkat(parent.get(), last.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
                fail("cannot replace", errno);
            if (::symlinkat(info.target.c_str(), parent.get(), last.c_str()) != 0)
                fail("cannot create symbolic link", errno);
            return;
        }
        file_ = Fd(::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file_.get() < 0) {
            if (errno == ELOOP)
                refuse("it is a symbolic link, and nothing is written through one");
            fail("cannot create", errno);
        }
    }

    void content(std::span<const std::byte> bytes) override
    {
        while (!bytes.empty()) {
            ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                fail("cannot write", errno);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
    }

    void end_of_file() override
    {
        // The launcher's rule: owner execute, and others execute when the
        // group may read.
        if (executable_) {
            struct stat status {};
            if (::fstat(file_.get(), &status) != 0)
                fail("cannot read the mode of", errno);
            mode_t mode = status.st_mode & 07777;
            mode |= S_IXUSR;
            if (mode & S_IRGRP)
                mode |= S_IXOTH;
            if (::fchmod(file_.get(), mode) != 0)
                fail("cannot change the mode of", errno);
        }
        if (::close(file_.release()) != 0)
            fail("cannot write", errno);
    }

private:
    [[noreturn]] void fail(const char* what, int error) const
    {
        throw_system_error(std::string(what) + " " + in_quotes(directory_ / name_), error);
    }

    [[noreturn]] void refuse(const std::string& why) const
    {
        throw Error("refusing entry " + single_quoted(name_) + ": " + why);
    }

    // The directory that holds name's last component, made as needed (mode
    // 0700, as the launcher makes them); last receives that component.
    Fd open_parent(const std::string& name, std::string& last)
    {
        if (name.empty() || name.front() == '/')
            refuse("the name is absolute");
        Fd current(::dup(root_.get()));
        if (current.get() < 0)
            throw_system_error("dup", errno);
        std::size_t start = 0;
        for (;;) {
            std::size_t end = name.find('/', start);
            std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (component.empty())
                refuse("the name has an empty component");
            if (component == "..")
                refuse("the name has a '..' component");
            if (end == std::string::npos) {
                last = std::move(component);
                return current;
            }
            const std::string on_the_way = name.substr(0, end);
            Fd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0 && errno == ENOENT) {
                if (::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
                    throw_system_error("cannot create " + in_quotes(directory_ / on_the_way), errno);
                next = Fd(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (next.get() < 0) {
                int error = errno;
                struct stat status {};
                if (::fstatat(current.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(status.st_mode))
                    refuse(single_quoted(on_the_way) + " is a symbolic link, and nothing is written through one");
                if (error == ENOTDIR)
                    refuse(single_quoted(on_the_way) + " is not a directory");
                throw_system_error("cannot open directory " + in_quotes(directory_ / on_the_way), error);
            }
            current = std::move(next);
            start = end + 1;
        }
    }

    fs::path directory_;
    Fd root_;
    Fd file_;
    std::string name_;
    bool executable_ = false;
};

} // namespace

BlobSummary extract_blob(std::span<const std::byte> blob, const fs::path& directory)
{
    // Damaged data is found before anything is written.
    walk_blob(blob, nullptr);
    Extractor extractor(directory);
    return walk_blob(blob, &extractor);
}

} // namespace zirven
