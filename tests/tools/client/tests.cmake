# qelsysapi against the dev host, against hosts that answer badly, and its status table against
# docs/HTTP.md.
if(NOT TARGET qelsysapi_client OR NOT TARGET qelwebhost)
  return()
endif()
add_executable(client_tests ${CMAKE_CURRENT_LIST_DIR}/ClientE2ETest.cpp)
target_link_libraries(client_tests PRIVATE qel_client GTest::gtest_main GTest::gmock)
target_include_directories(client_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(client_tests PRIVATE
  QEL_CLIENT_PATH="$<TARGET_FILE:qelsysapi_client>"
  QEL_WEBHOST_PATH="$<TARGET_FILE:qelwebhost>"
  QEL_RUNTIME_LIB="$<TARGET_FILE:webhost_runtime>"
  QEL_HTTP_DOC="${PROJECT_SOURCE_DIR}/docs/HTTP.md")
add_dependencies(client_tests qelsysapi_client qelwebhost)
gtest_discover_tests(client_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
