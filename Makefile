# Front door over CMake. Every target installs the Debian packages it needs;
# plain make needs only the image's toolchain, the test targets turn on the
# host tests (CAPSULE_TESTS) in the tree they use.
#   make           build build/capsule-runtime.efi and print its sections
#   make package   the image as a firmware file, volume and EDK II binary module, next to it, and SHA256SUMS
#   make demo      boot the driver in real firmware and show a capsule cross a warm reset
#   make check     every test: static analysis, host tests and real firmware, sanitizers, fuzzing, the other release
#   make lint      clang-tidy, scan-build and cppcheck over the driver's sources; fails on any finding
#   make test      the quick loop: host tables on both builds, corpus replays, image tests (no guests)
#   make image-check  the built image's and its package's tests alone
#   make other-release  lint, sanitizers, image and package tests and demo on the other Debian release (in check)
#   make host-check  the whole of check on the other Debian release, in a fresh chroot
#   make e2e       the real-firmware runs alone (GENERATION=debian12, debian13 or testing: one platform generation)
#   make fwupd     fwupd delivering a firmware update through the driver (real firmware, Linux; GENERATION too)
#   make sanitize  the host tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   make fuzz      each fuzz target for FUZZ_SECONDS
#   make bench     the benchmarks beside glibc, the runtime copies also beside glibc limited to SSE2 (not part of check)
#   make coverage  source-based coverage of the driver's sources by the host tests (not part of check)
#   make mutation  planted faults against the host tests, survivors listed (not part of check)
#   make sign KEY=... CERT=...  the image signed for Secure Boot with an integrator's key
BUILD ?= build
# The cores this make may use: builds, ctest and the fuzz runs size
# themselves from it (nproc counts only the cores taskset allows).
JOBS ?= $(shell nproc)
# The LLVM version of every tool, the host release's own (make LLVM=16 for
# another): scripts/llvm-version.sh chooses, and everything below asks it.
ifeq ($(origin LLVM),undefined)
LLVM := $(shell scripts/llvm-version.sh)
endif
$(if $(LLVM),,$(error no LLVM version for this host: set LLVM=N))
export LLVM
CXX_COMPILER ?= clang++-$(LLVM)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DLLVM_VERSION=$(LLVM)
# The packages the real-firmware runner needs: ctest runs it in make check.
E2E_DEPS = e2e secureboot linux fwupd

.PHONY: all image package check clean

all: image

$(BUILD)/CMakeCache.txt:
	scripts/install-deps.sh build
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

image: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build
	cmake --build $(BUILD) --target capsule_runtime_image
	scripts/image-footprint.sh $(BUILD)/capsule-runtime.efi

package: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build
	cmake --build $(BUILD) --target capsule_runtime_package
	ls -l $(addprefix $(BUILD)/capsule-runtime.,efi ffs depex fv inf)
	cat $(BUILD)/SHA256SUMS

check: $(BUILD)/CMakeCache.txt
	$(MAKE) lint
	scripts/install-deps.sh build test $(E2E_DEPS)
	cmake -S . -B $(BUILD) -DCAPSULE_TESTS=ON -DCAPSULE_TEST_JOBS=$(JOBS)
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	$(MAKE) sanitize
	$(MAKE) fuzz
	$(MAKE) other-release

# make image-check: the tests of the built image and its package alone
# (ctest labels image and package), as the other release's stage runs them.
.PHONY: image-check
image-check: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build test
	cmake -S . -B $(BUILD) -DCAPSULE_TESTS=ON
	cmake --build $(BUILD) -j$(JOBS) --target image_tests capsule_runtime_package
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -L 'image|package'

# make test: the quick loop while changing the driver. Builds what it needs
# and runs the host tables on both builds, the fuzz corpus replayed through
# both, and the image tests (ctest labels host, replay and image); no
# guests, sanitizers or package checks: make check runs everything.
.PHONY: test
test: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build test
	cmake -S . -B $(BUILD) -DCAPSULE_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target host_test_programs
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -L '^(host|replay|image)$$'

# --one-file-system: a chroot of other-release left mounted by a killed run
# keeps the host's /dev and /proc out of reach.
clean:
	rm -rf --one-file-system $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(LINT_BUILD) $(COVERAGE_BUILD) \
	  $(MUTATION_BUILD)

# The other Debian release than the host's (12 on 13, 13 on 12), in a fresh
# chroot under $(OTHER_RELEASE_WORK) (scripts/other_release.py):
#   make other-release  lint, sanitizers, image and package tests, demo there (part of check)
#   make host-check     the whole of make check there
OTHER_RELEASE_WORK ?= $(BUILD)/other-release

.PHONY: other-release host-check
other-release host-check:
	scripts/install-deps.sh chroot
	python3 scripts/other_release.py --work $(OTHER_RELEASE_WORK) $(if $(filter host-check,$@),check,stage)

# make lint: scripts/lint.py over the driver's sources, once with the image's
# flags and once with the host library's, from the compile commands of a
# configured tree (nothing is built). Checks and their choice: .clang-tidy.
LINT_BUILD ?= build-lint

.PHONY: lint
lint:
	scripts/install-deps.sh build lint
	cmake -S . -B $(LINT_BUILD) $(CMAKE_FLAGS) >/dev/null
	python3 scripts/lint.py $(LINT_BUILD)

# make bench: the benchmarks beside glibc, in their own Release tree with the
# driver's host library at -O2; not part of check. The results go to
# $(BENCH_BUILD)/benchmarks.json, then a ratio table whose last line sums up.
BENCH_BUILD ?= $(BUILD)/bench
BENCH_FLAGS ?= --benchmark_repetitions=9 --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true
# One core (the last by default) for the whole run, the SSE2 floor's probe
# included: every row and its baselines share its caches and its clock.
BENCH_CPU ?= $(shell echo $$(($$(nproc) - 1)))

