# Warnings are errors; source paths in __FILE__ read "../src/..." as on the board's build,
# which also keeps the build free of the checkout's absolute path.
add_compile_options(
  -Wall -Wextra -Werror -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=../
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=../
  # lets the library's link drop what nothing calls (the board's flash is small)
  -ffunction-sections -fdata-sections
)
if(QUERN_SANITIZE)
  add_compile_options(-fsanitize=${QUERN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUERN_SANITIZE})
endif()
find_package(Threads REQUIRED)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  # ARMv5 has no 64-bit atomics in hardware: GCC's helpers for them are linked in (the board has
  # the C library only).
  link_libraries(-Wl,--push-state,-Bstatic,-latomic,--pop-state)
endif()

# The library and the tools carry the C++ and GCC runtimes themselves (hidden in the library): the
# board has the C library only. Sanitized builds keep the shared runtimes the sanitizers need.
function(quern_static_runtime target)
  if(NOT QUERN_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
