# Front door: every entry point first makes sure the machine has what the build needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all setup firmware host host-asan test lint fuzz demo vboard bench clean

all: firmware host

setup:
	@scripts/setup

firmware: setup
	@cmake -S . -B $(BUILD)/firmware $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	@cmake --build $(BUILD)/firmware

host: setup firmware
	@cmake -S . -B $(BUILD)/host $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKVR_FIRMWARE_DIR=$(abspath $(BUILD)/firmware) >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

host-asan: setup firmware
	@cmake -S . -B $(BUILD)/host-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVR_SANITIZE=ON \
	  -DKVR_FIRMWARE_DIR=$(abspath $(BUILD)/firmware) >/dev/null
	@cmake --build $(BUILD)/host-asan -j $(JOBS)

# The host tests run twice: a normal build and one under AddressSanitizer and UBSan.
test: host host-asan
	@echo "== host tests =="
	@ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS)
	@echo "== host tests under ASan/UBSan =="
	@ctest --test-dir $(BUILD)/host-asan --output-on-failure -j $(JOBS)
	@echo "== the firmware built in two directories =="
	@JOBS=$(JOBS) scripts/check-reproducible
	@$(MAKE) --no-print-directory fuzz

# The house style: clang-format in check mode over our sources.
lint: setup
	@scripts/lint

# The XCP slave under libFuzzer, ASan and UBSan, in a clang tree of its own; the inputs it finds
# stay in $(BUILD)/fuzz/corpus for the next run.
FUZZ_TIME ?= 60
fuzz: setup
	@cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_SANITIZE=ON -DKVR_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS)
	@echo "== fuzzing the XCP slave for $(FUZZ_TIME) s =="
	@mkdir -p $(BUILD)/fuzz/corpus
	@$(BUILD)/fuzz/Tests/fuzz/xcp_fuzz -max_total_time=$(FUZZ_TIME) -max_len=2048 -timeout=20 -print_final_stats=1 \
	  -dict=Tests/fuzz/xcp.dict -artifact_prefix=$(BUILD)/fuzz/ $(BUILD)/fuzz/corpus Tests/fuzz/seeds \
	  >$(BUILD)/fuzz/xcp_fuzz.log 2>&1 || { tail -40 $(BUILD)/fuzz/xcp_fuzz.log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units)' $(BUILD)/fuzz/xcp_fuzz.log

demo: setup
	@echo "make demo: the demo (flashing an application into the virtual board) arrives with the host tool."

# The virtual board by hand: the fresh bootloader, a flash image kept in the build tree across runs.
# Options for it go in VBOARD_ARGS (make vboard VBOARD_ARGS="--fast --stats").
vboard: host
	@$(BUILD)/host/Host/vboard/kavrion-vboard --firmware $(BUILD)/firmware/kavrion-boot.elf \
	  --flash-image $(BUILD)/vboard-flash.bin $(VBOARD_ARGS)

# Emulation speed and the bootloader's main-loop passes, idle and while frames arrive.
bench: host
	@/usr/bin/python3 bench/vboard_bench.py --vboard $(BUILD)/host/Host/vboard/kavrion-vboard \
	  --firmware $(BUILD)/firmware/kavrion-boot.elf

clean:
	rm -rf $(BUILD)
