# Prints the version the programs are built with (what `tavrel -version` reports), computed by
# the build's own cmake/version.cmake. Run from the top of the source tree:
#   cmake -P packaging/version.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/version.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${TAVREL_VERSION}")
