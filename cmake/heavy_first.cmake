# A fresh build has no record of how long each file takes, and Ninja then starts the jobs in the
# order of the build file, which follows the order of each target's sources. The files named
# here take several times as long as the others: they go first, so that none of them starts
# last and keeps the build waiting on one core while the others are idle.
function(vantor_heavy_first sources_var)
  set(sources ${${sources_var}})
  set(heavy)
  foreach(name IN LISTS ARGN)
    set(found ${sources})
    list(FILTER found INCLUDE REGEX "/${name}$")
    if(NOT found)
      message(FATAL_ERROR "vantor_heavy_first: no source ${name} in ${sources_var}")
    endif()
    list(REMOVE_ITEM sources ${found})
    list(APPEND heavy ${found})
  endforeach()
  set(${sources_var} ${heavy} ${sources} PARENT_SCOPE)
endfunction()
