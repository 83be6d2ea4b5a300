# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# The Cortex-M0 images of the bootloader.
set(KVR_MCU_FLAGS -mcpu=cortex-m0 -mthumb)
set(KVR_LINKER_SCRIPT ${KVR_BOARD_DIR}/STM32F091RCTX_FLASH.ld)
set(KVR_FIRMWARE_SOURCES ${KVR_CORE_SOURCES} ${KVR_BOARD_APP_SOURCES} ${KVR_BOARD_CORE_SOURCES}
                         ${KVR_BOARD_STARTUP_SOURCES})

# The whole program is optimised at link time, in one partition: calls across units are inlined and
# what nothing calls goes. Code that a tool finds by name says so in the source (BootTask, the
# start-up entry).
set(KVR_LTO_FLAGS -flto -flto-partition=one)
# A loop that clears or copies a few words stays a loop of a few bytes, rather than becoming a call
# of the C library's memset or memcpy (some 150 bytes each on the Cortex-M0). A switch becomes
# compares, not a table read through libgcc's case helpers: 72 bytes less, and the XCP dispatch is
# the only switch the loop runs. The whole-program inliner's copies of small functions cost more
# than their calls on the Cortex-M0: without them the image is 60 bytes smaller, and the main-loop
# pass and a PROGRAM_MAX's answer come a little sooner (168 against 170 cycles, 183 against 189 us).
set(KVR_CODE_FLAGS -fno-tree-loop-distribute-patterns -fno-jump-tables -fno-inline-small-functions)

# Reproducible images: no path of the checkout or of the build tree reaches an image or its debug
# information. Sources are named from the checkout's root and the build directory is ".", so a
# debugger started in the checkout finds them (the last map that matches wins: the build tree may
# lie inside the checkout).
set(KVR_PATH_FLAGS -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

# The memory map as symbols for the linker scripts' checks; linked into every image.
add_library(kvr_memory_map_symbols OBJECT ${PROJECT_SOURCE_DIR}/MemoryMap/linker_symbols.cpp)
target_compile_options(kvr_memory_map_symbols PRIVATE "SHELL:-iquote ${PROJECT_SOURCE_DIR}" ${KVR_MCU_FLAGS}
                       ${KVR_FIRMWARE_FLAGS} ${KVR_PATH_FLAGS} -fno-lto)

# Writes the build id, a hash of the image, into its identification record once it is linked.
find_program(KVR_BUILD_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(KVR_STAMP_BUILD_ID ${PROJECT_SOURCE_DIR}/scripts/stamp-build-id)

# kvr_firmware_image(<output name> [DEFINITIONS <setting>=<value>...]): one image of the bootloader,
# <output name>.{elf,bin,hex,map} in the firmware tree; the definitions override the board's settings.
function(kvr_firmware_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEFINITIONS")
  string(REPLACE "-" "_" target ${name})
  add_executable(${target} ${KVR_FIRMWARE_SOURCES} $<TARGET_OBJECTS:kvr_memory_map_symbols>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} SUFFIX .elf LINK_DEPENDS ${KVR_LINKER_SCRIPT})
  target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS} KVR_IMAGE_NAME="${name}")
  target_compile_options(${target} PRIVATE ${KVR_FIRMWARE_INCLUDE_FLAGS})
  target_link_libraries(${target} PRIVATE kvr_version)
  target_compile_options(${target} PRIVATE ${KVR_MCU_FLAGS} -Os -g ${KVR_FIRMWARE_FLAGS} ${KVR_LTO_FLAGS}
                         ${KVR_CODE_FLAGS} ${KVR_PATH_FLAGS} -ffunction-sections -fdata-sections -fno-common)
  # The code is generated at the link, so the link takes the compiler's options too.
  target_link_options(${target} PRIVATE ${KVR_MCU_FLAGS} -Os -g ${KVR_LTO_FLAGS} ${KVR_CODE_FLAGS} ${KVR_PATH_FLAGS}
                      -T${KVR_LINKER_SCRIPT} -nostartfiles --specs=nano.specs --specs=nosys.specs
                      -Wl,--gc-sections -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map -Wl,--print-memory-usage)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KVR_BUILD_PYTHON} ${KVR_STAMP_BUILD_ID} ${CMAKE_OBJCOPY} $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${name}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> ${name}.hex
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${target}>
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
endfunction()

kvr_firmware_image(kavrion-boot)
# The faster line rates, built beside the default for the tests and the benchmarks.
foreach(baud 115200 460800 921600)
  kvr_firmware_image(kavrion-boot-rs232-${baud} DEFINITIONS BOOT_COM_RS232_BAUDRATE=${baud})
endforeach()

# Boards that leave a link or the upload commands out, built so that the settings are seen to work
# (the system tests run these images) and what each costs is printed.
kvr_firmware_image(kavrion-boot-no-can DEFINITIONS BOOT_COM_CAN_ENABLE=0)
kvr_firmware_image(kavrion-boot-no-rs232 DEFINITIONS BOOT_COM_RS232_ENABLE=0)
kvr_firmware_image(kavrion-boot-no-upload DEFINITIONS BOOT_XCP_UPLOAD_ENABLE=0)

# Applications, built with the application kit as a user's are: the shipped samples (Apps/) and the
# tests' own (Tests/apps/, not installed).
set(KAVRION_KIT_DIR ${PROJECT_SOURCE_DIR}/Kit)
set(KAVRION_TOOLCHAIN_FILE ${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake)
include(${KAVRION_KIT_DIR}/kavrion_application.cmake)

# kvr_application(TARGET DIR [DEFINITIONS ...]): the application of DIR, held to the firmware's own
# standards and checked against the memory map.
function(kvr_application target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEFINITIONS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.c ${dir}/*.cpp ${dir}/*.s ${dir}/*.S)
  kavrion_add_application(${target} SOURCES ${sources} $<TARGET_OBJECTS:kvr_memory_map_symbols>)
  target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  target_compile_options(${target} PRIVATE -Os -g -Wall -Wextra -Werror -fno-common ${KVR_PATH_FLAGS}
                         "$<$<COMPILE_LANGUAGE:CXX>:${KVR_FIRMWARE_FLAGS}>")
endfunction()

add_subdirectory(Apps)
add_subdirectory(Tests/apps ${CMAKE_BINARY_DIR}/Tests/apps)
# The main.c that `kavrion new-app` writes, kept building here.
kvr_application(kavrion-new-app-template ${PROJECT_SOURCE_DIR}/Kit/template)
