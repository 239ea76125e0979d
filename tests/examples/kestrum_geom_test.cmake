# Runs kestrum_geom (PROGRAM) in WORK_DIR on one sample (SAMPLE, expecting ELEMENTS elements) on 1
# and 4 threads: the two OBJ files must be equal byte for byte, the element count must be the one
# kept below, and every error must be a refused entity ("Unsupported ...") or an opening the
# polyhedral kernel cannot subtract (GEO033). Without SAMPLE it checks the command line, the
# choice of the writer by OUT's extension, how OUT is replaced and a report that cannot be written
# instead.

include(${CMAKE_CURRENT_LIST_DIR}/whole_output_checks.cmake)

function(run_geom out_var rc_var)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_var} "${out}${err}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

if(NOT SAMPLE)
  # Wrong command lines: exit 2, the reason, then the usage line. Each case is the arguments and
  # the reason, split at "|".
  foreach(wrong "|no FILE given" "--threads;2|no FILE given" "a.ifc;--threads|--threads needs a value"
                "a.ifc;--threads;0|--threads needs a whole number of at least 1, not '0'"
                "a.ifc;--threads;x|--threads needs a whole number of at least 1, not 'x'"
                "a.ifc;--threads;2x|--threads needs a whole number of at least 1, not '2x'"
                "a.ifc;--obj|--obj needs a value" "a.ifc;b.ifc|one FILE only, not also 'b.ifc'"
                "a.ifc;--what|unknown option '--what'" "-x.ifc|unknown option '-x.ifc'"
                "--;a.ifc;--obj|one FILE only, not also '--obj'")
    string(FIND "${wrong}" "|" bar)
    string(SUBSTRING "${wrong}" 0 ${bar} arguments)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${wrong}" ${bar} -1 reason)
    run_geom(out rc ${arguments})
    string(FIND "${out}" "kestrum_geom: ${reason}\nusage: kestrum_geom FILE" at)
    if(NOT rc STREQUAL "2" OR at EQUAL -1)
      message(FATAL_ERROR "kestrum_geom ${arguments}: exit ${rc}, expected 2 and the reason ${reason}\n${out}")
    endif()
  endforeach()
  run_geom(out rc "${WORK_DIR}/missing.ifc")
  if(NOT rc STREQUAL "1" OR NOT out MATCHES "^elements: 0\nerrors: [1-9]")
    message(FATAL_ERROR "kestrum_geom on a missing file: exit ${rc}\n${out}")
  endif()
  # "--" ends the options: what follows is FILE, whatever it starts with.
  run_geom(out rc -- -missing.ifc)
  if(NOT rc STREQUAL "1" OR NOT out MATCHES "^elements: 0\nerrors: [1-9][^\n]*\n.*Cannot read -missing.ifc")
    message(FATAL_ERROR "kestrum_geom -- -missing.ifc: exit ${rc}\n${out}")
  endif()
  # An OUT whose name chooses no serializer is refused with the reason before anything is read, so
  # the missing input goes unmentioned. Each case is OUT and the reason, split at "|".
  file(MAKE_DIRECTORY "${WORK_DIR}/folder.obj")
  foreach(wrong "${WORK_DIR}/folder.obj|it names a folder, not a file whose extension chooses the geometry serializer"
                "${WORK_DIR}/new/|it names a folder, not a file whose extension chooses the geometry serializer"
                "${WORK_DIR}/plain|the name has no extension to choose the geometry serializer by"
                "${WORK_DIR}/dot.|the name has an empty extension to choose the geometry serializer by")
    string(FIND "${wrong}" "|" bar)
    string(SUBSTRING "${wrong}" 0 ${bar} output)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${wrong}" ${bar} -1 reason)
    run_geom(out rc "${WORK_DIR}/missing.ifc" --obj "${output}")
    if(NOT rc STREQUAL "1" OR NOT out STREQUAL "elements: 0\nerrors: 1\nerror: Cannot write ${output}: ${reason}\n")
      message(FATAL_ERROR "kestrum_geom writing ${output}: exit ${rc}\n${out}")
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${WORK_DIR}/no_store")
  run_geom(out rc "${WORK_DIR}/no_store")
  if(NOT rc STREQUAL "1" OR NOT out STREQUAL "elements: 0\nerrors: 1\nerror: ${WORK_DIR}/no_store is a directory that holds no store\n")
    message(FATAL_ERROR "kestrum_geom on a folder that holds no store: exit ${rc}\n${out}")
  endif()
  # The extension of OUT picks the geometry serializer, in any letter case.
  run_geom(out rc "${WORK_DIR}/missing.ifc" --obj "${WORK_DIR}/none.txt")
  if(NOT rc STREQUAL "1" OR NOT out STREQUAL "elements: 0\nerrors: 1\nerror: No geometry serializer registered for .txt\n")
    message(FATAL_ERROR "kestrum_geom writing .txt: exit ${rc}\n${out}")
  endif()
  # A run whose input does not open writes nothing.
  file(REMOVE "${WORK_DIR}/empty.OBJ")
  run_geom(out rc "${WORK_DIR}/missing.ifc" --obj "${WORK_DIR}/empty.OBJ")
  if(EXISTS "${WORK_DIR}/empty.OBJ" OR out MATCHES "No geometry serializer")
    message(FATAL_ERROR "kestrum_geom writing .OBJ of a missing input: exit ${rc}\n${out}")
  endif()

  # One byte outside UTF-8 in an entity name: the program reports the unknown entity, named as it
  # was given, and ends with its report.
  string(ASCII 197 stray_byte)
  set(model "${WORK_DIR}/stray_byte.ifc")
  file(WRITE "${model}" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
    "FILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#2=IFCBEA${stray_byte}($,$,$,$,$,$,$,$,$);\nENDSEC;\nEND-ISO-10303-21;\n")
  run_geom(out rc "${model}")
  string(FIND "${out}" "IFCBEA${stray_byte}'" named)
  if(NOT rc STREQUAL "1" OR NOT out MATCHES "^elements: 0\nerrors: [1-9][0-9]*\n(error: [^\n]*\n)+$"
     OR named EQUAL -1 OR out MATCHES "Cannot read a log line")
    message(FATAL_ERROR "kestrum_geom on a stray byte: exit ${rc}\n${out}")
  endif()

  # Two unit boxes: #20 moved to (10, 20, 30), #10 where it was made. The groups come by product id,
  # the vertices in world coordinates.
  set(model "${WORK_DIR}/two_boxes.ifc")
  file(WRITE "${model}" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
    "FILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n"
    "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
    "#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-5,#3,$);\n"
    "#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n#6=IFCEXTRUDEDAREASOLID(#5,$,#2,1.);\n"
    "#7=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#6));\n#8=IFCPRODUCTDEFINITIONSHAPE($,$,(#7));\n"
    "#9=IFCLOCALPLACEMENT($,#3);\n"
    "#10=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa1',$,$,$,$,#9,#8,$,$);\n"
    "#11=IFCCARTESIANPOINT((10.,20.,30.));\n#12=IFCAXIS2PLACEMENT3D(#11,$,$);\n#13=IFCLOCALPLACEMENT($,#12);\n"
    "#14=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#6));\n#15=IFCPRODUCTDEFINITIONSHAPE($,$,(#14));\n"
    "#20=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaaaa2',$,$,$,$,#13,#15,$,$);\n"
    "ENDSEC;\nEND-ISO-10303-21;\n")
  # OUT is replaced and keeps its permissions.
  file(WRITE "${WORK_DIR}/two_boxes.obj" "old\n")
  file(CHMOD "${WORK_DIR}/two_boxes.obj" PERMISSIONS OWNER_READ OWNER_WRITE)
  run_geom(out rc "${model}" --obj "${WORK_DIR}/two_boxes.obj")
  if(NOT rc STREQUAL "0" OR NOT out STREQUAL "elements: 2\nerrors: 0\n")
    message(FATAL_ERROR "kestrum_geom on two boxes: exit ${rc}\n${out}")
  endif()
  expect_permissions("${WORK_DIR}/two_boxes.obj" 600)
  file(READ "${WORK_DIR}/two_boxes.obj" obj)
  string(REGEX MATCHALL "o [^\n]*\n(v [^\n]*\n)*" groups "${obj}")
  set(expected_0 "v -0.5 -0.5 0;v -0.5 -0.5 1;v -0.5 0.5 0;v -0.5 0.5 1;v 0.5 -0.5 0;v 0.5 -0.5 1;v 0.5 0.5 0;v 0.5 0.5 1")
  set(expected_1 "v 10.5 19.5 30;v 10.5 19.5 31;v 10.5 20.5 30;v 10.5 20.5 31;v 9.5 19.5 30;v 9.5 19.5 31;v 9.5 20.5 30;v 9.5 20.5 31")
  foreach(i 0 1)
    list(GET groups ${i} group)
    string(REGEX MATCHALL "v [^\n]*" corners "${group}")
    list(REMOVE_DUPLICATES corners)
    list(SORT corners)
    if(NOT "${corners}" STREQUAL "${expected_${i}}")
      message(FATAL_ERROR "group ${i} of the two boxes has the corners\n${corners}\nexpected\n${expected_${i}}")
    endif()
  endforeach()
  file(REMOVE "${WORK_DIR}/two_boxes.OBJ")
  run_geom(out rc "${model}" --obj "${WORK_DIR}/two_boxes.OBJ")
  file(READ "${WORK_DIR}/two_boxes.OBJ" upper_case_obj)
  if(NOT rc STREQUAL "0" OR NOT upper_case_obj STREQUAL obj)
    message(FATAL_ERROR "kestrum_geom writing .OBJ: exit ${rc}\n${out}")
  endif()
  # A write that fails says why and leaves OUT as it was, with nothing beside it.
  run_size_limited(0 out rc "${PROGRAM}" "${model}" --obj "${WORK_DIR}/two_boxes.obj")
  if(NOT rc STREQUAL "1" OR NOT out STREQUAL "elements: 2\nerrors: 1\nerror: Cannot write ${WORK_DIR}/two_boxes.obj: File too large\n")
    message(FATAL_ERROR "kestrum_geom beyond the file-size limit: exit ${rc}\n${out}")
  endif()
  file(READ "${WORK_DIR}/two_boxes.obj" kept)
  file(GLOB left "${WORK_DIR}/.two_boxes.obj.*")
  if(NOT kept STREQUAL obj OR left)
    message(FATAL_ERROR "a write of two_boxes.obj that failed left\n${kept}\nand ${left}")
  endif()
  # A conversion error keeps OUT as it was, whether it existed or not, with nothing beside it:
  # #21 has no GlobalId and shares the representation of #20, so its conversion throws.
  file(READ "${model}" two_boxes)
  string(REPLACE "ENDSEC;\nEND-ISO" "#21=IFCBUILDINGELEMENTPROXY($,$,$,$,$,#13,#15,$,$);\nENDSEC;\nEND-ISO" failing "${two_boxes}")
  file(WRITE "${WORK_DIR}/failing.ifc" "${failing}")
  file(REMOVE_RECURSE "${WORK_DIR}/kept")
  file(MAKE_DIRECTORY "${WORK_DIR}/kept")
  file(WRITE "${WORK_DIR}/kept/old.obj" "old\n")
  foreach(case "old.obj|old\n" "new.obj|")
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${case}" ${bar} -1 before)
    set(kept "${WORK_DIR}/kept/${name}")
    run_geom(out rc "${WORK_DIR}/failing.ifc" --obj "${kept}")
    string(REGEX MATCH "^elements: 1\nerrors: ([0-9]+)\n" head "${out}")
    math(EXPR logged "0${CMAKE_MATCH_1} - 1")
    string(FIND "${out}" "\nerror: ${kept} not written: the run logged ${logged} errors\n" said)
    set(after "")
    if(EXISTS "${kept}")
      file(READ "${kept}" after)
    endif()
    if(NOT rc STREQUAL "1" OR NOT head OR said EQUAL -1
       OR NOT after STREQUAL before OR (before STREQUAL "" AND EXISTS "${kept}"))
      message(FATAL_ERROR "kestrum_geom with a conversion error writing ${name}: exit ${rc}\n${out}\nleft\n${after}")
    endif()
  endforeach()
  expect_entries("${WORK_DIR}/kept" old.obj)
  # A report that cannot be written is no success, and the error stream says why.
  execute_process(COMMAND "${PROGRAM}" "${model}" OUTPUT_FILE /dev/full RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc STREQUAL "1" OR NOT err STREQUAL "kestrum_geom: Cannot write the report to the standard output: No space left on device\n")
    message(FATAL_ERROR "kestrum_geom with its report to /dev/full: exit ${rc}\n${err}")
  endif()
  return()
