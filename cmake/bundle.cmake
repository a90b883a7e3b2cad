# The app folder in the build tree, laid out as it is installed (the Linux
# stand-in of the app bundle), so that the app, the tool and the agent's
# supervisor find each other at the same relative paths in both.
include_guard(GLOBAL)

set(ORVOLAN_BUNDLE_DIR ${PROJECT_BINARY_DIR}/Orvolan.app CACHE INTERNAL "the app folder")
set(ORVOLAN_HELPERS_DIR ${ORVOLAN_BUNDLE_DIR}/Contents/Helpers CACHE INTERNAL "its helpers")
file(MAKE_DIRECTORY ${ORVOLAN_HELPERS_DIR} ${ORVOLAN_BUNDLE_DIR}/Contents/MacOS
     ${ORVOLAN_BUNDLE_DIR}/Contents/Resources)

# The daemon and the stand-ins are built in their own folders; the app
# folder links to them.
foreach(pair "orvod=${PROJECT_BINARY_DIR}/daemon/orvod" "bin=${PROJECT_BINARY_DIR}/linux/bin")
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 name)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK ${ORVOLAN_HELPERS_DIR}/${name})
    file(CREATE_LINK ${target} ${ORVOLAN_HELPERS_DIR}/${name} SYMBOLIC)
  endif()
endforeach()

# orvolan_helper(<target>): builds the program into Contents/Helpers.
function(orvolan_helper target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVOLAN_HELPERS_DIR})
endfunction()

# orvolan_app_drive_tests(): the app against the real drive (*_drive_test.cc
# in the calling folder), linked with the drive sandbox, which runs them in
# private mount and network namespaces; they use the built tool, the agent's
# supervisor, orvod and the stand-ins.
function(orvolan_app_drive_tests)
  if(NOT ORVOLAN_TESTS OR NOT TARGET orvolan_drive_sandbox)
    return()
  endif()
  file(GLOB drive_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_drive_test.cc)
  foreach(src IN LISTS drive_tests)
    get_filename_component(name ${src} NAME_WE)
    target_link_libraries(${name} PRIVATE orvolan_drive_sandbox)
    add_dependencies(${name} orvolan_tool orvolan-supervisor)
  endforeach()
endfunction()
