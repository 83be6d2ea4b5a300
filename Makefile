# Front door: every entry point first makes sure the machine has what the build needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all setup firmware host host-asan test demo vboard bench clean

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

demo: setup
	@echo "make demo: the demo (flashing an application into the virtual board) arrives with the host tool."

clean:
	rm -rf $(BUILD)
