# The service's tests: each part's list of its own.
foreach(part request ledger service line jvm)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${part}.cmake)
    include(${CMAKE_CURRENT_SOURCE_DIR}/tests/${part}.cmake)
  endif()
endforeach()
