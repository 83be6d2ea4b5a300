# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# kavrion_add_application(NAME SOURCES file...): an application started by the Kavrion bootloader,
# linked at 0x08002800 with the kit's start-up and linker script. Builds NAME.elf and, beside it,
# NAME.hex, NAME.srec, NAME.bin (the raw image from 0x08002800) and NAME.map.
#
# Needs the arm-none-eabi toolchain (KAVRION_TOOLCHAIN_FILE) and KAVRION_KIT_DIR, where the
# start-up, the update listener, the linker script and the headers (include/kavrion/) are;
# find_package(Kavrion) sets both.
if(CMAKE_C_COMPILER)
  set(_kavrion_compiler ${CMAKE_C_COMPILER})
else()
  set(_kavrion_compiler ${CMAKE_CXX_COMPILER})
endif()
if(NOT _kavrion_compiler MATCHES "arm-none-eabi-")
  message(FATAL_ERROR "Kavrion applications are built for the Cortex-M0 with arm-none-eabi-gcc, and this "
                      "project uses ${_kavrion_compiler}. Configure it afresh (a new build directory) with "
                      "--toolchain ${KAVRION_TOOLCHAIN_FILE}")
endif()
# The kit's start-up is written in C, whatever the application is written in.
get_property(_kavrion_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
if(NOT C IN_LIST _kavrion_languages)
  enable_language(C)
endif()

function(kavrion_add_application name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "usage: kavrion_add_application(NAME SOURCES file...)")
  endif()
  set(script ${KAVRION_KIT_DIR}/kavrion-app.ld)
  set(mcu -mcpu=cortex-m0 -mthumb)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  # The update listener comes with every application; the linker drops it from those that do not use it.
  add_executable(${name} ${arg_SOURCES} ${KAVRION_KIT_DIR}/startup.c ${KAVRION_KIT_DIR}/listener.c
                 ${KAVRION_KIT_DIR}/reset.c)
  target_include_directories(${name} PRIVATE ${KAVRION_KIT_DIR}/include)
  set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${script} RUNTIME_OUTPUT_DIRECTORY ${dir})
  target_compile_options(${name} PRIVATE ${mcu} -ffunction-sections -fdata-sections)
  target_link_options(${name} PRIVATE ${mcu} -T${script} -nostartfiles --specs=nano.specs --specs=nosys.specs
                      -Wl,--gc-sections -Wl,-Map=${dir}/${name}.map -Wl,--print-memory-usage)
  # The signature word at offset 0xC0 belongs to the bootloader: the HEX and S-record leave it out,
  # the binary holds it erased. The binary is made from the HEX, which holds only what is loaded into
  # flash (objcopy would stretch a binary made from the ELF up to .data's address in SRAM).
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O srec $<TARGET_FILE:${name}> ${name}.srec
    COMMAND ${CMAKE_OBJCOPY} -I ihex -O binary --gap-fill 0xFF ${name}.hex ${name}.bin
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
    WORKING_DIRECTORY ${dir}
    BYPRODUCTS ${dir}/${name}.hex ${dir}/${name}.srec
               ${dir}/${name}.bin
    VERBATIM)
endfunction()
