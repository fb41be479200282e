# Checks that every source file of the module and the host includes only the
# folders that ARCHITECTURE.md allows it to, so that the tree keeps the shape
# of a step: procedure on top, the libraries below, the frame as the ground.
# Run as: cmake -DROOT=<source tree> -P check_includes.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

set(_step setup estimate store replicate quantile output)
set(_libs design levelize hadamard rng numeric)
set(allowed_procedure procedure ${_step} ${_libs} frame host)
foreach(d ${_step})
  set(allowed_${d} ${_step} ${_libs} frame host)
endforeach()
# setup/ allocates and fills the store's record, and includes nothing else of store/.
list(REMOVE_ITEM allowed_setup store)
set(allowed_design design levelize rng numeric frame host)
set(allowed_levelize levelize numeric frame host)
set(allowed_hadamard hadamard numeric frame host)
set(allowed_rng rng numeric frame host)
set(allowed_numeric numeric frame host)
set(allowed_frame frame host)
set(allowed_host host)
set(allowed_qum qum host)

# Single headers a folder may include from a folder it may not include whole.
set(only_setup_store "store/in_memory_store.h")
# The host takes of frame/ the module-interface records and the one
# twice-precision arithmetic.
set(only_qum_frame "frame/module_entry.h;frame/host_objects.h;frame/twice_precision.h")

set(_bad "")
foreach(folder procedure ${_step} ${_libs} frame host qum)
  file(GLOB_RECURSE _files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.def")
  foreach(f ${_files})
    file(STRINGS "${f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" inc "${line}")
      string(REGEX REPLACE "/.*$" "" target "${inc}")
      list(FIND allowed_${folder} "${target}" _i)
      if(_i GREATER -1)
        continue()
      endif()
      if(DEFINED only_${folder}_${target})
        list(FIND only_${folder}_${target} "${inc}" _j)
        if(_j GREATER -1)
          continue()
        endif()
      endif()
      file(RELATIVE_PATH _rel "${ROOT}" "${f}")
      list(APPEND _bad "${_rel} includes ${inc}")
    endforeach()
  endforeach()
endforeach()

if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "Includes against the layout of ARCHITECTURE.md:\n  ${_text}")
endif()
message(STATUS "Every include follows the layout.")
