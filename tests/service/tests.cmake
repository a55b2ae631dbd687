# The plug-in's tests: its units linked statically (service_tests), and the
# built libqelsysapisvc.so.5 loaded with dlopen and driven through its five
# entry points, as the web server does (plugin_tests).
if(NOT TARGET qelsysapisvc)
  return()
endif()

add_executable(service_tests
  ${CMAKE_CURRENT_LIST_DIR}/FormDataTest.cpp)
target_link_libraries(service_tests PRIVATE qel_service GTest::gtest_main GTest::gmock)
target_include_directories(service_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
gtest_discover_tests(service_tests DISCOVERY_TIMEOUT 120)

add_executable(plugin_tests
  ${CMAKE_CURRENT_LIST_DIR}/CatalogueTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PluginTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OperationsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AnnouncerTest.cpp)
target_link_libraries(plugin_tests PRIVATE GTest::gtest_main GTest::gmock)
qel_use_plugin_host(plugin_tests)
gtest_discover_tests(plugin_tests DISCOVERY_TIMEOUT 120)

add_test(NAME PluginExports.ExactlyTheFiveEntryPoints
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF} -DLIB=$<TARGET_FILE:qelsysapisvc>
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckPluginExports.cmake)
