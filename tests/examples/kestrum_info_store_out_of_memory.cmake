# kestrum_info (PROGRAM) converting a model into a store while memory runs out inside RocksDB (through
# PRELOAD, a failing operator new): in its write of a long value, and in a point read (a setter's read
# of the value it replaces, which leaves RocksDB's record of the thread in use). Each run ends with the
# reason and exit code 1, within a bounded time, never by an abort, and leaves nothing in the store's
# folder.

set(folder "${WORK_DIR}/folder")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${folder}")
string(REPEAT "x" 1572864 long_name)
file(WRITE "${WORK_DIR}/long.ifc" "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\nFILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\n#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'${long_name}',$,$,$,$,$,$);\nENDSEC;\nEND-ISO-10303-21;\n")

# rocksdb::DBImpl::GetImpl(ReadOptions const&, Slice const&, GetImplOptions&), RocksDB 7.8's point read.
set(point_read "_ZN7rocksdb6DBImpl7GetImplERKNS_11ReadOptionsERKNS_5SliceERNS0_14GetImplOptionsE")
set(asan_options "$ENV{ASAN_OPTIONS}")
foreach(failing "KESTRUM_FAILING_ROCKSDB_BYTES=1048576" "KESTRUM_FAILING_ROCKSDB_CALL=${point_read}")
  string(REGEX MATCH "^([^=]+)=(.*)$" matched "${failing}")
  set(variable "${CMAKE_MATCH_1}")
  # The program is started directly, with its environment set here: a program in between (`cmake -E env`)
  # would report a program killed by a signal as a plain exit code 1, where the result is then the signal.
  # A sanitized program wants its run-time library first; the preloaded one is harmless before it.
  set(ENV{LD_PRELOAD} "${PRELOAD}")
  set(ENV{${variable}} "${CMAKE_MATCH_2}")
  set(ENV{ASAN_OPTIONS} "${asan_options}:verify_asan_link_order=0")
  execute_process(COMMAND "${PROGRAM}" --store "${folder}/store" "${WORK_DIR}/long.ifc"
    TIMEOUT 120 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  unset(ENV{LD_PRELOAD})
  unset(ENV{${variable}})
  set(ENV{ASAN_OPTIONS} "${asan_options}")
  if(NOT rc STREQUAL "1")
    message(FATAL_ERROR "kestrum_info --store with ${failing}: exit ${rc}, expected 1\n${out}${err}")
  endif()
  set(reason "kestrum_info: Cannot create a store at ${folder}/store: The store stopped after memory ran out")
  string(FIND "${err}" "${reason}" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "kestrum_info --store with ${failing} did not say\n${reason}\nbut\n${err}")
  endif()
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(left)
    message(FATAL_ERROR "kestrum_info --store with ${failing} left ${left}")
  endif()
endforeach()
