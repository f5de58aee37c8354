# Two commands do everything on a fresh Debian machine: `make run` and `make test`.
BUILD     ?= build
JOBS      ?= 2
BUILDTYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
PREFIX    ?= /usr/local

export MESA_SHADER_CACHE_DIR ?= $(CURDIR)/$(BUILD)/mesa-shader-cache

.PHONY: all deps configure build test run bench sanitize clean install package

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE) $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

run: build
	@scripts/run-app $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

# The bundle under $(PREFIX)/lib/tarsel, links in $(PREFIX)/bin, the desktop files in
# $(PREFIX)/share (DESTDIR is honoured).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package in $(BUILD)/: tarsel_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# Address + undefined behaviour sanitizers, in a build tree of their own. The Vulkan
# loader unloads the driver before leaks are reported, which hides whose they are:
# preloading lavapipe keeps it mapped so the suppressions can name it.
LAVAPIPE := $(firstword $(wildcard /usr/lib/*/libvulkan_lvp.so))
sanitize: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARSEL_SANITIZE=ON
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $(LAVAPIPE)" \
	  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j$(JOBS) --timeout 900

clean:
	rm -rf $(BUILD) $(BUILD)-asan
