# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# The project's one version: project(VERSION) above is its only source. kvr_version.h carries it to
# C and C++ in either tree; link kvr_version to include it.
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvr_version.h.in ${CMAKE_BINARY_DIR}/generated/kvr_version.h @ONLY)
add_library(kvr_version INTERFACE)
target_include_directories(kvr_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
