# Converts every sample file (and a generated one, and one with a "*" where the schema derives
# nothing) into a store with kestrum_info (PROGRAM), then writes the store back: the text must be
# exactly what writing the file itself gives. Also checks that a directory that is not empty is
# refused, that a FILE that cannot be read is refused with the reason, that an import that fails
# leaves its directory as it was, and that a damaged header record, made by DRIVER, is reported as
# an error and leaves the output of --write as it was, saying why.

include(${CMAKE_CURRENT_LIST_DIR}/whole_output_checks.cmake)

function(run exit_code)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT "${rc}" STREQUAL "${exit_code}")
    message(FATAL_ERROR "kestrum_info ${ARGN}: exit ${rc}, expected ${exit_code}\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(GLOB samples "${SAMPLES_DIR}/*.ifc")
if(PYTHON)
  execute_process(COMMAND "${PYTHON}" "${GENERATOR}" --mb 0.3 "${WORK_DIR}/generated.ifc" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the generator failed")
  endif()
  list(APPEND samples "${WORK_DIR}/generated.ifc")
endif()
file(WRITE "${WORK_DIR}/star.ifc" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\nFILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\n#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT(*);\nENDSEC;\nEND-ISO-10303-21;\n")
list(APPEND samples "${WORK_DIR}/star.ifc")
list(LENGTH samples count)
if(count LESS 2)
  message(FATAL_ERROR "no samples found in ${SAMPLES_DIR}")
endif()

set(n 0)
foreach(sample IN LISTS samples)
  math(EXPR n "${n} + 1")
  set(last_sample "${sample}")
  execute_process(COMMAND "${PROGRAM}" --write "${WORK_DIR}/${n}.memory.ifc" "${sample}" RESULT_VARIABLE expected
    OUTPUT_VARIABLE memory_report)
  run(${expected} --store "${WORK_DIR}/${n}.store" "${sample}")
  if(NOT output STREQUAL memory_report)
    message(FATAL_ERROR "${sample}: the store's report differs\n${output}\nfrom\n${memory_report}")
  endif()
  run(${expected} --store "${WORK_DIR}/${n}.store" --write "${WORK_DIR}/${n}.store.ifc")
  file(READ "${WORK_DIR}/${n}.memory.ifc" memory)
  file(READ "${WORK_DIR}/${n}.store.ifc" store)
  if(NOT memory STREQUAL store)
    message(FATAL_ERROR "${sample}: the store wrote a different text")
  endif()
endforeach()

# The store of the last sample is there: converting into it again is refused.
run(1 --store "${WORK_DIR}/${n}.store" "${last_sample}")

# A FILE that cannot be read is no import, and the reason is what reading it logged, as a plain
# open reports it. Each case is FILE and the reason, split at "|".
file(WRITE "${WORK_DIR}/unknown_schema.ifc" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\nFILE_SCHEMA(('NO_SUCH_SCHEMA'));\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n")
foreach(case "${WORK_DIR}/missing.ifc|Failed to open file \"${WORK_DIR}/missing.ifc\": No such file or directory"
             "${WORK_DIR}/unknown_schema.ifc|No schema named NO_SUCH_SCHEMA; No support for file schema encountered (NO_SUCH_SCHEMA)")
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} input)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 reason)
  execute_process(COMMAND "${PROGRAM}" --store "${WORK_DIR}/unread.store" "${input}" RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "1" OR NOT out STREQUAL "" OR NOT err STREQUAL "kestrum_info: Cannot read ${input}: ${reason}\n"
     OR EXISTS "${WORK_DIR}/unread.store")
    message(FATAL_ERROR "kestrum_info --store on ${input}: exit ${rc}\n${out}${err}")
  endif()
endforeach()

# A FILE read with errors makes no store, and the import says so in the same form.
file(WRITE "${WORK_DIR}/dangling.ifc" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\nFILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\n#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCPOLYLINE((#1,#99));\nENDSEC;\nEND-ISO-10303-21;\n")
execute_process(COMMAND "${PROGRAM}" --store "${WORK_DIR}/dangling.store" "${WORK_DIR}/dangling.ifc" RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "1" OR NOT out STREQUAL "" OR EXISTS "${WORK_DIR}/dangling.store" OR NOT err STREQUAL
   "kestrum_info: Cannot create a store at ${WORK_DIR}/dangling.store: ${WORK_DIR}/dangling.ifc was read with errors\n")
  message(FATAL_ERROR "kestrum_info --store on a file read with errors: exit ${rc}\n${out}${err}")
endif()

# An import that fails when its store has grown past the file-size limit leaves the directory as
# it was, missing or empty, and nothing beside it. The largest sample reaches the limit in the
# middle of its import.
set(largest_size 0)
foreach(sample IN LISTS samples)
  file(SIZE "${sample}" size)
  if(size GREATER largest_size)
    set(largest_size ${size})
    set(largest "${sample}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}/limited/empty")
# The failure names the directory, never the hidden folder the store was made in (by its own form:
# a build folder may be named kestrum-0.1.0), and is said alone, as every failed import is.
foreach(directory missing empty)
  set(at "${WORK_DIR}/limited/${directory}")
  run_size_limited(64 report rc "${PROGRAM}" --store "${at}" "${largest}")
  if(NOT rc STREQUAL "1" OR NOT report MATCHES "^kestrum_info: Cannot create a store at ${at}: [^\n]*File too large\n$"
     OR report MATCHES "\\.kestrum-import-[0-9a-f]+")
    message(FATAL_ERROR "an import beyond the file-size limit: exit ${rc}\n${report}")
  endif()
endforeach()
expect_entries("${WORK_DIR}/limited" empty)
expect_entries("${WORK_DIR}/limited/empty")

# A header record whose tag byte names no kind of value is an error, not the end of the program.
execute_process(COMMAND "${DRIVER}" damage-header "${WORK_DIR}/${n}.store" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the driver could not damage the store: ${err}")
endif()
run(1 --store "${WORK_DIR}/${n}.store")
string(FIND "${output}" "error: Cannot read the header entity FILE_NAME: Invalid data encountered\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the damaged header record was not reported\n${output}")
endif()
# Writing stops at the damaged record, OUT keeps what it held, and the report says why.
file(WRITE "${WORK_DIR}/kept.ifc" "old\n")
run(1 --store "${WORK_DIR}/${n}.store" --write "${WORK_DIR}/kept.ifc")
file(READ "${WORK_DIR}/kept.ifc" kept)
string(FIND "${output}" "\nerror: ${WORK_DIR}/kept.ifc not written: Invalid data encountered\n" said)
if(NOT kept STREQUAL "old\n" OR said EQUAL -1)
  message(FATAL_ERROR "a write that failed left\n${kept}\nand reported\n${output}")
endif()
