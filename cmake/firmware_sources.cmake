# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# The firmware's sources, shared by the target build and the host build.
set(KVR_BOARD_DIR ${PROJECT_SOURCE_DIR}/Boards/Nucleo-F091RC)

file(GLOB KVR_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/Target/Source/*.cpp
  ${PROJECT_SOURCE_DIR}/Target/Source/ARMCM0_STM32F0/*.cpp
  ${PROJECT_SOURCE_DIR}/Target/Source/ARMCM0_STM32F0/GCC/*.cpp
  ${PROJECT_SOURCE_DIR}/Platform/STM32F0/*.cpp)
file(GLOB KVR_BOARD_APP_SOURCES CONFIGURE_DEPENDS ${KVR_BOARD_DIR}/App/*.cpp)
file(GLOB KVR_BOARD_CORE_SOURCES CONFIGURE_DEPENDS ${KVR_BOARD_DIR}/Core/Src/*.cpp)
file(GLOB KVR_BOARD_STARTUP_SOURCES CONFIGURE_DEPENDS ${KVR_BOARD_DIR}/Core/Startup/*.cpp)

# The root gives the memory map as "MemoryMap/memory_map.h", the one header every layer shares.
set(KVR_FIRMWARE_INCLUDES
  ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/Target/Source
  ${PROJECT_SOURCE_DIR}/Target/Source/ARMCM0_STM32F0
  ${PROJECT_SOURCE_DIR}/Platform/STM32F0
  ${KVR_BOARD_DIR}/App
  ${KVR_BOARD_DIR}/Core/Inc)

# Quote-only include paths: the core's own assert.h must not shadow the C library's <assert.h>.
set(KVR_FIRMWARE_INCLUDE_FLAGS)
foreach(dir ${KVR_FIRMWARE_INCLUDES})
  list(APPEND KVR_FIRMWARE_INCLUDE_FLAGS "SHELL:-iquote ${dir}")
endforeach()

set(KVR_FIRMWARE_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -Wall -Wextra -Wshadow -Wundef -Wconversion -Werror)
