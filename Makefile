# Top-level commands: `make boot` boots the default board, `make test` is the CI gate.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
PACKAGES   := clang lld cmake ninja-build liblzma-dev libssl-dev libgtest-dev libgmock-dev \
              xz-utils libclang-rt-14-dev libbenchmark-dev clang-format-14 zlib1g-dev \
              llvm openssl tshark libcli11-dev dmidecode acpica-tools libpcap-dev
CLANG_FORMAT ?= clang-format-14
# The C++ sources and headers of the tree (tracked, or new and not ignored).
FORMAT_FILES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h')

.PHONY: all deps build build-asan boot bench fuzz format format-check test test-plain test-asan clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  echo "wireshark-common wireshark-common/install-setuid boolean false" | \
	    $$SUDO debconf-set-selections; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDXE_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The default board (build/boards/default.board: the recovery folder and
# its boot request), with the board file BOARD names over it, and the boot
# volume that fvbuild makes from fv/Boot.manifest. The run's outcome is
# printed by dxe-emu. The target succeeds on the outcomes that mean the
# board booted as designed, which dxe-emu's own table decides (`dxe-emu
# outcomes STATUS`); any other fails it.
#   make boot BOARD=boards/panic-demo
boot: build
	@$(BUILD)/emu/dxe-emu boot --board $(BUILD)/boards/default.board $(if $(BOARD),--board $(BOARD)) \
	  --fv $(BUILD)/fv/Boot.fv; \
	status=$$?; $(BUILD)/emu/dxe-emu outcomes $$status >/dev/null || exit $$status

# Speed of the core's hot services (Google Benchmark), on the plain build:
# each figure the median of three runs, then the table of ratios against
# the peers measured in the same run; whole processes (the boot of the
# default board, its memory) add their rows to it.
bench: build
	@$(BUILD)/core/core_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	@sh core/bench/processes.sh $(BUILD)

# Every fuzz target of the build, with ASan+UBSan, from its corpus:
# FUZZ_TIME seconds (60) or FUZZ_RUNS executions each, FUZZ_JOBS (2) at a
# time, FUZZ_TARGETS=REGEX for some (tools/fuzz/campaign.sh). Findings go
# to $(ASAN_BUILD)/fuzz/findings/.
fuzz: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_targets
	tools/fuzz/campaign.sh $(ASAN_BUILD)

# Formats the tree as .clang-format says.
format: deps
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Part of `make test`: names every file that `make format` would change.
format-check: deps
	@unformatted=""; for f in $(FORMAT_FILES); do \
	  $(CLANG_FORMAT) --dry-run --Werror "$$f" >/dev/null 2>&1 || unformatted="$$unformatted $$f"; \
	done; \
	if [ -n "$$unformatted" ]; then \
	  echo "format check: these files are not formatted as .clang-format says:"; \
	  for f in $$unformatted; do echo "  $$f"; done; \
	  echo "Run 'make format' to format them, then commit the result."; \
	  exit 1; \
	fi

test-plain: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

test-asan: build-asan
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600

test: format-check test-plain test-asan

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
