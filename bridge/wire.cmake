# SPDX-License-Identifier: MIT
# The frame protocol between the console and the bridge, header only, as
# the target tarvik_bridge_protocol: the console's driver binding (driver/)
# and the cross-built bridge (win32/) both include this file.
if(NOT TARGET tarvik_bridge_protocol)
  add_library(tarvik_bridge_protocol INTERFACE)
  target_sources(tarvik_bridge_protocol INTERFACE ${CMAKE_CURRENT_LIST_DIR}/protocol.h)
  target_include_directories(tarvik_bridge_protocol INTERFACE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
