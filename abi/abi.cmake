# SPDX-License-Identifier: MIT
# The driver library's binary interface, header only, as the target
# tarvik_sp_abi: for every program and library that implements or calls
# it, in this build and in the cross-built projects (the bridge, its
# stand-ins), which include this file.
if(NOT TARGET tarvik_sp_abi)
  add_library(tarvik_sp_abi INTERFACE)
  target_sources(tarvik_sp_abi INTERFACE ${CMAKE_CURRENT_LIST_DIR}/Tarvik_SP.h)
  target_include_directories(tarvik_sp_abi INTERFACE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
