# cmake -DTAVREL_SOURCE_DIR=<repo> -P semver_test.cmake
# The version rule of cmake/semver.cmake over "git describe" outputs; fails listing every
# case that gives another version.
cmake_minimum_required(VERSION 3.25)
include(${TAVREL_SOURCE_DIR}/cmake/semver.cmake)

# describe|revision|version
set(cases
    "v1.2.3-0-gabc1234|abc1234|1.2.3"
    "v1.2.3-4-gabc1234|abc1234|1.2.4-dev.4+abc1234"
    "v0.9.10-12-g0123abcdef|0123abc|0.9.11-dev.12+0123abc"
    "v10.0.0-1-gabc1234|abc1234|10.0.1-dev.1+abc1234"
    "|abc1234|0.0.0-dev+abc1234"
    "|unknown|0.0.0-dev+unknown"
    "v1.2-0-gabc1234|abc1234|0.0.0-dev+abc1234"
    "v01.2.3-0-gabc1234|abc1234|0.0.0-dev+abc1234"
    "v1.2.3-rc1-0-gabc1234|abc1234|0.0.0-dev+abc1234"
    "v1.2.3.4-0-gabc1234|abc1234|0.0.0-dev+abc1234"
    "1.2.3-0-gabc1234|abc1234|0.0.0-dev+abc1234")
set(failures "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 describe)
  list(GET fields 1 revision)
  list(GET fields 2 want)
  tavrel_semver(got "${describe}" "${revision}")
  if(NOT got STREQUAL want)
    string(APPEND failures "\n  \"${describe}\" (rev ${revision}): got ${got}, want ${want}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "tavrel_semver:${failures}")
endif()
