# Runs kestrum_info (PROGRAM) in WORK_DIR on the built-in sample, on its own output, on damaged
# input and on bad command lines, and checks exit codes and the four lines it starts with, and the
# whole report of readings that stopped part way; then where its output goes, and that a write
# that fails leaves OUT as it was.

include(${CMAKE_CURRENT_LIST_DIR}/whole_output_checks.cmake)

function(expect_run exit_code head)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}" PARENT_SCOPE)
  if(NOT "${rc}" STREQUAL "${exit_code}")
    message(FATAL_ERROR "kestrum_info ${ARGN}: exit ${rc}, expected ${exit_code}\n${out}${err}")
  endif()
  string(FIND "${out}" "${head}" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "kestrum_info ${ARGN} starts with\n${out}\nexpected\n${head}")
  endif()
endfunction()

set(sample_head "status: 0\nschema: IFC4X3_TEST\ninstances: 50\nerrors: 0\n")
expect_run(0 "${sample_head}")
expect_run(0 "${sample_head}header:\n  FILE_DESCRIPTION(")
expect_run(0 "${sample_head}" --lazy --write "${WORK_DIR}/lazy.ifc")
expect_run(0 "${sample_head}" --paged --write "${WORK_DIR}/full.ifc")
expect_run(0 "${sample_head}" "${WORK_DIR}/lazy.ifc")
file(READ "${WORK_DIR}/lazy.ifc" lazy)
file(READ "${WORK_DIR}/full.ifc" full)
if(NOT lazy STREQUAL full)
  message(FATAL_ERROR "lazy and full reads wrote different texts")
endif()

set(header "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\nFILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\n")
file(WRITE "${WORK_DIR}/dangling.ifc" "${header}#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCPOLYLINE((#1,#99));\nENDSEC;\nEND-ISO-10303-21;\n")
expect_run(1 "status: 0\nschema: IFC4X3_TEST\ninstances: 2\nerrors: 1\n" "${WORK_DIR}/dangling.ifc")
# A lazy open parses instances (and finds their dangling references) only when they are used.
expect_run(0 "status: 0\nschema: IFC4X3_TEST\ninstances: 2\nerrors: 0\n" --lazy "${WORK_DIR}/dangling.ifc")
# Writing parses them, and the error met while writing keeps OUT from being replaced.
expect_run(1 "status: 0\nschema: IFC4X3_TEST\ninstances: 2\nerrors: 2\n" --lazy --write "${WORK_DIR}/out.ifc"
  "${WORK_DIR}/dangling.ifc")
