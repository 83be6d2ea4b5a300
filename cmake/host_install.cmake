# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# What the host tree installs beside the two programs, as a Debian-packaged tool does: their manual
# pages, made by help2man from the programs' own --help; bash completion; the guide, the copyright
# file and the changelog in the package's documentation directory. In the build tree the pages and
# the completion sit in share/ beside KVR_BIN_DIR, as under an installation prefix.
set(KVR_MAINTAINER "Kavrion maintainers <maintainers@users.noreply.c-seed-d3690b59.example>"
    CACHE STRING "The package's maintainer, as Debian's Maintainer field takes it")
get_filename_component(KVR_SHARE_DIR ${KVR_BIN_DIR}/../share ABSOLUTE)

set(pages)
foreach(entry "kavrion|update, verify and read the application of a board with the Kavrion bootloader|kavrion-vboard(1)"
              "kavrion_vboard|virtual Nucleo-F091RC that runs the Kavrion bootloader image|kavrion(1)")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 name)
  list(GET entry 2 see_also)
  get_target_property(program ${target} OUTPUT_NAME)
  if(NOT program)
    set(program ${target})
  endif()
  set(page ${KVR_SHARE_DIR}/man/man1/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${KVR_SHARE_DIR}/man/man1
                     COMMAND ${PROJECT_SOURCE_DIR}/scripts/manpage $<TARGET_FILE:${target}> ${name} ${page} ${see_also}
                     DEPENDS ${target} ${PROJECT_SOURCE_DIR}/scripts/manpage VERBATIM)
  list(APPEND pages ${page})
  configure_file(${PROJECT_SOURCE_DIR}/Host/completion/kavrion.bash
                 ${KVR_SHARE_DIR}/bash-completion/completions/${program} COPYONLY)
  install(FILES ${KVR_SHARE_DIR}/bash-completion/completions/${program}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()
set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-changelog ${PROJECT_VERSION} ${KVR_MAINTAINER} ${changelog}
                   DEPENDS ${PROJECT_SOURCE_DIR}/scripts/package-changelog ${PROJECT_SOURCE_DIR}/docs/changelog.md VERBATIM)
add_custom_target(kvr_manuals ALL DEPENDS ${pages} ${changelog})

install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian-copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
file(GLOB guide CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.svg)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${guide} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
