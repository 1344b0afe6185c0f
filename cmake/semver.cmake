# tavrel_semver(<out-var> <describe> <revision>)
# The semantic version for the output of "git describe --tags --long" (<describe>, empty when
# there is no tag): X.Y.Z for "vX.Y.Z-0-g<hash>", X.Y.(Z+1)-dev.N+<revision> for
# "vX.Y.Z-N-g<hash>", and 0.0.0-dev+<revision> for anything else. Kept apart from
# version.cmake so that a script test can call it.
function(tavrel_semver out describe revision)
  set(num "(0|[1-9][0-9]*)")
  if(describe MATCHES "^v${num}\\.${num}\\.${num}-([0-9]+)-g[0-9a-f]+$")
    set(major ${CMAKE_MATCH_1})
    set(minor ${CMAKE_MATCH_2})
    set(patch ${CMAKE_MATCH_3})
    set(ahead ${CMAKE_MATCH_4})
    if(ahead EQUAL 0)
      set(version "${major}.${minor}.${patch}")
    else()
      math(EXPR next "${patch} + 1")
      set(version "${major}.${minor}.${next}-dev.${ahead}+${revision}")
    endif()
  else()
    set(version "0.0.0-dev+${revision}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
