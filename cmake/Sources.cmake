# Source lists are globbed per folder (re-checked at build time), so that a
# new file in a folder needs no edit here.
function(psd_glob out)
  set(result)
  foreach(pattern ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${pattern})
    list(APPEND result ${found})
  endforeach()
  list(SORT result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()
