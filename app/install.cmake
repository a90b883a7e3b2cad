# The install step lays out the app folder below the prefix
# (cmake --install <build> --prefix /opt/orvolan, or ~/.local):
#   <prefix>/lib/orvolan/Orvolan.app/Contents/MacOS/Orvolan
#   <prefix>/lib/orvolan/Orvolan.app/Contents/Helpers/{orvolan,orvod,orvolan-supervisor,bin/...}
#   <prefix>/lib/orvolan/Orvolan.app/Contents/Resources/VolumeIcon.icns
#   <prefix>/bin/Orvolan -> the app
set(bundle_dest lib/orvolan/Orvolan.app/Contents)
install(TARGETS Orvolan RUNTIME DESTINATION ${bundle_dest}/MacOS)
install(TARGETS orvolan_tool orvolan-supervisor orvod RUNTIME DESTINATION ${bundle_dest}/Helpers)
foreach(standin mount_nfs mount umount hdiutil diskutil)
  if(TARGET standin_${standin})
    install(TARGETS standin_${standin} RUNTIME DESTINATION ${bundle_dest}/Helpers/bin)
  endif()
endforeach()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/resources/VolumeIcon.icns)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/resources/VolumeIcon.icns DESTINATION ${bundle_dest}/Resources)
endif()
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${bundle_dest}/MacOS/Orvolan \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/Orvolan\" SYMBOLIC)
")
