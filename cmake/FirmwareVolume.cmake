# add_firmware_volume(NAME MANIFEST file OUTPUT name.fv [DEPENDS file-or-target ...])
# Builds ${CMAKE_BINARY_DIR}/fv/OUTPUT from the manifest with fvbuild (see
# tools/fvbuild/Manifest.h), whenever the manifest, fvbuild or anything in
# DEPENDS (the files the manifest names, the targets that make them)
# changes. Target NAME (part of all); its property FV_FILE holds the path.
function(add_firmware_volume name)
  cmake_parse_arguments(A "" "MANIFEST;OUTPUT" "DEPENDS" ${ARGN})
  get_filename_component(manifest ${A_MANIFEST} ABSOLUTE)
  set(out ${CMAKE_BINARY_DIR}/fv/${A_OUTPUT})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fv
    COMMAND fvbuild ${manifest} ${out}
    DEPENDS fvbuild ${manifest} ${A_DEPENDS}
    COMMENT "Firmware volume ${A_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_property(TARGET ${name} PROPERTY FV_FILE ${out})
endfunction()
