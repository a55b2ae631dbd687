# Tests of the simulated device (the framework stand-in), and of the exported
# symbol lists of both stand-ins.
if(NOT TARGET qelsysapi)
  return()
endif()
qel_test_program(platform_tests DIRS platform LIBS qelsysapi qel_foundation qel_emb qel_locator_server)

# The plug-in links its own copy of the foundation: the framework must export
# its two entry points and nothing else, so that neither binds to the other's
# internals. dlsym alone cannot show "nothing else".
add_test(NAME FrameworkExports
  COMMAND ${CMAKE_NM} -D --defined-only $<TARGET_FILE:qelsysapi>)
set_tests_properties(FrameworkExports PROPERTIES PASS_REGULAR_EXPRESSION
  "^[0-9a-f]+ T qelsysInstantiateFramework\n[0-9a-f]+ T qelsysSimLiveObjects\n$")

if(TARGET webhost_runtime)
  # The dynamic symbol table must hold the contract and nothing else.
  # Optional entry points expected, comma-separated.
  set(all_optional "GetEncryptKey,Decrypt,ReadAllFormDataWithMime,KeyValueWithMimeGetFirst,\
KeyValueWithMimeGetNext,KeyValueWithMimeGetKey,KeyValueWithMimeGetValue,FreeKeyValuePairWithMimeList")
  foreach(case
      "webhost_runtime=${all_optional}"
      "webhost_runtime_variant_all=${all_optional}"
      "webhost_runtime_variant_none="
      "webhost_runtime_variant_encrypt_key_only=GetEncryptKey"
      "webhost_runtime_variant_no_mime=GetEncryptKey,Decrypt")
    string(FIND "${case}" "=" at)
    string(SUBSTRING "${case}" 0 ${at} target)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${case}" ${at} -1 optional)
    add_test(NAME WebhostRuntimeExports.${target}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${target}> -DOPTIONAL=${optional}
              -P ${PROJECT_SOURCE_DIR}/platform/webhost_runtime/CheckExports.cmake)
  endforeach()
endif()

# The target library must export its two entry points and nothing else.
add_test(NAME TargetLibraryExports
  COMMAND ${CMAKE_NM} -D --defined-only $<TARGET_FILE:qel_emb>)
set_tests_properties(TargetLibraryExports PROPERTIES PASS_REGULAR_EXPRESSION
  "^[0-9a-f]+ T GetDefaultMACAddress\n[0-9a-f]+ T GetTargetID\n$")
