# fmscope: `make run` builds and starts the program, `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all run test test-repeat test-sanitizers bench build deps test-deps clean fuzz measure screenshot \
	install uninstall deb package-deps check-package

all: build

deps:
	@scripts/install-deps build

test-deps:
	@scripts/install-deps test

package-deps:
	@scripts/install-deps package

$(BUILD)/CMakeCache.txt:
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: deps $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/fmscope

test: test-deps $(BUILD)/CMakeCache.txt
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
test-repeat: test-deps $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS)
	scripts/test-repeat $(if $(STRESS),--stress) $(if $(filter mild,$(STORM)),--mild-storm,$(if $(STORM),--storm)) \
		$(if $(filter off,$(WITNESS)),--no-witness) $(N) $(BUILD)

# Every test again, built with ThreadSanitizer and with AddressSanitizer +
# UndefinedBehaviorSanitizer; any report fails the run (the end-to-end tests
# run the sanitized program, so a report there ends it and fails the test).
SUPP = $(CURDIR)/tests/sanitizers
SANITIZER_ENV = TSAN_OPTIONS="suppressions=$(SUPP)/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	LSAN_OPTIONS="suppressions=$(SUPP)/lsan.supp print_suppressions=0" \
	ASAN_OPTIONS="detect_leaks=1 abort_on_error=0" \
	UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
test-sanitizers: test-deps
	@for s in thread address; do \
		[ -f $(BUILD)-$$s/CMakeCache.txt ] || cmake -S . -B $(BUILD)-$$s -DFMSCOPE_SANITIZE=$$s >/dev/null || exit 1; \
		cmake --build $(BUILD)-$$s -j $(JOBS) || exit 1; \
	done
	$(SANITIZER_ENV) scripts/test-services sh -c '\
		ctest --test-dir $(BUILD)-thread --output-on-failure -j $(JOBS); t=$$?; \
		ctest --test-dir $(BUILD)-address --output-on-failure -j $(JOBS); a=$$?; \
		[ $$t -eq 0 ] && [ $$a -eq 0 ]'

bench: build
	scripts/test-services ./$(BUILD)/bench/fmscope_bench

clean:
	rm -rf $(BUILD)

# Short libFuzzer run of the terminal key decoder (clang).
FUZZ_SECONDS ?= 20
fuzz: test-deps
	scripts/fuzz-keys $(FUZZ_SECONDS)

# Figures of the whole program (CPU, latency, memory, underruns).
measure: test-deps build
	FMSCOPE_BINARY=$(BUILD)/fmscope scripts/test-services sh -c 'scripts/measure && scripts/measure-reconnect && scripts/measure-pipewire'

# The README's picture of the window, taken under Xvfb.
screenshot: test-deps build
	FMSCOPE_BINARY=$(BUILD)/fmscope scripts/test-services scripts/screenshot docs/window.png

# The program and its manual page under PREFIX; DESTDIR stages them elsewhere.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what `make install` with the same PREFIX and DESTDIR put there: the
# list comes from a throwaway install, since the build tree's install manifest
# is rewritten by every install, make deb's included.
uninstall:
	@stage=$$(mktemp -d); trap 'rm -rf "$$stage"' EXIT; \
	DESTDIR="$$stage" cmake --install $(BUILD) --prefix "$(PREFIX)" >/dev/null || exit 1; \
	(cd "$$stage" && find . ! -type d | sed 's|^\.||') | while read -r f; do \
		rm -fv "$(DESTDIR)$$f"; \
	done

# build/fmscope_<version>_<arch>.deb, of the binary the tests ran.
deb: package-deps build
	@rm -f $(BUILD)/fmscope_*.deb
	@cd $(BUILD) && cpack -G DEB

# Installs the package with apt, runs it from PATH, finds its manual page, removes it.
check-package: deb
	scripts/check-package $(BUILD)/fmscope_*.deb
