# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# Front door: every entry point first makes sure the machine has what the build needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all setup firmware host-config host host-asan test check lint fuzz fuzz-long mutate demo vboard bench campaign soak install package package-check docs clean

# The programs land in $(BUILD)/bin: kavrion and kavrion-vboard.
BIN := $(abspath $(BUILD)/bin)
PREFIX ?= /usr/local

all: firmware host

setup:
	@scripts/setup

firmware: setup
	@cmake -S . -B $(BUILD)/firmware $(CMAKE_GEN) --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	@cmake --build $(BUILD)/firmware

host-config: setup
	@cmake -S . -B $(BUILD)/host $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKVR_FIRMWARE_DIR=$(abspath $(BUILD)/firmware) -DKVR_BIN_DIR=$(BIN) >/dev/null

host: setup firmware host-config
	@cmake --build $(BUILD)/host -j $(JOBS) $(if $(HOST_TARGETS),--target $(HOST_TARGETS))

host-asan: setup firmware
	@cmake -S . -B $(BUILD)/host-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVR_SANITIZE=ON \
	  -DKVR_FIRMWARE_DIR=$(abspath $(BUILD)/firmware) >/dev/null
	@cmake --build $(BUILD)/host-asan -j $(JOBS)

# Every test, each stage run even when one before it failed, and one verdict line at the end: the
# host tests twice, plainly and under AddressSanitizer and UBSan, the style and static checks, the
# check that the firmware builds reproducibly, then the fuzzing (FUZZ_TIME=0: none).
test: host host-asan
	@scripts/run-tests --jobs $(JOBS) --ctest "host tests" $(BUILD)/host \
	  --ctest "host tests under ASan/UBSan" $(BUILD)/host-asan \
	  --command "the house style and the static checks, every unit (make lint LINT_ARGS=--full)" "$(MAKE) --no-print-directory lint LINT_ARGS=--full" \
	  --command "the firmware built in two directories" "JOBS=$(JOBS) scripts/check-reproducible" \
	  $(if $(filter 0,$(FUZZ_TIME)),,--command "fuzzing the XCP slave, the links and the image readers for $(FUZZ_TIME) s" "$(MAKE) --no-print-directory fuzz")

# The fast tier for the edit-build-test loop: the host tests once, without sanitizers or fuzzing, and
# without the long ones (ctest label long: the campaign's sample, the real-time updates and
# interruptions, the power cut at every flash operation), which make test runs. Most of a system
# test's time is spent waiting for a board paced to the wall clock or for a time-out, so four tests
# run at once for each job (on two cores: 25 s with two a job, 18 s with four).
check: host
	@scripts/run-tests --jobs $$(( 4 * $(JOBS) )) --exclude-label long --ctest "host tests" $(BUILD)/host

# The mutation run: each one-line change of scripts/mutations.txt in turn, in a scratch copy of the
# tree, against the host tests; it reports the changes no test noticed. A tool, not a test stage.
# Options in MUTATE_ARGS (make mutate MUTATE_ARGS="--match flash.cpp --report mutants.txt").
mutate: setup
	@scripts/mutate --jobs $(JOBS) $(MUTATE_ARGS)

# The house style and the static checks: clang-format in check mode, clang-tidy over the host tree's
# compile commands and the firmware's C sources, pyflakes, shellcheck. clang-tidy looks again only at
# the units whose inputs changed since they came through; LINT_ARGS=--full at every unit (make test).
lint: setup host-config
	@scripts/lint $(LINT_ARGS) $(BUILD)/host $(JOBS)

# The XCP slave, the serial and CAN links and the image readers under libFuzzer, ASan and UBSan, in a
# clang tree of its own, each from the corpus kept in Tests/fuzz/corpus/<target> and its seeds; new
# inputs stay in $(BUILD)/fuzz/corpus/<target>.
FUZZ_TIME ?= 60
# The targets, their shares of the time, seeds and options: Tests/fuzz/targets.txt.
fuzz: setup
	@cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_SANITIZE=ON -DKVR_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS)
ifeq ($(FUZZ_TIME),0)
	@echo "fuzzing skipped (FUZZ_TIME=0)"
else
	@scripts/fuzz $(BUILD) $(FUZZ_TIME)
endif

# Every fuzz target together over the cores (FUZZ_LONG_JOBS, default all) for FUZZ_LONG_TIME seconds
# (default 600) or FUZZ_LONG_RUNS inputs in all; the corpus kept in Tests/fuzz/corpus is minimised
# over the old and the new inputs, so that the next run starts where this one ended.
fuzz-long:
	@$(MAKE) --no-print-directory fuzz FUZZ_TIME=0
	@scripts/fuzz-long $(BUILD)

# The main job on the virtual board: flash the sample application over the serial link (LINK=can:
# over CAN through slcan) and show it running. Of the host tree it builds only the two programs.
LINK ?= serial
demo: firmware
	@$(MAKE) --no-print-directory host HOST_TARGETS="kavrion kavrion_vboard"
	@/usr/bin/python3 scripts/demo --link $(LINK) --bin $(BUILD)/bin --firmware $(BUILD)/firmware --work $(BUILD)/demo

# The virtual board by hand: the fresh bootloader, a flash image kept in the build tree across runs.
# Options for it go in VBOARD_ARGS (make vboard VBOARD_ARGS="--fast --stats").
vboard: host
	@$(BIN)/kavrion-vboard --firmware $(BUILD)/firmware/kavrion-boot.elf \
	  --flash-image $(BUILD)/vboard-flash.bin $(VBOARD_ARGS)

