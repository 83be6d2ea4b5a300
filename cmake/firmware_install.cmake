# What the firmware tree gives `make install` and the Debian package: the bootloader's images, the
# applications of Apps/ and the application kit with its CMake package (find_package(Kavrion)).
include(CMakePackageConfigHelpers)
set(KVR_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/kavrion)

install(FILES $<TARGET_FILE:kavrion_boot> ${CMAKE_BINARY_DIR}/kavrion-boot.hex ${CMAKE_BINARY_DIR}/kavrion-boot.bin
        DESTINATION ${KVR_INSTALL_DATADIR}/firmware)

write_basic_package_version_file(${CMAKE_BINARY_DIR}/KavrionConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_SOURCE_DIR}/Kit/KavrionConfig.cmake ${PROJECT_SOURCE_DIR}/Kit/kavrion_application.cmake
              ${CMAKE_BINARY_DIR}/KavrionConfigVersion.cmake ${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
        DESTINATION ${KVR_INSTALL_DATADIR}/cmake)
install(FILES ${PROJECT_SOURCE_DIR}/Kit/kavrion-app.ld ${PROJECT_SOURCE_DIR}/Kit/startup.c
        DESTINATION ${KVR_INSTALL_DATADIR}/kit)
