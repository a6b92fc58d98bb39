// The tool's system layer: the one EINTR retry, the descriptor owner, the
// loops around read(2) and write(2), and the openers that refuse what is no
// regular file.
#include "zirven/system/error.hpp"
#include "zirven/system/posix_io.hpp"

#include "support/cases.hpp"
#include "support/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

std::span<const std::byte> bytes_of(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The retry: a call is repeated for as long as it fails with EINTR, and only
// then; its last result and errno come back.
struct RetryCase {
    const char* label;
    std::vector<int> results;   // what the call returns, one per attempt
    std::vector<int> errors;    // the errno set with each
    int calls;                  // how many attempts are made
    int result;
    int error;                  // errno afterwards, for a failure
};

class Retry : public testing::TestWithParam<RetryCase> {};

TEST_P(Retry, RepeatsOnlyWhatEintrInterrupted)
{
    const RetryCase& c = GetParam();
    int calls = 0;
    errno = 0;
    const int result = zirven::retry_on_eintr([&] {
        const int at = calls++;
        errno = c.errors[static_cast<std::size_t>(at)];
        return c.results[static_cast<std::size_t>(at)];
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result, c.result);
    if (result < 0) {
        EXPECT_EQ(errno, c.error);
    }
}

const RetryCase RETRY_CASES[] = {
    {"success_at_once", {5}, {0}, 1, 5, 0},
    {"zero_is_a_result", {0}, {EINTR}, 1, 0, 0},
    {"interrupted_then_done", {-1, -1, 3}, {EINTR, EINTR, 0}, 3, 3, 0},
    {"other_failure_is_final", {-1, 7}, {EIO, 0}, 1, -1, EIO},
    {"interrupted_then_failed", {-1, -1}, {EINTR, ENOSPC}, 2, -1, ENOSPC},
};
INSTANTIATE_TEST_SUITE_P(Cases, Retry, testing::ValuesIn(RETRY_CASES), CaseLabel());

class Files : public testing::Test {
protected:
    zirven_test::ScratchDir scratch_;
};

// Whole writes, at the file offset and at a given offset; short writes to a
// pipe are gone on with until everything is written.
TEST_F(Files, WritesAreWhole)
{
    const fs::path path = scratch_ / "f";
    zirven::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(zirven::write_all(fd.get(), bytes_of("0123456789")), 0);
    EXPECT_EQ(zirven::write_all_at(fd.get(), bytes_of("abc"), 2), 0);
    EXPECT_EQ(zirven::write_all(fd.get(), bytes_of("XY")), 0) << "write_all_at leaves the file offset alone";
    EXPECT_EQ(zirven::write_all_at(fd.get(), bytes_of("end"), 20), 0);
    EXPECT_EQ(zirven_test::read_file(path), std::string("01abc56789XY") + std::string(8, '\0') + "end");

    std::vector<std::byte> buffer(4);
    EXPECT_EQ(zirven::read_some_at(fd.get(), buffer, 2), 4);
    EXPECT_EQ(std::memcmp(buffer.data(), "abc5", 4), 0);
    EXPECT_EQ(zirven::read_some_at(fd.get(), buffer, 21), 2) << "fewer near the end";
    EXPECT_EQ(zirven::read_some_at(fd.get(), buffer, 100), 0) << "nothing past it";
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.close(), 0) << "closing nothing is no failure";

    // Through a pipe whose buffer is smaller than what is written: the
    // writer goes on after each short write until the reader has it all.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    zirven::Fd reader(pipe_fds[0]);
    zirven::Fd writer(pipe_fds[1]);
    const std::string big(1 << 20, 'p');
    std::string received;
    std::thread drain([&] {
        std::vector<std::byte> chunk(4096);
        for (ssize_t got; (got = zirven::read_some(reader.get(), chunk)) > 0;)
            received.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(got));
    });
    const int error = zirven::write_all(writer.get(), bytes_of(big));
    writer.reset();
    drain.join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(received.size(), big.size());
}

