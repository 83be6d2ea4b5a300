# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# find_package(Kavrion): the kit for applications started by the Kavrion bootloader.
#
#   cmake -S . -B build --toolchain <prefix>/share/kavrion/cmake/arm-none-eabi.cmake
#
#   find_package(Kavrion REQUIRED)
#   kavrion_add_application(myapp SOURCES main.c)
get_filename_component(_kavrion_share "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(KAVRION_KIT_DIR ${_kavrion_share}/kit)
set(KAVRION_TOOLCHAIN_FILE ${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/kavrion_application.cmake)
