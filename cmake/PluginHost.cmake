# Programs that load the built plug-in with the tests' host
# (tests/service/PluginHost.cpp): tests, benchmarks and the request fuzz
# target. Gives `target` the host, the paths of the plug-in and of every
# runtime variant, and builds those first.
function(qel_use_plugin_host target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/service/PluginHost.cpp
    ${PROJECT_SOURCE_DIR}/tests/service/FakeDnsSd.cpp)
  # The recording DNS-SD daemon's calls must be found before the library's.
  target_link_options(${target} PRIVATE "-Wl,--export-dynamic-symbol=DNSService*")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/platform ${QEL_DNSSD_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE webhost_runtime qelsysapi qel_net qel_locator_server qel_foundation
    ${CMAKE_DL_LIBS})
  target_compile_definitions(${target} PRIVATE
    QEL_PLUGIN_PATH="$<TARGET_FILE:qelsysapisvc>"
    QEL_DEFAULT_DEVICE_MODEL="${PROJECT_SOURCE_DIR}/platform/share/sim/device.json"
    QEL_RUNTIME_LIB="$<TARGET_FILE:webhost_runtime>"
    QEL_RUNTIME_VARIANT_ALL="$<TARGET_FILE:webhost_runtime_variant_all>"
    QEL_RUNTIME_VARIANT_NONE="$<TARGET_FILE:webhost_runtime_variant_none>"
    QEL_RUNTIME_VARIANT_ENCRYPT_KEY_ONLY="$<TARGET_FILE:webhost_runtime_variant_encrypt_key_only>"
    QEL_RUNTIME_VARIANT_NO_MIME="$<TARGET_FILE:webhost_runtime_variant_no_mime>")
  add_dependencies(${target} qelsysapisvc webhost_runtime_variant_all webhost_runtime_variant_none
    webhost_runtime_variant_encrypt_key_only webhost_runtime_variant_no_mime)
endfunction()
