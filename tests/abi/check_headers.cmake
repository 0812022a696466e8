# The ABI is what the installed headers declare. Installs the build BUILD into WORK, reads with
# clang every function and object that the installed public headers declare, and checks that
#   - the installed library exports exactly those names (nm -D), and
#   - a C program including <quern/quern.h> and referring to every one of them links against it
#     with the compiler CC.
# cmake -DCLANG= -DCC= -DNM= -DBUILD= -DLIBDIR= -DWORK= -P check_headers.cmake
if(NOT CLANG)
  message(FATAL_ERROR "clang reads the headers here: install it (./run test does)")
endif()
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(include_dir ${prefix}/include)
set(lib ${prefix}/${LIBDIR}/libquern.so.1)
file(GLOB headers ${include_dir}/quern/*.h)

# The names a translation unit declares: FunctionDecl and VarDecl at file scope, as "kind name".
function(declared_names source out)
  execute_process(COMMAND ${CLANG} -fsyntax-only -fno-color-diagnostics -I${include_dir}
      -Xclang -ast-dump ${source}
    OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "clang cannot read ${source}:\n${errors}")
  endif()
  string(REGEX MATCHALL "\n[|`]-(FunctionDecl|VarDecl) [^\n]*" decls "${dump}")
  set(names "")
  foreach(decl IN LISTS decls)
    # The name is the last word before the type, which is the first quoted text.
    if(NOT decl MATCHES "' static( |$)" AND
       decl MATCHES "^\n[|`]-(FunctionDecl|VarDecl) [^']* ([A-Za-z_][A-Za-z0-9_]*) '[^\n]*$")
      list(APPEND names "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Every public header, and apart the system headers they include: the difference is ours.
set(all "")
set(system "")
foreach(header IN LISTS headers)
  string(APPEND all "#include \"${header}\"\n")
  file(STRINGS ${header} includes REGEX "^#include <")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "<quern/")
      string(APPEND system "${line}\n")
    endif()
  endforeach()
endforeach()
file(WRITE ${WORK}/all.c "${all}")
file(WRITE ${WORK}/system.c "${system}")
declared_names(${WORK}/all.c decls)
declared_names(${WORK}/system.c system_decls)
list(REMOVE_ITEM decls ${system_decls})

set(functions "")
set(objects "")
set(declared "")
foreach(decl IN LISTS decls)
  string(REPLACE " " ";" decl "${decl}")
  list(GET decl 0 kind)
  list(GET decl 1 name)
  list(APPEND declared ${name})
  if(kind STREQUAL "FunctionDecl")
    string(APPEND functions "  (void (*)(void))${name},\n")
  else()
    string(APPEND objects "  (const volatile void *)&${name},\n")
  endif()
endforeach()
list(SORT declared)
list(LENGTH declared count)
if(count LESS 100)
  message(FATAL_ERROR "only ${count} names read from ${include_dir}/quern: ${declared}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${lib} OUTPUT_VARIABLE out
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^ @\n]+" lines "${out}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".* " "" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

set(failures "")
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(missing)
  string(APPEND failures "declared in the headers but not exported: ${missing}\n")
endif()
set(hidden ${exported})
list(REMOVE_ITEM hidden ${declared})
if(hidden)
  string(APPEND failures "exported but declared in no header: ${hidden}\n")
endif()

# An application that refers to every name: the link resolves each against the library.
file(WRITE ${WORK}/app.c "/* Refers to every name of the public headers. */
#include <quern/quern.h>

static void (*const functions[])(void) = {
${functions}};
static const volatile void *const objects[] = {
${objects}};

int main(void) {
  unsigned long n = 0;
  for (unsigned long i = 0; i < sizeof functions / sizeof *functions; i++) n += functions[i] != 0;
  for (unsigned long i = 0; i < sizeof objects / sizeof *objects; i++) n += objects[i] != 0;
  return n == sizeof functions / sizeof *functions + sizeof objects / sizeof *objects ? 0 : 1;
}
")
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror -I${include_dir} -o ${WORK}/app
    ${WORK}/app.c -L${prefix}/${LIBDIR} -lquern
  OUTPUT_VARIABLE link_out ERROR_VARIABLE link_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  string(APPEND failures "a program using every declared name does not build and link:\n${link_out}")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${count} names declared in the headers, all exported, none else; the program links")
file(REMOVE_RECURSE ${WORK})
