# Firmware code (core/, lib/, drivers/) is freestanding C++20, compiled twice:
# natively for dxe-emu and the tests, and for x86_64-unknown-windows to become
# PE32+ images that the core loads from a firmware volume.

set(FW_LANG_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++
  -mno-red-zone -fno-omit-frame-pointer -Wall -Wextra)

set(FW_NATIVE_FLAGS ${FW_LANG_FLAGS}
  "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/fwtext.h")

set(FW_PE_FLAGS ${FW_LANG_FLAGS}
  --target=x86_64-unknown-windows -nostdlibinc -mno-stack-arg-probe
  -fno-stack-protector -O2 -DFW_PE_IMAGE=1)

set(FW_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})

# add_firmware_library(name SOURCES ... [DEPENDS lib ...] [PE])
# Native: a static library. With PE: also PE objects, gathered by add_pe_image.
function(add_firmware_library name)
  cmake_parse_arguments(A "PE" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${FW_NATIVE_FLAGS})
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_include_directories(${name} PUBLIC ${FW_INCLUDE_DIRS})
  if(A_DEPENDS)
    target_link_libraries(${name} PUBLIC ${A_DEPENDS})
  endif()
  if(A_PE)
    _pe_compile(${name} objs ${A_SOURCES})
    add_custom_target(${name}_pe DEPENDS ${objs})
    set_property(GLOBAL PROPERTY FW_PE_OBJECTS_${name} ${objs})
    set_property(GLOBAL PROPERTY FW_PE_DEPENDS_${name} ${A_DEPENDS})
  endif()
endfunction()

# Compiles sources for the PE target; the object paths are returned in outvar.
function(_pe_compile tag outvar)
  set(objs)
  set(incs)
  foreach(dir ${FW_INCLUDE_DIRS})
    list(APPEND incs -I${dir})
  endforeach()
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    set(obj ${CMAKE_BINARY_DIR}/pe-obj/${tag}/${rel}.obj)
    get_filename_component(objdir ${obj} DIRECTORY)
    if(abs MATCHES "\\.(S|s)$")
      set(lang -x assembler-with-cpp)
    else()
      set(lang -x c++ -std=c++20)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${CMAKE_CXX_COMPILER} ${lang} ${FW_PE_FLAGS} ${incs} -MD -MF ${obj}.d
              -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "PE32+ compile ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${outvar} ${objs} PARENT_SCOPE)
endfunction()

# Collects the PE objects of a library and of everything it depends on.
function(_pe_collect lib outvar)
  get_property(objs GLOBAL PROPERTY FW_PE_OBJECTS_${lib})
  get_property(deps GLOBAL PROPERTY FW_PE_DEPENDS_${lib})
  foreach(dep ${deps})
    _pe_collect(${dep} depobjs)
    list(APPEND objs ${depobjs})
  endforeach()
  list(REMOVE_DUPLICATES objs)
  set(${outvar} ${objs} PARENT_SCOPE)
endfunction()

# add_pe_image(name ENTRY symbol SOURCES ... [LIBRARIES lib ...]
#              [SUBSYSTEM efi_boot_service_driver|efi_application])
# Produces ${CMAKE_BINARY_DIR}/images/name.efi and a target name.
function(add_pe_image name)
  cmake_parse_arguments(A "" "ENTRY;SUBSYSTEM" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT A_SUBSYSTEM)
    set(A_SUBSYSTEM efi_boot_service_driver)
  endif()
  _pe_compile(${name} objs ${A_SOURCES})
  set(deptargets)
  foreach(lib ${A_LIBRARIES})
    _pe_collect(${lib} libobjs)
    list(APPEND objs ${libobjs})
    list(APPEND deptargets ${lib}_pe)
  endforeach()
  list(REMOVE_DUPLICATES objs)
  set(out ${CMAKE_BINARY_DIR}/images/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/images
    COMMAND ${LLD_LINK} /nologo /subsystem:${A_SUBSYSTEM} /entry:${A_ENTRY} /nodefaultlib
            /opt:ref /out:${out} ${objs}
    DEPENDS ${objs}
    COMMENT "PE32+ link ${name}.efi"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  if(deptargets)
    add_dependencies(${name} ${deptargets})
  endif()
  set_property(TARGET ${name} PROPERTY PE_IMAGE_FILE ${out})
endfunction()
