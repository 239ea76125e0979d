# Runs kestrum_geom (PROGRAM) in WORK_DIR on small models that fail part way or hold bytes outside
# UTF-8: each gives the same element count and the same OBJ byte for byte (or, with errors, no OBJ)
# on 1, 2, 3, 8 and 64 threads, and repeated runs on 8 threads print the same report.

cmake_minimum_required(VERSION 3.25)

function(run_geom out_var)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc MATCHES "^[01]$")
    message(FATAL_ERROR "kestrum_geom ${ARGN}: exit ${rc}\n${out}${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# A model of unit boxes: `products` is a list of "id|GlobalId|Name|representation" entries, where
# the GlobalId and the Name are exchange-file values ('...' or $) and each representation number r
# stands for the shape #r and its product definition #r + 1.
function(write_model path products)
  set(data "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
           "#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-5,#3,$);\n"
           "#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n#6=IFCEXTRUDEDAREASOLID(#5,$,#2,1.);\n"
           "#9=IFCLOCALPLACEMENT($,#3);\n")
  set(made "")
  foreach(product IN LISTS products)
    string(REPLACE "|" ";" fields "${product}")
    list(GET fields 0 id)
    list(GET fields 1 guid)
    list(GET fields 2 name)
    list(GET fields 3 shape)
    if(NOT shape IN_LIST made)
      math(EXPR definition "${shape} + 1")
      string(APPEND data "#${shape}=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#6));\n"
                         "#${definition}=IFCPRODUCTDEFINITIONSHAPE($,$,(#${shape}));\n")
      list(APPEND made ${shape})
    endif()
    string(APPEND data "#${id}=IFCBUILDINGELEMENTPROXY(${guid},$,${name},$,$,#9,#${definition},$,$);\n")
  endforeach()
  file(WRITE "${path}" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
    "FILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\n${data}ENDSEC;\nEND-ISO-10303-21;\n")
endfunction()

# Converts MODEL on 1, 2, 3, 8 and 64 threads: every run must make exactly the OBJ groups GROUPS,
# or, when the conversion logs errors, leave the OBJ unwritten and say so.
function(expect_same_on_every_thread_count model groups)
  get_filename_component(name "${model}" NAME_WE)
  list(LENGTH groups count)
  foreach(threads 1 2 3 8 64)
    set(obj "${WORK_DIR}/${name}-${threads}.obj")
    file(REMOVE "${obj}")
    run_geom(out "${model}" --threads ${threads} --obj "${obj}")
    if(NOT out MATCHES "^elements: ${count}\nerrors: ([0-9]+)\n")
      message(FATAL_ERROR "${name} on ${threads} threads: expected ${count} elements\n${out}")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL "0")
      string(FIND "${out}" "\nerror: ${obj} not written: the run logged " said)
      if(EXISTS "${obj}" OR said EQUAL -1)
        message(FATAL_ERROR "${name} on ${threads} threads: a run with errors wrote ${obj}\n${out}")
      endif()
      continue()
    endif()
    file(READ "${obj}" text)
    string(REGEX MATCHALL "(^|\n)o [^\n]*" found "${text}")
    string(REPLACE "\no " "" found "${found}")
    string(REGEX REPLACE "^o " "" found "${found}")
    if(NOT found STREQUAL groups)
      message(FATAL_ERROR "${name} on ${threads} threads: the groups\n${found}\nexpected\n${groups}")
    endif()
    if(threads EQUAL 1)
      set(one "${text}")
    elseif(NOT text STREQUAL one)
      message(FATAL_ERROR "${name}: the OBJ of ${threads} threads differs from that of 1 thread")
    endif()
  endforeach()
endfunction()

set(id_1 "product-24924924-9249-2492-4924-924924924901-body")
set(id_2 "product-24924924-9249-2492-4924-924924924902-body")

# #1100, #1101 and #1104 share one representation; #1101 has no GlobalId, so the shared
# conversion throws once #1100 has its element. Only #1000 and #1200 remain.
set(model "${WORK_DIR}/shared_record_throws.ifc")
write_model("${model}" "1000|'0aaaaaaaaaaaaaaaaaaaa1'|$|10;1100|'0aaaaaaaaaaaaaaaaaaaa3'|$|20;1101|$|$|20;\
1104|'0aaaaaaaaaaaaaaaaaaaa4'|$|20;1200|'0aaaaaaaaaaaaaaaaaaaa2'|$|30")
expect_same_on_every_thread_count("${model}" "${id_1};${id_2}")

# Bytes outside UTF-8 in every Name and GlobalId but one; #1100 and #1101 share a representation.
# Each product becomes an element, named without its GlobalId when that cannot be read.
string(ASCII 197 c5)
string(ASCII 255 ff)
string(ASCII 128 x80)
set(model "${WORK_DIR}/invalid_utf8.ifc")
write_model("${model}" "1000|'0aaaaaaaaaaaaaaaaaaaa1'|'w${ff}all'|10;1100|'0aaaaaaaaa${c5}aaaaaaaaaa3'|'${c5}'|20;\
1101|'${x80}'|'a${ff}b'|20;1200|'0aaaaaaaaaaaaaaaaaa${ff}a2'|'${x80}'|30")
expect_same_on_every_thread_count("${model}" "${id_1};product-product-body;product-product-body;product-product-body")

# Twenty records whose conversion throws, each logged on its own: whichever worker ends first,
# repeated runs on 8 threads print their errors in the same order.
set(products "")
foreach(i RANGE 1 20)
  math(EXPR shape "10 * ${i}")
  math(EXPR first "1000 + 2 * ${i}")
  math(EXPR second "${first} + 1")
  list(APPEND products "${first}|'0aaaaaaaaaaaaaaaaaaaa1'|$|${shape}" "${second}|$|$|${shape}")
endforeach()
set(model "${WORK_DIR}/failing_records.ifc")
write_model("${model}" "${products}")
run_geom(first_report "${model}" --threads 8)
if(NOT first_report MATCHES "^elements: 0\nerrors: ([0-9]+)\n")
  message(FATAL_ERROR "failing_records on 8 threads: unexpected report\n${first_report}")
endif()
foreach(run RANGE 1 4)
  run_geom(report "${model}" --threads 8)
  if(NOT report STREQUAL first_report)
    message(FATAL_ERROR
      "failing_records: run ${run} on 8 threads printed\n${report}\nthe first printed\n${first_report}")
  endif()
endforeach()
