# Checks the built plug-in's dynamic interface: exactly the five entry points
# exported, its SONAME, and the runtime and framework as load-time
# dependencies (the entry points bound at start-up rely on the runtime being
# one). Usage: cmake -DNM=<nm> -DREADELF=<readelf> -DLIB=<plug-in> -P CheckPluginExports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed2)
if(failed OR failed2)
  message(FATAL_ERROR "cannot read ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]+" exported "${symbols}")
list(TRANSFORM exported REPLACE "^[0-9a-fA-F]+ . " "")
list(SORT exported)
set(expected qelsysapiFinalize qelsysapiInit qelsysapiPause qelsysapiResume qelsysapiRun)
set(problems "")
if(NOT exported STREQUAL expected)
  string(APPEND problems "  exports ${exported}\n")
endif()
foreach(line "Library soname: \\[libqelsysapisvc.so.5\\]" "Shared library: \\[libwebhost_runtime.so.12\\]"
             "Shared library: \\[libqelsysapi.so.5\\]")
  if(NOT dynamic MATCHES "${line}")
    string(APPEND problems "  lacks ${line}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${LIB}:\n${problems}")
endif()