file(WRITE "${WORK_DIR}/truncated.ifc" "${header}#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCPOLYLINE((#1,")
expect_run(1 "status: 0\nschema: IFC4X3_TEST\ninstances: 2\nerrors: 2\n" --lazy "${WORK_DIR}/truncated.ifc")
file(WRITE "${WORK_DIR}/unknown_schema.ifc" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\nFILE_SCHEMA(('NO_SUCH_SCHEMA'));\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n")
expect_run(1 "status: 3\nschema: -\ninstances: 0\nerrors: " "${WORK_DIR}/unknown_schema.ifc")
file(WRITE "${WORK_DIR}/not_step.ifc" "\x7fELF garbage ( ; ) #\n")
expect_run(1 "status: " "${WORK_DIR}/not_step.ifc")
# One byte outside UTF-8 in an entity name is reported like any unknown entity, the name as it was
# given.
string(ASCII 197 stray_byte)
file(WRITE "${WORK_DIR}/stray_byte.ifc" "${header}#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCBEA${stray_byte}((#1));\nENDSEC;\nEND-ISO-10303-21;\n")
expect_run(1 "status: 0\nschema: IFC4X3_TEST\ninstances: 1\nerrors: 1\n" "${WORK_DIR}/stray_byte.ifc")
execute_process(COMMAND "${PROGRAM}" "${WORK_DIR}/stray_byte.ifc" OUTPUT_VARIABLE out)
string(FIND "${out}" "\nerror: Entity with name 'IFCBEA${stray_byte}' not found" named)
if(named EQUAL -1)
  message(FATAL_ERROR "kestrum_info on a stray byte does not name the entity\n${out}")
endif()
expect_run(1 "status: 1\nschema: -\ninstances: 0\nerrors: 1\n" "${WORK_DIR}/missing.ifc")
file(REMOVE_RECURSE "${WORK_DIR}/no_store")
file(MAKE_DIRECTORY "${WORK_DIR}/no_store")
expect_run(1 "status: 1\nschema: -\ninstances: 0\nerrors: 1\nerror: ${WORK_DIR}/no_store is a directory that holds no store\n"
  "${WORK_DIR}/no_store")
expect_run(2 "" --no-such-option)
# The build tree's program falls back on its sample, so its usage shows FILE as optional.
execute_process(COMMAND "${PROGRAM}" --no-such-option ERROR_VARIABLE usage)
if(NOT usage STREQUAL "kestrum_info: unknown option '--no-such-option'\nusage: kestrum_info [--lazy] [--paged] [--write OUT] [FILE]\n       kestrum_info --store DIR [--write OUT] [FILE]\n")
  message(FATAL_ERROR "the build tree's kestrum_info shows the usage\n${usage}")
endif()
# Wrong command lines: exit 2, what was wrong, then the usage. Each case is the arguments and the
# reason, split at "|".
foreach(wrong "-x.ifc|unknown option '-x.ifc'" "a.ifc;--write|--write needs a value" "--store|--store needs a value"
              "a.ifc;b.ifc|one FILE only, not also 'b.ifc'" "--;a.ifc;--lazy|one FILE only, not also '--lazy'"
              "--store;st;--lazy|--lazy and --paged concern reading STEP text, not a store")
  string(FIND "${wrong}" "|" bar)
  string(SUBSTRING "${wrong}" 0 ${bar} arguments)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${wrong}" ${bar} -1 reason)
  execute_process(COMMAND "${PROGRAM}" ${arguments} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "2" OR NOT out STREQUAL "" OR NOT err MATCHES "^kestrum_info: ([^\n]*)\nusage: "
     OR NOT CMAKE_MATCH_1 STREQUAL reason)
    message(FATAL_ERROR "kestrum_info ${arguments}: exit ${rc}, expected 2 and the reason ${reason}\n${out}${err}")
  endif()
endforeach()
# "--" ends the options: what follows is FILE, whatever it starts with.
file(COPY_FILE "${WORK_DIR}/full.ifc" "${WORK_DIR}/-dash.ifc")
execute_process(COMMAND "${PROGRAM}" -- -dash.ifc WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
string(FIND "${out}" "${sample_head}" at)
if(NOT rc STREQUAL "0" OR NOT at EQUAL 0)
  message(FATAL_ERROR "kestrum_info -- -dash.ifc: exit ${rc}\n${out}")
endif()

# A report that cannot be written is no success, and the error stream says why.
execute_process(COMMAND "${PROGRAM}" OUTPUT_FILE /dev/full RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc STREQUAL "1" OR NOT err STREQUAL "kestrum_info: Cannot write the report to the standard output: No space left on device\n")
  message(FATAL_ERROR "kestrum_info with its report to /dev/full: exit ${rc}\n${err}")
endif()

# A reading that stopped part way reports what it read up to there, a path that did not open
# reports nothing read, and OUT is replaced only by a run with no error, from a model read whole:
# otherwise the report says why it was not written. Each case is the arguments and the whole
# report, split at "|"; each exits 1 and leaves OUT as it was.
set(stopped "${WORK_DIR}/stopped")
file(REMOVE_RECURSE "${stopped}")
file(MAKE_DIRECTORY "${stopped}")
set(out "${stopped}/kept.ifc")
file(WRITE "${out}" "old\n")
file(WRITE "${stopped}/bad_token.ifc" "${header}#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCPOLYLINE((#1,@));\n#3=IFCCARTESIANPOINT((1.,0.,0.));\nENDSEC;\nEND-ISO-10303-21;\n")
file(WRITE "${stopped}/cut_header.ifc" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\n")
file(WRITE "${stopped}/empty.ifc" "")
set(read_header "header:\n  FILE_DESCRIPTION(('x'),'2;1')\n  FILE_NAME('a','b',('c'),('d'),'e','f','g')\n")
set(bad_token "error: token @ at offset 194 invalid valid token")
set(dangling "error: Instance reference #99 used by instance #2 at attribute index 0 not found at offset 194")
foreach(case
    "${stopped}/bad_token.ifc|status: 4\nschema: IFC4X3_TEST\ninstances: 1\nerrors: 1\n${read_header}  FILE_SCHEMA(('IFC4X3_TEST'))\ninstances per type:\n  IfcCartesianPoint 1\n${bad_token}\n"
    "--write;${out};${stopped}/bad_token.ifc|status: 4\nschema: IFC4X3_TEST\ninstances: 1\nerrors: 2\n${read_header}  FILE_SCHEMA(('IFC4X3_TEST'))\ninstances per type:\n  IfcCartesianPoint 1\n${bad_token}\nerror: ${out} not written: reading stopped with status 4\n"
    # A lazy open parses the damaged instance only when writing meets it, which logs it.
    "--lazy;--write;${out};${stopped}/bad_token.ifc|status: 0\nschema: IFC4X3_TEST\ninstances: 3\nerrors: 2\n${read_header}  FILE_SCHEMA(('IFC4X3_TEST'))\ninstances per type:\n  IfcCartesianPoint 2\n  IfcPolyline 1\nerror: Instance #2 could not be loaded: token @ at offset 194 invalid valid token\nerror: ${out} not written: token @ at offset 194 invalid valid token\n"
    "${WORK_DIR}/unknown_schema.ifc|status: 3\nschema: -\ninstances: 0\nerrors: 2\n${read_header}  FILE_SCHEMA(('NO_SUCH_SCHEMA'))\ninstances per type:\nerror: No schema named NO_SUCH_SCHEMA\nerror: No support for file schema encountered (NO_SUCH_SCHEMA)\n"
    "--write;${out};${stopped}/cut_header.ifc|status: 2\nschema: -\ninstances: 0\nerrors: 3\n${read_header}  FILE_SCHEMA($)\ninstances per type:\nerror: Unexpected end of file in the header section at offset 97\nerror: No support for file schema encountered ()\nerror: ${out} not written: reading stopped with status 2\n"
    "--write;${out};${stopped}/missing.ifc|status: 1\nschema: -\ninstances: 0\nerrors: 2\nerror: Failed to open file \"${stopped}/missing.ifc\": No such file or directory\nerror: ${out} not written: reading stopped with status 1\n"
    "--write;${out};${stopped}/empty.ifc|status: 1\nschema: -\ninstances: 0\nerrors: 2\nerror: Failed to open file \"${stopped}/empty.ifc\": it is empty\nerror: ${out} not written: reading stopped with status 1\n"
    # Read whole (status 0), but with an error logged while reading or, lazily, while writing.
    "--write;${out};${WORK_DIR}/dangling.ifc|status: 0\nschema: IFC4X3_TEST\ninstances: 2\nerrors: 2\n${read_header}  FILE_SCHEMA(('IFC4X3_TEST'))\ninstances per type:\n  IfcCartesianPoint 1\n  IfcPolyline 1\n${dangling}\nerror: ${out} not written: the run logged 1 error\n"
    "--lazy;--write;${out};${WORK_DIR}/dangling.ifc|status: 0\nschema: IFC4X3_TEST\ninstances: 2\nerrors: 2\n${read_header}  FILE_SCHEMA(('IFC4X3_TEST'))\ninstances per type:\n  IfcCartesianPoint 1\n  IfcPolyline 1\n${dangling}\nerror: ${out} not written: the run logged 1 error\n")
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} arguments)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected)
  expect_run(1 "${expected}" ${arguments})
  if(NOT output STREQUAL expected)
    message(FATAL_ERROR "kestrum_info ${arguments} reports\n${output}\nexpected\n${expected}")
  endif()
  file(READ "${out}" kept)
  if(NOT kept STREQUAL "old\n")
    message(FATAL_ERROR "kestrum_info ${arguments} left ${out} holding\n${kept}")
  endif()
