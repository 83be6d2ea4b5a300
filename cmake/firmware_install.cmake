# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# What the firmware tree gives `make install` and the Debian package: the bootloader's images, the
# applications of Apps/ and the application kit with its CMake package (find_package(Kavrion)).
include(CMakePackageConfigHelpers)
set(KVR_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/kavrion)

# Every image of the bootloader this directory builds (the default and the other line rates).
get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(target ${targets})
  get_target_property(name ${target} OUTPUT_NAME)
  if(name MATCHES "^kavrion-boot")
    install(FILES $<TARGET_FILE:${target}> ${CMAKE_BINARY_DIR}/${name}.hex ${CMAKE_BINARY_DIR}/${name}.bin
            DESTINATION ${KVR_INSTALL_DATADIR}/firmware)
  endif()
endforeach()

write_basic_package_version_file(${CMAKE_BINARY_DIR}/KavrionConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_SOURCE_DIR}/Kit/KavrionConfig.cmake ${PROJECT_SOURCE_DIR}/Kit/kavrion_application.cmake
              ${CMAKE_BINARY_DIR}/KavrionConfigVersion.cmake ${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
        DESTINATION ${KVR_INSTALL_DATADIR}/cmake)
install(FILES ${PROJECT_SOURCE_DIR}/Kit/kavrion-app.ld ${PROJECT_SOURCE_DIR}/Kit/startup.c
              ${PROJECT_SOURCE_DIR}/Kit/listener.c ${PROJECT_SOURCE_DIR}/Kit/reset.c
        DESTINATION ${KVR_INSTALL_DATADIR}/kit)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Kit/include ${PROJECT_SOURCE_DIR}/Kit/template DESTINATION ${KVR_INSTALL_DATADIR}/kit)