// A failed write reports its errno and leaves the caller to name the file.
TEST_F(Files, AFailedWriteReportsItsError)
{
    zirven::Fd read_only(::open((scratch_ / ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(zirven::write_all(read_only.get(), bytes_of("x")), EBADF);
    EXPECT_EQ(zirven::write_all_at(-1, bytes_of("x"), 0), EBADF);
    EXPECT_EQ(zirven::write_all(read_only.get(), {}), 0) << "nothing to write is no failure";
}

// Ownership moves with the descriptor; the moved-from owner closes nothing.
TEST_F(Files, TheOwnerClosesOnceWhereverItMoved)
{
    int raw = ::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        zirven::Fd first(raw);
        zirven::Fd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        zirven::Fd third;
        third = std::move(second);
        EXPECT_EQ(fcntl(raw, F_GETFD), FD_CLOEXEC) << "still open while owned";
    }
    EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "closed when its owner went";
    EXPECT_EQ(errno, EBADF);
    zirven::Fd released(::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    raw = released.release();
    EXPECT_FALSE(released.valid());
    EXPECT_EQ(::close(raw), 0) << "a released descriptor is the caller's";
}

// What the openers of regular files make of each kind of file.
enum class Kind { regular, empty, directory, fifo, socket, missing, link_to_regular };

struct OpenCase {
    const char* label;
    Kind kind;
    bool opens_regular;        // open_regular_file and MappedFile::open
    std::string refusal;       // their message otherwise ("<shown> ..." or "cannot read ...")
    bool reads_any;            // read_whole_file with FileKinds::any
};

class Openers : public Files, public testing::WithParamInterface<OpenCase> {
protected:
    fs::path make(Kind kind)
    {
        const fs::path path = scratch_ / "file";
        switch (kind) {
        case Kind::regular:
            zirven_test::write_file(path, "content");
            break;
        case Kind::empty:
            zirven_test::write_file(path, "");
            break;
        case Kind::directory:
            fs::create_directory(path);
            break;
        case Kind::fifo:
            mkfifo(path.c_str(), 0600);
            break;
        case Kind::socket: {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::close(fd);
            break;
        }
        case Kind::missing:
            break;
        case Kind::link_to_regular:
            zirven_test::write_file(scratch_ / "target", "content");
            fs::create_symlink("target", path);
            break;
        }
        return path;
    }
};

TEST_P(Openers, OnlyRegularFilesAreOpenedAsSuch)
{
    OpenCase c = GetParam();
    const fs::path path = make(c.kind);
    const std::string shown = "'" + path.string() + "'";
    if (const std::size_t at = c.refusal.find('@'); at != std::string::npos)
        c.refusal.replace(at, 1, path.string());
    struct stat status {};
    try {
        zirven::Fd fd = zirven::open_regular_file(path, shown, status);
        EXPECT_TRUE(c.opens_regular);
        EXPECT_TRUE(fd.valid());
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
    } catch (const zirven::Error& error) {
        EXPECT_FALSE(c.opens_regular) << error.what();
        EXPECT_EQ(error.what(), c.refusal);
    }
    try {
        const zirven::MappedFile mapped = zirven::MappedFile::open(path);
        EXPECT_TRUE(c.opens_regular);
        const std::string expected = c.kind == Kind::empty ? "" : "content";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.bytes().size()), expected);
    } catch (const zirven::Error& error) {
        EXPECT_FALSE(c.opens_regular) << error.what();
        EXPECT_EQ(error.what(), c.refusal);
    }
    try {
        const std::vector<std::byte> bytes = zirven::read_whole_file(path, "", zirven::FileKinds::regular_only);
        EXPECT_TRUE(c.opens_regular);
        EXPECT_EQ(bytes.size(), c.kind == Kind::empty ? 0u : 7u);
    } catch (const zirven::Error& error) {
        EXPECT_FALSE(c.opens_regular) << error.what();
        EXPECT_EQ(error.what(), c.refusal);
    }
    if (c.kind == Kind::fifo)
        return; // read whole with any kind, it would wait for a writer
    bool read_any = true;
    try {
        (void)zirven::read_whole_file(path, "input", zirven::FileKinds::any);
    } catch (const zirven::Error& error) {
        read_any = false;
        EXPECT_THAT(error.what(), HasSubstr("cannot read input '" + path.string() + "'"));
    }
    EXPECT_EQ(read_any, c.reads_any);
}

const OpenCase OPEN_CASES[] = {
    {"regular_file", Kind::regular, true, "", true},
    {"empty_file", Kind::empty, true, "", true},
    {"link_to_a_regular_file", Kind::link_to_regular, true, "", true},
    {"directory", Kind::directory, false, "'@' is not a regular file", false},
    {"fifo_refused_without_waiting_for_a_writer", Kind::fifo, false, "'@' is not a regular file", false},
    {"socket", Kind::socket, false, "cannot read '@': No such device or address", false},
    {"missing", Kind::missing, false, "cannot read '@': No such file or directory", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Openers, testing::ValuesIn(OPEN_CASES), CaseLabel());

// The umask is read without being changed.
TEST(PosixIo, TheUmaskIsReadAsItIs)
{
    const mode_t previous = umask(027);
    EXPECT_EQ(zirven::current_umask(), 027u);
    EXPECT_EQ(zirven::current_umask(), 027u);
    umask(previous);
}

// An output file reports its failures naming the file, and a close that
// comes twice is harmless.
TEST_F(Files, AnOutputFileNamesItselfInItsFailures)
{
    const fs::path path = scratch_ / "out";
    zirven::OutputFile out(path, zirven::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
    out.write(bytes_of("hello"));
    out.write_at(bytes_of("J"), 0);
    out.close();
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(zirven_test::read_file(path), "Jello");

    zirven::OutputFile broken(path, zirven::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    try {
        broken.write(bytes_of("x"));
        ADD_FAILURE() << "a write to a read-only descriptor passed";
    } catch (const zirven::Error& error) {
        EXPECT_THAT(error.what(), HasSubstr("cannot write '" + path.string() + "'"));
    }
}

} // namespace
