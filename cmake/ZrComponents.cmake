# SPDX-License-Identifier: GPL-3.0-or-later
# zr_add_subfolders(): adds every direct subfolder of the current source folder that has a
# CMakeLists.txt, so a tool, benchmark or server subsystem joins the build by being there.
function(zr_add_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
