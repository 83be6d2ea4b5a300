# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# The host tree: the chip model, the firmware logic built against it, the tests and the host programs.
find_package(GTest REQUIRED)
enable_testing()
include(GoogleTest)

option(KVR_FUZZ "Build the libFuzzer targets (clang) and nothing else" OFF)

# Warnings fail the gcc trees, so that a fresh build prints none; the fuzz tree is clang's, whose own
# warnings must not stop the fuzzing.
add_compile_options(-Wall -Wextra)
if(NOT KVR_FUZZ)
  add_compile_options(-Werror)
endif()
add_compile_definitions(KVR_HOST)

file(GLOB KVR_CHIP_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Chip/*.cpp)
add_library(kvr_chip STATIC ${KVR_CHIP_SOURCES})
target_include_directories(kvr_chip PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(kvr_chip PRIVATE -Werror)

# The board around the chip, for the virtual board and the host tests.
add_library(kvr_board_model STATIC ${KVR_BOARD_DIR}/Model/board_model.cpp)
target_link_libraries(kvr_board_model PUBLIC kvr_chip)
target_compile_options(kvr_board_model PRIVATE -Werror)

# The host side of the firmware's register shim: the installed chip model and core state.
add_library(kvr_host_shim STATIC ${PROJECT_SOURCE_DIR}/Platform/STM32F0/host/host_mmio.cpp)
target_compile_options(kvr_host_shim PRIVATE "SHELL:-iquote ${PROJECT_SOURCE_DIR}/Platform/STM32F0")
target_link_libraries(kvr_host_shim PUBLIC kvr_chip)
target_compile_options(kvr_host_shim PRIVATE -Werror)

# The bootloader's logic, compiled as for the target but with its registers in the chip model.
add_library(kvr_firmware_core OBJECT ${KVR_CORE_SOURCES})
target_compile_options(kvr_firmware_core PUBLIC ${KVR_FIRMWARE_INCLUDE_FLAGS})
target_compile_options(kvr_firmware_core PRIVATE ${KVR_FIRMWARE_FLAGS})
target_link_libraries(kvr_firmware_core PUBLIC kvr_host_shim)

# The fuzz tree: libFuzzer's coverage in the firmware's logic (the chip model runs uninstrumented,
# for speed). Warnings are the gcc trees' business; clang's own must not stop the fuzzing.
if(KVR_FUZZ)
  set_property(TARGET kvr_firmware_core APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  set_property(TARGET kvr_chip kvr_firmware_core APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
  set_property(TARGET kvr_chip kvr_host_shim APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=all)
  add_subdirectory(Tests/fuzz)
  return()
endif()

# The board's application shell, hooks and bring-up; main() is renamed so a test runner can link it.
# Object libraries: the core calls the board's hooks and the board calls the core.
add_library(kvr_board OBJECT ${KVR_BOARD_APP_SOURCES} ${KVR_BOARD_CORE_SOURCES})
target_compile_options(kvr_board PRIVATE ${KVR_FIRMWARE_FLAGS})
set_source_files_properties(${KVR_BOARD_DIR}/Core/Src/main.cpp PROPERTIES COMPILE_DEFINITIONS main=BoardMain)
target_link_libraries(kvr_board PUBLIC kvr_firmware_core PRIVATE kvr_version)

add_subdirectory(Tests)
if(EXISTS ${PROJECT_SOURCE_DIR}/Host/CMakeLists.txt)
  add_subdirectory(Host)
endif()
