// Seeds for the fuzz targets, made with the tool's own blob writer from
// small application directories: each blob as it is (the blob target), its
// decoded entry stream (the stream target), and for the tool's readers the
// blob and an executable that carries it: a copy of BASE_ELF to which
// OBJCOPY adds the payload section ([u64 length], then the blob); for the
// launcher's slot filling, BASE_ELF with its interpreter segment made into
// slots of a bundle (a relative name, padded with NULs).
//
// usage: make_seeds BLOB_DIR STREAM_DIR FILE_DIR SLOT_DIR OBJCOPY BASE_ELF
#include "zirven/archive/blob.hpp"
#include "zirven/archive/byte_sink.hpp"
#include "zirven/pack/pack.hpp"
#include "zirven/system/error.hpp"
#include "zirven/archive/zstd_frame.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>
#include <zstd.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content, bool executable = false)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable)
        fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
}

std::string decoded_stream(const std::string& blob)
{
    // "QZY", the frame, the 8-byte trailer.
    const char* frame = blob.data() + 3;
    size_t frame_size = blob.size() - 3 - 8;
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    std::string stream;
    std::vector<char> buffer(1 << 16);
    ZSTD_inBuffer in{frame, frame_size, 0};
    for (;;) {
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        size_t result = ZSTD_decompressStream(decoder, &out, &in);
        if (ZSTD_isError(result)) {
            std::cerr << "make_seeds: " << ZSTD_getErrorName(result) << '\n';
            exit(1);
        }
        stream.append(buffer.data(), out.pos);
        if (result == 0 && out.pos < out.size)
            break;
    }
    ZSTD_freeDCtx(decoder);
    return stream;
}

std::string section_of(const std::string& blob)
{
    std::string section(8, '\0');
    for (int k = 0; k < 8; ++k)
        section[k] = static_cast<char>(static_cast<uint64_t>(blob.size()) >> (8 * k));
    return section + blob;
}

// An entry of a stream written by hand: names that the tool's writer never
// makes, for the reader's checks.
std::string file_entry(const std::string& name, const std::string& content)
{
    std::string size(8, '\0');
    for (int k = 0; k < 8; ++k)
        size[k] = static_cast<char>(static_cast<uint64_t>(content.size()) >> (8 * k));
    return name + std::string(1, '\0') + std::string(1, '\0') + size + content;
}

std::string link_entry(const std::string& name, const std::string& target)
{
    return name + std::string(1, '\0') + std::string(1, '\2') + target + std::string(1, '\0');
}

void write_crafted_blob(const fs::path& path, const std::string& stream)
{
    zirven::FileSink file(path);
    zirven::BlobWriter blob(file);
    zirven::ZstdFrameWriter frame(blob);
    frame.write(stream);
    frame.finish();
    blob.finish();
    file.close();
}

// Blobs at the edge of what verify passes: names with "." components that
// reach through a link (refused), and some that do not (passed). The
// fuzzer's sentinel lies at ../../sentinel from the extraction directory.
void write_crafted_seeds(const fs::path& files)
{
    const std::string main = file_entry("main", "run");
    const std::string end(1, '\0');
    const std::pair<const char*, std::string> crafted[] = {
        {"dot-below-link", main + link_entry("d", "../..") + file_entry("./d/sentinel", "x") + end},
        {"dot-onto-link", main + link_entry("s", "../../sentinel") + file_entry("./s", "x") + end},
        {"dot-inside-below-link",
         main + file_entry("a/keep", "k") + link_entry("a/l", "../../..") + file_entry("a/./l/sentinel", "x") + end},
        {"dot-link-name", main + link_entry("./d", "../..") + file_entry("d/sentinel", "x") + end},
        {"dot-harmless", main + file_entry("./a/./b", "b") + link_entry("a/./l", "b") + link_entry("./a/l", "../b") + end},
    };
    for (const auto& [name, stream] : crafted)
        write_crafted_blob(files / (std::string(name) + ".blob"), stream);
}

