# Set-up and everyday commands. Each target installs the Debian packages that
# it needs and are missing, then drives CMake through its presets.

PRESET ?= dev
BUILD_DIR := build
PACKAGES := g++ gcc make cmake ninja-build binutils python3 zstd libzstd-dev libcli11-dev libgtest-dev musl-tools musl-dev libxxhash-dev patchelf
# What the tests of programs bundled with their libraries pack and where they
# run them: real programs of this machine, and a Debian 11 root made once;
# bindfs for a FUSE file system that passes a directory off as another user's;
# perl, ImageMagick and file, whose modules, coders and magic database a
# bundle must carry; a GTK 3 window photographed under Xvfb, with the icon
# theme, the SVG loader and a font that it draws with; strace to see that a
# bundle reads none of the machine's files; programs that find plugins,
# helpers and data by compiled-in paths that no recipe knows (graphviz,
# lua's cjson, gawk's extensions, ruby, tcl, git, cpp, sox with its format
# modules, units, groff, bison, python's numpy).
TEST_PACKAGES := jq python3.11 libc-bin debootstrap bindfs imagemagick file perl libgtk-3-0 xvfb adwaita-icon-theme \
	librsvg2-common fonts-dejavu-core strace graphviz lua5.4 lua-cjson gawk ruby tcl sox libsox-fmt-all units groff \
	bison git cpp python3-numpy
# The aarch64 template launcher, built by the cross compiler, and the
# emulator that the tests run it under. Left out, with one line, where they
# would remove a package of the machine (gcc-multilib conflicts with the
# cross compiler); the build then makes the x86-64 parts alone.
AARCH64_PACKAGES := g++-aarch64-linux-gnu musl-dev:arm64 libzstd-dev:arm64 qemu-user-static

.PHONY: all deps build demo test sanitize fuzz package release clean

all: build

deps:
	@./scripts/install-deps.sh $(PACKAGES)
	@./scripts/install-deps.sh --optional "the aarch64 parts" $(AARCH64_PACKAGES)

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

# The example packed and run: only the tool, its x86-64 template launcher
# and the example are built (the tests and the aarch64 tree wait for
# make build or make test), and only PACKAGES are installed.
demo:
	@./scripts/install-deps.sh $(PACKAGES)
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target zirven-hello
	@echo "--- running the packed example: $(BUILD_DIR)/bin/zirven-hello from zirven"
	@./$(BUILD_DIR)/bin/zirven-hello from zirven

test: release
	@./scripts/install-deps.sh $(TEST_PACKAGES)
	ctest --preset $(PRESET)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan (launchers that it packs are sanitized too), then valgrind's
# memcheck on a launch of a packed launcher of the normal build.
sanitize: build
	@./scripts/install-deps.sh valgrind
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	ctest --preset $(PRESET) -R Valgrind

# Every libFuzzer target for FUZZ_SECONDS seconds each, in build-fuzz; the
# executions and findings go to build-fuzz/fuzz-report.txt.
FUZZ_SECONDS ?= 60
fuzz: deps
	@./scripts/install-deps.sh clang-14 libclang-rt-14-dev
	cd fuzz && cmake --preset fuzz && cmake --build --preset fuzz
	./fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The tool as one file per machine: build/release/zirven-x86_64 and
# build/release/zirven-aarch64 (cmake/ZirvenRelease.cmake).
release: build
	cmake --build --preset $(PRESET) --target zirven_release

# A Debian package of the tool, in build/packages/.
package: build
	@./scripts/install-deps.sh dpkg-dev file
	cd $(BUILD_DIR) && cpack --config CPackConfig.cmake

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz

# Launch benchmarks of packed files against makeself and the zstd decoding
# floor, of bundles against the machine's own programs and of the one-file
# tool against the built one, with peak memory, sizes and packing times:
# docs/BENCHMARKS.md and docs/benchmarks.png (bench/run.py; raw results in
# build/bench/results/). The bundled node application uses the node on PATH;
# Debian's nodejs is installed only where there is none.
.PHONY: bench
bench: release
	@./scripts/install-deps.sh hyperfine makeself python3-matplotlib zstd time binutils gcc g++ strace jq python3.11 patchelf \
		sqlite3 lua5.4 gawk musl-tools
	@command -v node >/dev/null || ./scripts/install-deps.sh nodejs
	/usr/bin/python3 bench/run.py
