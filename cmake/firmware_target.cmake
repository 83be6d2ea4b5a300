# The Cortex-M0 image of the bootloader.
set(KVR_MCU_FLAGS -mcpu=cortex-m0 -mthumb)

add_executable(kavrion_boot ${KVR_CORE_SOURCES} ${KVR_BOARD_APP_SOURCES} ${KVR_BOARD_CORE_SOURCES}
                            ${KVR_BOARD_STARTUP_SOURCES})
set_target_properties(kavrion_boot PROPERTIES OUTPUT_NAME kavrion-boot SUFFIX .elf)
target_compile_options(kavrion_boot PRIVATE ${KVR_FIRMWARE_INCLUDE_FLAGS})
target_compile_options(kavrion_boot PRIVATE ${KVR_MCU_FLAGS} -Os -g ${KVR_FIRMWARE_FLAGS}
                       -ffunction-sections -fdata-sections -fno-common)
set(KVR_LINKER_SCRIPT ${KVR_BOARD_DIR}/STM32F091RCTX_FLASH.ld)
target_link_options(kavrion_boot PRIVATE ${KVR_MCU_FLAGS} -T${KVR_LINKER_SCRIPT} -nostartfiles
                    --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections
                    -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/kavrion-boot.map -Wl,--print-memory-usage)
set_target_properties(kavrion_boot PROPERTIES LINK_DEPENDS ${KVR_LINKER_SCRIPT})
add_custom_command(TARGET kavrion_boot POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:kavrion_boot> kavrion-boot.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:kavrion_boot> kavrion-boot.hex
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:kavrion_boot>
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)

if(EXISTS ${PROJECT_SOURCE_DIR}/Apps/CMakeLists.txt)
  add_subdirectory(Apps)
endif()