.PHONY: bench
bench:
	scripts/install-deps.sh build test bench
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DCAPSULE_TESTS=ON -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target capsule_benchmarks capsule_runtime_image
	uptime
	taskset -c $(BENCH_CPU) $(BENCH_BUILD)/benchmarks/capsule_benchmarks $(BENCH_FLAGS) --benchmark_report_aggregates_only=true \
	  --benchmark_out=$(BENCH_BUILD)/benchmarks.json --benchmark_out_format=json
	uptime
	python3 benchmarks/summarize.py $(BENCH_BUILD)/benchmarks.json $(BENCH_BUILD)/capsule-runtime.efi

# make sign KEY=signing.key CERT=signing.crt: build/capsule-runtime.signed.efi,
# the image signed with that key (PEM private key and X.509 certificate),
# checked against the certificate.
SIGNED ?= $(BUILD)/capsule-runtime.signed.efi

.PHONY: sign
sign: image
	@if [ -z "$(KEY)" ] || [ -z "$(CERT)" ]; then echo "usage: make sign KEY=signing.key CERT=signing.crt" >&2; exit 2; fi
	scripts/install-deps.sh secureboot
	scripts/sign-image.sh $(KEY) $(CERT) $(BUILD)/capsule-runtime.efi $(SIGNED)

# Real firmware (test_firmware/): the driver in a virtual machine's firmware,
# on each platform generation of GENERATION (test_firmware/runner/generations.py).
#   make e2e   build the images and run every real-firmware scenario
#   make demo  show one capsule set crossing a warm reset, in plain words (the system's own generation)
#   make fwupd the three fwupd runs (persist, fallback, refused)
GENERATION ?= debian12 debian13
.PHONY: e2e demo fwupd
e2e demo: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build $(if $(filter demo,$@),e2e,$(E2E_DEPS))
	cmake --build $(BUILD) --target test_firmware_images
	python3 -m test_firmware.runner.run_e2e --build $(BUILD) $(if $(filter demo,$@),--demo,--generation $(GENERATION))

fwupd: $(BUILD)/CMakeCache.txt
	scripts/install-deps.sh build e2e fwupd
	cmake --build $(BUILD) --target test_firmware_images
	python3 -m test_firmware.runner.run_fwupd --build $(BUILD) --generation $(GENERATION)

# make sanitize: every host test under AddressSanitizer and
# UndefinedBehaviorSanitizer (CAPSULE_SANITIZE), in its own Debug tree. The
# real-firmware tests (real_firmware, fwupd) and the set-up script's
# (install_deps_locks), with no host code to sanitize, run in the main tree only.
SANITIZE_BUILD ?= build-sanitize

.PHONY: sanitize
sanitize:
	scripts/install-deps.sh build test sanitize
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DLLVM_VERSION=$(LLVM) \
	  -DCAPSULE_TESTS=ON -DCAPSULE_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j$(JOBS) -E "real_firmware|fwupd|install_deps_locks"

# make fuzz: each libFuzzer target of fuzz/ for FUZZ_SECONDS, starting from
# its seed corpus, in its own tree; the targets run side by side, one per
# core, at most JOBS at once, each printing when it ends. New inputs
# collect in $(FUZZ_BUILD)/corpus/<target>, crashing ones in
# $(FUZZ_BUILD)/artifacts; fuzz/README.md says how to run longer.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
FUZZ_RUNS = $(addprefix fuzz-run-,$(FUZZ_TARGETS))

.PHONY: fuzz $(FUZZ_RUNS)
fuzz:
	scripts/install-deps.sh build test fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DLLVM_VERSION=$(LLVM) \
	  -DCAPSULE_TESTS=ON -DCAPSULE_SANITIZE=ON -DCAPSULE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	mkdir -p $(FUZZ_BUILD)/artifacts
	$(MAKE) -j$(JOBS) --output-sync=target $(FUZZ_RUNS)

$(FUZZ_RUNS): fuzz-run-%:
	mkdir -p $(FUZZ_BUILD)/corpus/$*
	$(FUZZ_BUILD)/fuzz/$*_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	  -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$*- $(FUZZ_BUILD)/corpus/$* fuzz/corpus/$*

# make coverage: the host tests in their own tree with the driver's host
# library instrumented (CAPSULE_COVERAGE); llvm-cov's table per file and the
# regions never run go to $(COVERAGE_BUILD)/coverage.txt. No threshold.
COVERAGE_BUILD ?= build-coverage

.PHONY: coverage
coverage:
	scripts/install-deps.sh build test coverage
	cmake -S . -B $(COVERAGE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DLLVM_VERSION=$(LLVM) \
	  -DCAPSULE_TESTS=ON -DCAPSULE_COVERAGE=ON
	cmake --build $(COVERAGE_BUILD) -j$(JOBS)
	python3 scripts/coverage.py $(COVERAGE_BUILD)

# make mutation: tests/mutation/run_mutation.py, one planted fault at a time
# against the host tests, in trees of its own under $(MUTATION_BUILD); see
# tests/mutation/README.md. Fails when a survivor is not recorded as
# equivalent. MUTATION_ARGS="--all" runs every mutant instead of the sample.
MUTATION_BUILD ?= build-mutation
MUTATION_ARGS ?= --count 250 --seed 1

.PHONY: mutation
mutation:
	scripts/install-deps.sh build test
	python3 tests/mutation/run_mutation.py --build $(MUTATION_BUILD) $(MUTATION_ARGS)