endforeach()

function(expect_text file expected)
  file(READ "${file}" text)
  if(NOT text STREQUAL expected)
    message(FATAL_ERROR "${file} holds\n${text}")
  endif()
endfunction()

set(outputs "${WORK_DIR}/outputs")
file(REMOVE_RECURSE "${outputs}")
file(MAKE_DIRECTORY "${outputs}/target")
# The whole output replaces OUT, which keeps its permissions.
file(WRITE "${outputs}/kept.ifc" "old\n")
file(CHMOD "${outputs}/kept.ifc" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
expect_run(0 "${sample_head}" --write "${outputs}/kept.ifc")
expect_text("${outputs}/kept.ifc" "${full}")
expect_permissions("${outputs}/kept.ifc" 640)
# Through a symbolic link, the file the link leads to is written, and the link stays.
file(CREATE_LINK "target/linked.ifc" "${outputs}/link.ifc" SYMBOLIC)
expect_run(0 "${sample_head}" --write "${outputs}/link.ifc")
expect_text("${outputs}/target/linked.ifc" "${full}")
if(NOT IS_SYMLINK "${outputs}/link.ifc")
  message(FATAL_ERROR "writing through ${outputs}/link.ifc replaced the link")
endif()
# Devices and pipes are written in place.
expect_run(0 "${sample_head}" --write /dev/null)
execute_process(COMMAND stat -c %F /dev/null OUTPUT_VARIABLE kind OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT kind STREQUAL "character special file")
  message(FATAL_ERROR "writing /dev/null made it a ${kind}")
endif()
expect_run(1 "status: 0\nschema: IFC4X3_TEST\ninstances: 50\nerrors: 1\n" --write /dev/full)
string(FIND "${output}" "\nerror: Cannot write /dev/full: No space left on device\n" said)
execute_process(COMMAND "${PROGRAM}" --write /dev/stdout OUTPUT_VARIABLE piped)
string(FIND "${piped}" "${full}" whole)
if(said EQUAL -1 OR whole EQUAL -1)
  message(FATAL_ERROR "writing a device or a pipe in place failed\n${output}\n${piped}")
endif()
# A write that fails says why, and leaves OUT as it was, whether it existed or not, with nothing
# beside it.
file(WRITE "${outputs}/old.ifc" "old\n")
foreach(out old.ifc new.ifc)
  run_size_limited(1 report rc "${PROGRAM}" --write "${outputs}/${out}")
  string(FIND "${report}" "\nerror: Cannot write ${outputs}/${out}: File too large\n" said)
  if(NOT rc STREQUAL "1" OR said EQUAL -1)
    message(FATAL_ERROR "writing ${out} beyond the file-size limit: exit ${rc}\n${report}")
  endif()
endforeach()
expect_text("${outputs}/old.ifc" "old\n")
expect_entries("${outputs}" kept.ifc link.ifc old.ifc target)
