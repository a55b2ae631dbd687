# A shared library that exports exactly what its version script lists: all
# else hidden, its static dependencies kept local (each library carries its
# own copy of the foundation), and no symbol left for the loader to find.
function(qel_exports_only target map)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE
    -Wl,--no-undefined
    -Wl,--exclude-libs,ALL
    -Wl,--version-script=${map})
endfunction()