# The guide (README.md and docs/) as a static site in $(BUILD)/docs, built strictly with every internal link
# checked; open $(BUILD)/docs/index.html.
docs: setup
	@scripts/docs $(BUILD)/docs

# Emulation speed and the main-loop passes; then the bootloader's figures beside their bounds: sizes,
# passes at each line rate, PROGRAM_MAX latency, full-area updates, reset to application, and the
# update time against the link's latency.
bench: host
	@/usr/bin/python3 bench/vboard_bench.py --vboard $(BIN)/kavrion-vboard \
	  --firmware $(BUILD)/firmware/kavrion-boot.elf --app $(BUILD)/firmware/Apps/kavrion-app-blinky.hex
	@/usr/bin/python3 bench/firmware_bench.py --vboard $(BIN)/kavrion-vboard --kavrion $(BIN)/kavrion \
	  --firmware-dir $(BUILD)/firmware --app $(BUILD)/firmware/Apps/kavrion-app-blinky.hex
	@/usr/bin/python3 bench/update_bench.py --vboard $(BIN)/kavrion-vboard \
	  --firmware $(BUILD)/firmware/kavrion-boot.elf
	@/usr/bin/python3 bench/kavrion_bench.py --kavrion $(BIN)/kavrion --vboard $(BIN)/kavrion-vboard \
	  --firmware $(BUILD)/firmware/kavrion-boot.elf
	@/usr/bin/python3 bench/latency_bench.py --kavrion $(BIN)/kavrion --vboard $(BIN)/kavrion-vboard \
	  --firmware $(BUILD)/firmware/kavrion-boot.elf
	@$(MAKE) --no-print-directory fuzz FUZZ_TIME=0 >/dev/null
	@/usr/bin/python3 bench/fuzz_bench.py --fuzz-dir $(BUILD)/fuzz/Tests/fuzz

# The power-cut campaign: a cut at every flash operation of the sample application's update, of
# the full-area update, of an update of one page and of an erase of one page, plain and torn, on
# CAMPAIGN_JOBS workers. The full-area update's are decided
# by classes of flash states, each class by one real power-up and one real recovery: its cuts up to
# the last erase and CAMPAIGN_REAL_SPREAD of each part after it are cut for real (those compared with
# their checkpoints), the rest start from the flash worked out from the update's log (empty: every cut
# real and recovered, some 70 core-days). CAMPAIGN_FULL_AREA_SPREAD: every erase, every operation of
# the vector table's block and that many of the rest (empty: all). A table of bricks, corrupt starts
# and failed recoveries, non-zero exit on any.
CAMPAIGN_JOBS ?= $(JOBS)
CAMPAIGN_FULL_AREA_SPREAD ?=
CAMPAIGN_REAL_SPREAD ?= 40
campaign: host
	@/usr/bin/python3 Tests/campaign/campaign.py --vboard $(BIN)/kavrion-vboard --kavrion $(BIN)/kavrion \
	  --firmware $(BUILD)/firmware/kavrion-boot.elf --app $(BUILD)/firmware/Apps/kavrion-app-blinky.hex \
	  --jobs $(CAMPAIGN_JOBS) --whole-groups $(if $(CAMPAIGN_FULL_AREA_SPREAD),--full-area-spread $(CAMPAIGN_FULL_AREA_SPREAD)) \
	  $(if $(CAMPAIGN_REAL_SPREAD),--real-spread $(CAMPAIGN_REAL_SPREAD))

# The soak: SOAK_UPDATES updates in a row on one virtual board, serial and CAN and two applications
# in turn, with resets, power cuts, vanished hosts (the next update then connects without a reset),
# unacknowledged CAN periods and bus faults at random points (SOAK_SEED); SOAK_LATENCY and SOAK_JITTER
# (ms, each way) delay the links as a USB adapter or a Bluetooth link does.
SOAK_UPDATES ?= 1000
SOAK_SEED ?= 1
SOAK_LATENCY ?= 0
SOAK_JITTER ?= 0
soak: host
	@/usr/bin/python3 Tests/campaign/soak.py --vboard $(BIN)/kavrion-vboard --kavrion $(BIN)/kavrion \
	  --firmware $(BUILD)/firmware/kavrion-boot.elf --app $(BUILD)/firmware/Apps/kavrion-app-blinky.hex \
	  --updates $(SOAK_UPDATES) --seed $(SOAK_SEED) --latency $(SOAK_LATENCY) --jitter $(SOAK_JITTER)

# Installs kavrion, kavrion-vboard, the bootloader's images, the sample application and the
# application kit under PREFIX (DESTDIR is honoured).
install: firmware host
	@cmake --install $(BUILD)/firmware --prefix $(PREFIX)
	@cmake --install $(BUILD)/host --prefix $(PREFIX)

# The same as a Debian package in $(BUILD)/package; apt-get install ./FILE.deb brings what it needs.
package: firmware host
	@cpack --config $(BUILD)/host/CPackConfig.cmake -B $(abspath $(BUILD)/package)
	@ls $(BUILD)/package/*.deb

# The package installed on a fresh Debian (debootstrap, as root) and used there: the programs from
# PATH, an application built out of tree with the kit, flashed into the virtual board and running.
package-check: package
	@scripts/check-package $(BUILD)/package/kavrion_*.deb

clean:
	rm -rf $(BUILD)
