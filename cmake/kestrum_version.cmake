# The source revision is part of the version text; it is read once at configure time.
set(KESTRUM_SOURCE_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE _kestrum_revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _kestrum_revision_result ERROR_QUIET)
  if(_kestrum_revision_result EQUAL 0 AND _kestrum_revision)
    set(KESTRUM_SOURCE_REVISION "${_kestrum_revision}")
  endif()
endif()
