# The version and revision compiled into the programs.
#
# TAVREL_VERSION is a semantic version taken from the latest tag vX.Y.Z reachable from HEAD:
# X.Y.Z on the tagged commit itself, X.Y.(Z+1)-dev.N+REV N commits later (after X.Y.Z and
# before the next release, as semantic versions sort), and 0.0.0-dev+REV without such a tag.
# TAVREL_REVISION (REV) is the short commit hash, "unknown" outside a git checkout. CMake runs
# again when HEAD, the branch or the tags move, so the next build picks up a commit or a tag.

include(${CMAKE_CURRENT_LIST_DIR}/semver.cmake)

set(TAVREL_REVISION "unknown")
set(describe "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE out
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(TAVREL_REVISION "${out}")
  endif()
  # Only tags that look like vX.Y.Z; tavrel_semver checks the rest.
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long
                          --match "v[0-9]*.[0-9]*.[0-9]*" --exclude "v*[!0-9.]*"
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE out
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(describe "${out}")
  endif()

  # What a commit, a checkout or a new tag changes; only files that exist, or Ninja would
  # configure again on every build. (Not in script mode, which has no build to configure.)
  set(rc 1)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir --git-common-dir
                            --symbolic-full-name HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE out
                    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" parts "${out}")
    list(LENGTH parts n)
    if(n EQUAL 3)
      list(GET parts 0 git_dir)
      list(GET parts 1 common_dir)
      list(GET parts 2 head_ref)
      get_filename_component(common_dir "${common_dir}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      foreach(f "${git_dir}/HEAD" "${common_dir}/${head_ref}" "${common_dir}/packed-refs"
                "${common_dir}/refs/tags")
        if(EXISTS "${f}")
          set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${f}")
        endif()
      endforeach()
    endif()
  endif()
endif()
tavrel_semver(TAVREL_VERSION "${describe}" "${TAVREL_REVISION}")
