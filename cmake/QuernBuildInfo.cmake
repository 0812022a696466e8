# The build banner's date and time, fixed at configure time so that a build is reproducible:
# SOURCE_DATE_EPOCH when set, otherwise the time of the last commit, otherwise 0.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(quern_build_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  set(quern_build_epoch "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE quern_build_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT quern_build_epoch MATCHES "^[0-9]+$")
    set(quern_build_epoch 0)
  endif()
endif()
set(QUERN_SVN_NUM 8433 CACHE STRING "Source revision number printed by the start-up banner")

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH: give it the chosen time.
set(quern_had_epoch OFF)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(quern_had_epoch ON)
endif()
set(ENV{SOURCE_DATE_EPOCH} "${quern_build_epoch}")
string(TIMESTAMP quern_month "%b" UTC)
string(TIMESTAMP quern_day "%d" UTC)
string(TIMESTAMP quern_year "%Y" UTC)
string(TIMESTAMP QUERN_BUILD_TIME "%H:%M:%S" UTC)
if(NOT quern_had_epoch)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
# As the C preprocessor writes a date: the day padded with a blank ("Mar  1 2019").
string(REGEX REPLACE "^0" " " quern_day "${quern_day}")
set(QUERN_BUILD_DATE "${quern_month} ${quern_day} ${quern_year}")