// BASE_ELF as it is (an absolute interpreter, which stays), and with its
// interpreter segment holding a relative name: padded with NULs (a slot),
// filling the segment without a NUL (no slot), and a name so long that no
// directory fits before it.
void write_slot_seeds(const fs::path& slots, const std::string& base)
{
    write_file(slots / "absolute", base);
    Elf64_Ehdr header;
    if (base.size() < sizeof header)
        return;
    std::memcpy(&header, base.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        const std::size_t at = header.e_phoff + i * sizeof segment;
        if (at + sizeof segment > base.size())
            return;
        std::memcpy(&segment, base.data() + at, sizeof segment);
        if (segment.p_type != PT_INTERP || segment.p_offset + segment.p_filesz > base.size() || segment.p_filesz < 4)
            continue;
        const std::size_t size = segment.p_filesz;
        const std::pair<const char*, std::string> texts[] = {
            {"slot", std::string("lib/ld.so") + std::string(size - std::min<std::size_t>(size, 9), '\0')},
            {"unterminated", std::string(size, 'l')},
            {"no-room", std::string(size - 1, 'n') + std::string(1, '\0')},
        };
        for (const auto& [name, text] : texts) {
            std::string image = base;
            image.replace(segment.p_offset, size, text.substr(0, size));
            write_file(slots / name, image);
        }
        return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::cerr << "usage: make_seeds BLOB_DIR STREAM_DIR FILE_DIR SLOT_DIR OBJCOPY BASE_ELF\n";
        return 2;
    }
    const fs::path blobs = argv[1], streams = argv[2], files = argv[3], slots = argv[4];
    const std::string objcopy = argv[5], base_elf = argv[6];
    for (const fs::path& dir : {blobs, streams, files, slots})
        fs::create_directories(dir);
    write_slot_seeds(slots, read_file(base_elf));
    char pattern[] = "/tmp/zirven-seeds-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;

    struct App {
        std::string name;
        std::string main;
        void (*fill)(const fs::path&);
    };
    const App apps[] = {
        {"one-file", "run", [](const fs::path& app) { write_file(app / "run", "#!/bin/sh\necho hello\n", true); }},
        {"layout", "bin/app",
         [](const fs::path& app) {
             write_file(app / "bin/app", std::string("\x7f" "ELF not really a program\n"), true);
             write_file(app / "lib/libgreet.so", std::string(700, 'g'));
             write_file(app / "share/doc/readme.txt", "read me\n");
             write_file(app / "empty", "");
             write_file(app / "bin/tool.sh", "#!/bin/sh\n", true);
             fs::create_symlink("libgreet.so", app / "lib/libgreet.so.1");
             fs::create_symlink("../lib", app / "bin/lib");
         }},
        {"large-file", "main",
         [](const fs::path& app) {
             // Past the 32 KiB copy chunk and the 128 KiB output window.
             std::string content(140000, '\0');
             for (size_t i = 0; i < content.size(); ++i)
                 content[i] = static_cast<char>((i * 131) ^ (i >> 9));
             // A main that the kernel could start: pack refuses any other.
             content.replace(0, 2, "#!");
             write_file(app / "main", content, true);
             write_file(app / "data/x", "x");
         }},
    };
    try {
        for (const App& app : apps) {
            fs::path dir = work / app.name;
            fs::create_directories(dir);
            app.fill(dir);
            zirven::PackOptions options;
            options.quiet = true;
            fs::path blob_file = blobs / (app.name + ".blob");
            zirven::make_blob(dir, app.main, blob_file, options);
            std::string blob = read_file(blob_file);
            write_file(streams / (app.name + ".stream"), decoded_stream(blob));
            write_file(files / (app.name + ".blob"), blob);
            fs::path section = work / (app.name + ".section");
            write_file(section, section_of(blob));
            fs::path elf = files / (app.name + ".elf");
            std::string command = "'" + objcopy + "' --add-section .zirven.payload='" + section.string() +
                                  "' --set-section-flags .zirven.payload=contents,readonly '" + base_elf + "' '" +
                                  elf.string() + "'";
            if (std::system(command.c_str()) != 0) {
                std::cerr << "make_seeds: failed: " << command << '\n';
                fs::remove_all(work);
                return 1;
            }
        }
        write_crafted_seeds(files);
    } catch (const zirven::Error& error) {
        std::cerr << "make_seeds: " << error.what() << '\n';
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
