# `make package`: one Debian package of both trees, the programs of this host tree and the images
# and application kit of the firmware tree in KVR_FIRMWARE_DIR. Its dependencies are found from the
# libraries the programs link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrion)
set(CPACK_PACKAGE_VENDOR Kavrion)
set(CPACK_PACKAGE_CONTACT "Kavrion developers <kavrion-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash bootloader for the STM32F091RC, its host tool and a virtual board")
set(CPACK_PACKAGE_DESCRIPTION
    "Kavrion is a resident flash bootloader for the STM32F091RC (Nucleo-F091RC) that takes a user\n"
    "application over USART2 or CAN through the programming subset of XCP. The package holds the\n"
    "host tool kavrion, which updates an application on a board, the virtual board kavrion-vboard,\n"
    "which runs the real bootloader image on an emulated chip, the bootloader's images, a sample\n"
    "application, and the CMake kit for building one's own (find_package(Kavrion)).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the kit needs to build an application; the programs run without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, gcc-arm-none-eabi, libnewlib-arm-none-eabi")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};kavrion;ALL;/" "${KVR_FIRMWARE_DIR};kavrion;ALL;/")
include(CPack)
