# fmscope: `make run` builds and starts the program, `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all run test test-repeat test-sanitizers bench build deps test-deps clean distclean fuzz measure measure-window \
	screenshot \
	install uninstall deb package-deps check-package test-debian13 check-package-debian13

all: build

# $(call configure,TREE[,OPTIONS]): configures the CMake tree TREE on first
# use, and again whenever CMAKE_FLAGS is given, so that the flags take
# effect. A flag stays in the tree's cache until given otherwise, or until
# make clean.
configure = $(if $(strip $(CMAKE_FLAGS))$(if $(wildcard $(1)/CMakeCache.txt),,new),\
	cmake -S . -B $(1) $(2) $(CMAKE_FLAGS) >/dev/null,:)

deps:
	@scripts/install-deps build

test-deps:
	@scripts/install-deps test

package-deps:
	@scripts/install-deps package

build: deps
	@$(call configure,$(BUILD))
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/fmscope

test: test-deps
	@$(call configure,$(BUILD))
	@cmake --build $(BUILD) -j $(JOBS)
	scripts/test-services ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The stability check: the suite N times in a row as `make test` runs it, and
# how many runs passed; STRESS=1 keeps one core busy meanwhile; STORM=1 stops
# the whole machine for 10-40 ms three times a second (STORM=mild: 1-3 ms);
# WITNESS=off runs without the witness of the machine's stops.
N ?= 10
STRESS ?=
STORM ?=
WITNESS ?=
test-repeat: test-deps
	@$(call configure,$(BUILD))
	@cmake --build $(BUILD) -j $(JOBS)
	scripts/test-repeat $(if $(STRESS),--stress) $(if $(filter mild,$(STORM)),--mild-storm,$(if $(STORM),--storm)) \
		$(if $(filter off,$(WITNESS)),--no-witness) $(N) $(BUILD)

# The tests again, built with ThreadSanitizer and with AddressSanitizer +
# UndefinedBehaviorSanitizer, one after the other, each with its own test
# services (side by side, the fake devices' real-time threads of one took the
# other's time); any report fails the run (the end-to-end tests run the
# sanitized program, so a report there ends it and fails the test). The recordings (label
# "recording") are left out: instrumented code runs several times slower,
# and their verdict is on real-time playback.
SUPP = $(CURDIR)/tests/sanitizers
SANITIZER_ENV = TSAN_OPTIONS="suppressions=$(SUPP)/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	LSAN_OPTIONS="suppressions=$(SUPP)/lsan.supp print_suppressions=0" \
	ASAN_OPTIONS="detect_leaks=1 abort_on_error=0" \
	UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
SANITIZED_CTEST = ctest -LE recording --output-on-failure -j $(JOBS) --test-dir
test-sanitizers: test-deps
	@$(call configure,$(BUILD)-thread,-DFMSCOPE_SANITIZE=thread -DFMSCOPE_BENCH=OFF)
	@$(call configure,$(BUILD)-address,-DFMSCOPE_SANITIZE=address -DFMSCOPE_BENCH=OFF)
	@cmake --build $(BUILD)-thread -j $(JOBS)
	@cmake --build $(BUILD)-address -j $(JOBS)
	@$(SANITIZER_ENV) sh -c '\
		scripts/test-services $(SANITIZED_CTEST) $(BUILD)-thread >$(BUILD)-thread/tests.log 2>&1; t=$$?; \
		scripts/test-services $(SANITIZED_CTEST) $(BUILD)-address >$(BUILD)-address/tests.log 2>&1; a=$$?; \
		echo "--- ThreadSanitizer"; cat $(BUILD)-thread/tests.log; \
		echo "--- AddressSanitizer and UBSan"; cat $(BUILD)-address/tests.log; \
		[ $$t -eq 0 ] && [ $$a -eq 0 ]'

bench: build
	scripts/test-services ./$(BUILD)/bench/fmscope_bench

# Debian 13 from this tree, on a Debian 12 machine (or any with debootstrap):
# a minimal Debian 13 root, made once with debootstrap in DEBIAN13_ROOT and
# kept there, runs the whole of `make test` (or `make check-package`) as a
# fresh Debian 13 machine would, building in $(BUILD)-debian13 (root needed:
# through sudo otherwise). Nothing stays mounted or running after it.
DEBIAN13_ROOT ?= roots/debian13
IN_DEBIAN13 = scripts/debian-root trixie $(DEBIAN13_ROOT)
test-debian13:
	$(IN_DEBIAN13) make test BUILD=$(BUILD)-debian13

check-package-debian13:
	$(IN_DEBIAN13) make check-package BUILD=$(BUILD)-debian13

# Every tree the targets here make: the build, the sanitizer builds, the
# fuzzer's (its corpus with it) and Debian 13's. The Debian 13 root stays:
# `make distclean` removes it too.
clean:
	rm -rf $(BUILD) $(BUILD)-thread $(BUILD)-address $(BUILD)-fuzz $(BUILD)-debian13

distclean: clean
	$(if $(filter 0,$(shell id -u)),,sudo) rm -rf --one-file-system $(DEBIAN13_ROOT) $(DEBIAN13_ROOT).partial

# Short libFuzzer run of the terminal key decoder (clang), built in $(BUILD)-fuzz.
FUZZ_SECONDS ?= 20
fuzz: test-deps
	scripts/fuzz-keys $(FUZZ_SECONDS) $(BUILD)-fuzz

# Figures of the whole program (CPU, latency, memory, underruns).
measure: test-deps build
	FMSCOPE_BINARY=$(BUILD)/fmscope scripts/test-services sh -c 'scripts/measure && scripts/measure-reconnect && scripts/measure-pipewire && scripts/measure-slack'

# The window's cost on classic SDL 1.2 (this machine's build) beside
# sdl12-compat (the Debian 13 root's build), under one X server.
measure-window: test-deps build
	$(IN_DEBIAN13) make build BUILD=$(BUILD)-debian13
	scripts/test-services scripts/measure-window

# The README's picture of the window, taken under Xvfb.
screenshot: test-deps build
	FMSCOPE_BINARY=$(BUILD)/fmscope scripts/test-services scripts/screenshot docs/window.png

# The program `make build` made and its manual page under PREFIX; DESTDIR
# stages them elsewhere. Only copies: `sudo make install` builds nothing and
# writes nothing in a user's build tree (cmake --install would write its
# manifest there). The two files are the ones CMake's install rules give the
# package (tests/install checks that they agree).
PREFIX ?= /usr/local
BIN_FILE = $(DESTDIR)$(PREFIX)/bin/fmscope
MAN_FILE = $(DESTDIR)$(PREFIX)/share/man/man1/fmscope.1
install:
	@[ -x $(BUILD)/fmscope ] || { echo "make install: nothing built in $(BUILD)/; run make build first" >&2; exit 1; }
	install -D -m 0755 $(BUILD)/fmscope "$(BIN_FILE)"
	install -D -m 0644 docs/fmscope.1 "$(MAN_FILE)"

# Removes what `make install` with the same PREFIX and DESTDIR put there; no
# build tree needed.
uninstall:
	rm -f "$(BIN_FILE)" "$(MAN_FILE)"

# build/fmscope_<version>_<arch>.deb, of the binary the tests ran.
deb: package-deps build
	@rm -f $(BUILD)/fmscope_*.deb
	@cd $(BUILD) && cpack -G DEB

# Installs the package with apt, runs it from PATH, finds its manual page, removes it.
check-package: deb
	scripts/check-package $(BUILD)/fmscope_*.deb
