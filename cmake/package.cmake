# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# `make package`: one Debian package of both trees, the programs of this host tree and the images
# and application kit of the firmware tree in KVR_FIRMWARE_DIR. Its dependencies are found from the
# libraries the programs link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrion)
set(CPACK_PACKAGE_VENDOR Kavrion)
set(CPACK_PACKAGE_CONTACT "${KVR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash bootloader for the STM32F091RC, its host tool and a virtual board")
# Debian's extended description: lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Kavrion is a resident flash bootloader for the STM32F091RC (Nucleo-F091RC)\n"
    "that takes a user application over USART2 or CAN through the programming\n"
    "subset of XCP. The package holds the host tool kavrion, which updates the\n"
    "application on a board; the virtual board kavrion-vboard, which runs the real\n"
    "bootloader image on an emulated chip; the bootloader's images, a sample\n"
    "application, and the CMake kit for building one's own (find_package(Kavrion)).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the kit needs to build an application; the programs run without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, gcc-arm-none-eabi, libnewlib-arm-none-eabi")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME kavrion)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};kavrion;ALL;/" "${KVR_FIRMWARE_DIR};kavrion;ALL;/")
include(CPack)
