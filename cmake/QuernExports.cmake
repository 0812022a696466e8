# Writes the linker version script OUT of libquern.so: it exports every name that a public header
# in INCLUDE_DIR declares with QUERN_API, and hides everything else (the static C++ runtime too).
#   cmake -DINCLUDE_DIR=include/quern -DOUT=libquern.map -P QuernExports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/QuernApi.cmake)
quern_api_names(${INCLUDE_DIR} functions objects)
set(names ${functions} ${objects})
list(SORT names)
list(REMOVE_DUPLICATES names)
if(NOT names)
  message(FATAL_ERROR "no QUERN_API declaration in ${INCLUDE_DIR}")
endif()
set(script "{\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND script "    ${name};\n")
endforeach()
string(APPEND script "  local: *;\n};\n")
file(WRITE ${OUT} "${script}")