endif()

get_filename_component(name "${SAMPLE}" NAME_WE)
# OUT is replaced only by a run with no error; a run with errors leaves it missing and says so.
set(objs "")
foreach(threads 1 4)
  set(obj "${WORK_DIR}/${name}-${threads}.obj")
  file(REMOVE "${obj}")
  run_geom(out rc "${SAMPLE}" --threads ${threads} --obj "${obj}")
  if(NOT out MATCHES "^elements: ([0-9]+)\nerrors: ([0-9]+)\n")
    message(FATAL_ERROR "${name} on ${threads} threads: unexpected output\n${out}")
  endif()
  set(elements "${CMAKE_MATCH_1}")
  set(errors "${CMAKE_MATCH_2}")
  if(NOT elements STREQUAL ELEMENTS)
    message(FATAL_ERROR "${name} on ${threads} threads: ${elements} elements, expected ${ELEMENTS}\n${out}")
  endif()
  if(errors STREQUAL "0")
    set(expected_rc 0)
  else()
    set(expected_rc 1)
    math(EXPR before "${errors} - 1")
    string(FIND "${out}" "\nerror: ${obj} not written: the run logged ${before} error" said)
    if(EXISTS "${obj}" OR said EQUAL -1)
      message(FATAL_ERROR "${name} on ${threads} threads: a run with errors wrote or did not explain ${obj}\n${out}")
    endif()
  endif()
  if(NOT rc STREQUAL expected_rc)
    message(FATAL_ERROR "${name} on ${threads} threads: exit ${rc} with ${errors} errors\n${out}")
  endif()
  string(REGEX MATCHALL "error: [^\n]*" lines "${out}")
  list(LENGTH lines listed)
  if(NOT listed EQUAL errors)
    message(FATAL_ERROR "${name} on ${threads} threads: ${listed} error lines for ${errors} errors\n${out}")
  endif()
  foreach(line IN LISTS lines)
    # An error about a product names it after the text.
    if(NOT line MATCHES "Unsupported Ifc[A-Za-z0-9]+('|$|: #[0-9]+=Ifc[A-Za-z]+\\(')" AND
       NOT line MATCHES "^error: \\[GEO033\\] Failed to process openings for: #[0-9]+=Ifc[A-Za-z]+\\('" AND
       NOT line STREQUAL "error: ${obj} not written: the run logged ${before} errors" AND
       NOT line STREQUAL "error: ${obj} not written: the run logged 1 error")
      message(FATAL_ERROR "${name} on ${threads} threads: unexpected ${line}")
    endif()
  endforeach()
  list(APPEND objs "${obj}")
endforeach()
if(NOT errors STREQUAL "0")
  return()
endif()
list(GET objs 0 one)
list(GET objs 1 four)
file(READ "${one}" one_text)
file(READ "${four}" four_text)
if(NOT one_text STREQUAL four_text)
  message(FATAL_ERROR "${name}: the OBJ files of 1 and 4 threads differ")
endif()
string(REGEX MATCHALL "(^|\n)o [^\n]*" groups "${one_text}")
list(LENGTH groups group_count)
if(NOT group_count EQUAL ELEMENTS)
  message(FATAL_ERROR "${name}: ${group_count} OBJ groups for ${ELEMENTS} elements")
endif()
