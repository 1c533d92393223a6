# Top-level commands: `make boot` boots the default board, `make test` is the CI gate.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
PACKAGES   := clang lld cmake ninja-build liblzma-dev libssl-dev libgtest-dev libgmock-dev \
              xz-utils libclang-rt-14-dev libbenchmark-dev

.PHONY: all deps build build-asan boot bench test test-plain test-asan clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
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

# The run's outcome is printed by dxe-emu; a boot that ends by the BDS
# report, a reset, a power-off or a halt is a finished boot, while a host
# fault, an expired watchdog or a bad configuration fails the target.
boot: build
	@$(BUILD)/emu/dxe-emu boot; status=$$?; \
	case $$status in 0|10|11|12|20) exit 0;; *) exit $$status;; esac

# Speed of the core's hot services (Google Benchmark), on the plain build.
bench: build
	$(BUILD)/core/core_bench

test-plain: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

test-asan: build-asan
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600

test: test-plain test-asan

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
