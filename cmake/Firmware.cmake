# The driver kit: build functions for firmware code (core/, lib/, drivers/)
# and its images.
#
# Firmware code is freestanding C++20, compiled twice: natively for dxe-emu
# and the tests, and for x86_64-unknown-windows to become PE32+ images that
# the core loads from a firmware volume.
#
#   # A library of firmware code; PE also builds it as a PE archive that
#   # images link (an image then carries only the functions it calls).
#   add_firmware_library(fw_smc PE SOURCES PmTimer.cpp DEPENDS fw_hal)
#
#   # A driver: from one list, the native library `ChipsetDxe` that tests
#   # link, the image images/ChipsetDxe.efi (entered through ImageEntryStub,
#   # lib/entry, which calls ChipsetDxeEntry) with its PDB beside it, and
#   # the test executable ChipsetDxe_tests, which finds the image's path in
#   # CHIPSETDXE_IMAGE.
#   add_driver(ChipsetDxe
#     ENTRY ChipsetDxeEntry
#     SOURCES ChipsetDxe.cpp Nvs.cpp
#     LIBRARIES fw_timer fw_smc
#     DEPEX "gChipsetPolicyProtocolGuid AND gEfiPciRootBridgeIoProtocolGuid"
#     TESTS tests/ChipsetDxeTest.cpp
#     TEST_LIBRARIES core_test_support)
#
#   # A libFuzzer target and its short fixed-seed run among the tests
#   # (`make fuzz` runs every target longer). FIRMWARE_SOURCES are firmware
#   # code built into the target with coverage, so mutations are guided
#   # through it; SOURCES hold the LLVMFuzzerTestOneInput harness.
#   add_fuzz_target(variable_file_fuzz
#     SOURCES tests/VariableFileFuzz.cpp VariableFile.cpp
#     LIBRARIES fw_support
#     SEEDS tests/fuzz-seeds
#     RUNS 150000)
#
# add_driver(NAME ENTRY symbol SOURCES ... [LIBRARIES lib ...] [DEPEX text]
#            [TESTS ...] [TEST_LIBRARIES ...] [RESOURCES file.rc ...]
#            [LINK_OPTIONS ...] [DEFINES NAME=VALUE ...]
#            [SUBSYSTEM efi_boot_service_driver|efi_runtime_driver|efi_application])
#   ENTRY: the module entry, `EFI_STATUS EFIAPI Name(EFI_HANDLE, EFI_SYSTEM_TABLE *)`
#     with C++ linkage. The image's entry point is ImageEntryStub, which
#     sets up the globals, lib/hal, the stack cookie, the register state and
#     the debug mask first (lib/entry/ImageEntry.h).
#   LIBRARIES: firmware libraries (add_firmware_library ... PE); the image
#     links their PE archives and those they depend on, the native library
#     their native builds.
#   RESOURCES: resource scripts, compiled by llvm-rc into the image's
#     resource directory (an image's HII package list is its "HII" resource).
#   LINK_OPTIONS: more lld-link options (/fixed, /align:N, ...).
#   DEFINES: preprocessor definitions of the driver's own sources, in both
#     builds (one source built as several images, each with its own value).
#   DEPEX: the driver's dependency expression, as text (GUID names joined by
#     AND, OR, NOT and parentheses; TRUE; SOR first; BEFORE/AFTER a file).
#     It is kept as images/NAME.depex (and in the image target's
#     PE_IMAGE_DEPEX property), where the volume builder's `image`
#     statement finds it and compiles it into the file's dependency section.
#     No DEPEX: the image has none (it waits for every architectural
#     protocol).
#   Targets: NAME (native library), NAME_efi (the image; property
#   PE_IMAGE_FILE holds its path, also set on NAME), NAME_tests (with TESTS).
#   fw_use_image(target NAME) gives any other test the image: the build
#   order and the path in NAME_IMAGE (upper case).
#
# Post-link step: every image passes through FW_PE_POST_LINK_TOOL after
# lld-link: `tool <image.efi>` rewrites the image in place, and the image
# depends on the tool. The tool is kvxb-postlink (tools/), which gives the
# image its KVXB debug record.
#
# Both builds of one flavour agree: PE objects follow the assertion policy
# of the native build (NDEBUG with it), and every image carries debug
# information (CodeView; NAME.pdb beside NAME.efi), so that a debugger or a
# backtrace names its functions.

set(FW_LANG_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++
  -mno-red-zone -fno-omit-frame-pointer ${DXE_WARNING_FLAGS})

set(FW_NATIVE_FLAGS ${FW_LANG_FLAGS}
  "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/fwtext.h")

# Each function and datum in its own section, so that the link's /opt:ref
# keeps only what an image reaches from its entry.
set(FW_PE_FLAGS ${FW_LANG_FLAGS}
  --target=x86_64-unknown-windows -nostdlibinc -mno-stack-arg-probe
  -fno-stack-protector -O2 -DFW_PE_IMAGE=1
  -ffunction-sections -fdata-sections)
# CodeView debug information of compiled code (the assembler would emit
# DWARF instead, which a PE image cannot name in its section table).
set(FW_PE_CXX_FLAGS -x c++ -std=c++20 -g -gcodeview)

# The assertion policy of the native build of this flavour (NDEBUG comes
# with the build type's flags) holds for the PE objects too.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _fw_build_type)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_fw_build_type}} " MATCHES " -DNDEBUG ")
  list(APPEND FW_PE_FLAGS -DNDEBUG)
endif()

set(FW_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
find_program(LLVM_RC NAMES llvm-rc llvm-rc-14 REQUIRED)
set(FW_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
set(FW_PE_POST_LINK_TOOL kvxb-postlink)
# The debug record names only the PDB's file (no build folder), and a
# reproducible link makes its GUID, the image's UUID, a hash of the image.
set(FW_PE_DEBUG_LINK_OPTIONS /debug /pdbaltpath:%_PDB% /Brepro)

# add_firmware_library(name SOURCES ... [DEPENDS lib ...] [PE])
# Native: a static library. With PE: also a PE archive (pe-lib/name.lib),
# which images link through add_driver's LIBRARIES.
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
    _pe_compile(${name} objs SOURCES ${A_SOURCES})
    set(archive ${CMAKE_BINARY_DIR}/pe-lib/${name}.lib)
    add_custom_command(
      OUTPUT ${archive}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pe-lib
      COMMAND ${CMAKE_COMMAND} -E remove -f ${archive}
      COMMAND ${LLD_LINK} /lib /nologo /out:${archive} ${objs}
      DEPENDS ${objs}
      COMMENT "PE32+ archive ${name}.lib"
      VERBATIM)
    add_custom_target(${name}_pe DEPENDS ${archive})
    set_property(GLOBAL PROPERTY FW_PE_ARCHIVE_${name} ${archive})
    set_property(GLOBAL PROPERTY FW_PE_DEPENDS_${name} ${A_DEPENDS})
  endif()
endfunction()

# Compiles sources for the PE target; the object paths are returned in
# outvar. DEFINES are added to these objects only.
function(_pe_compile tag outvar)
  cmake_parse_arguments(A "" "" "SOURCES;DEFINES" ${ARGN})
  set(objs)
  set(incs)
  foreach(dir ${FW_INCLUDE_DIRS})
    list(APPEND incs -I${dir})
  endforeach()
  set(defs)
  foreach(def ${A_DEFINES})
    list(APPEND defs -D${def})
  endforeach()
  foreach(src ${A_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    set(obj ${CMAKE_BINARY_DIR}/pe-obj/${tag}/${rel}.obj)
    get_filename_component(objdir ${obj} DIRECTORY)
    if(abs MATCHES "\\.(S|s)$")
      set(lang -x assembler-with-cpp)
    else()
      set(lang ${FW_PE_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${CMAKE_CXX_COMPILER} ${lang} ${FW_PE_FLAGS} ${defs} ${incs} -MD -MF ${obj}.d
              -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "PE32+ compile ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${outvar} ${objs} PARENT_SCOPE)
endfunction()

# The PE archives of the libraries and of everything they depend on, and
# their build targets.
function(_pe_collect outvar targetsvar)
  set(archives)
  set(targets)
  foreach(lib ${ARGN})
    get_property(archive GLOBAL PROPERTY FW_PE_ARCHIVE_${lib})
    if(NOT archive)
      message(FATAL_ERROR "${lib} has no PE build (add_firmware_library ... PE)")
    endif()
    get_property(deps GLOBAL PROPERTY FW_PE_DEPENDS_${lib})
    _pe_collect(deparchives deptargets ${deps})
    list(APPEND archives ${archive} ${deparchives})
    list(APPEND targets ${lib}_pe ${deptargets})
  endforeach()
  list(REMOVE_DUPLICATES archives)
  list(REMOVE_DUPLICATES targets)
  set(${outvar} ${archives} PARENT_SCOPE)
  set(${targetsvar} ${targets} PARENT_SCOPE)
endfunction()

function(add_driver name)
  cmake_parse_arguments(A "" "ENTRY;SUBSYSTEM;DEPEX"
                        "SOURCES;LIBRARIES;TESTS;TEST_LIBRARIES;RESOURCES;LINK_OPTIONS;DEFINES"
                        ${ARGN})
  if(NOT A_ENTRY OR NOT A_SOURCES)
    message(FATAL_ERROR "add_driver(${name}): ENTRY and SOURCES are required")
  endif()
  if(NOT A_SUBSYSTEM)
    set(A_SUBSYSTEM efi_boot_service_driver)
  endif()

  # Native: the library the tests link.
  add_firmware_library(${name} SOURCES ${A_SOURCES} DEPENDS ${A_LIBRARIES})
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()

  # PE: the driver's own objects, its entry stub, and the archives.
  _pe_compile(${name} objs SOURCES ${A_SOURCES} DEFINES ${A_DEFINES})
  set(application 0)
  if(A_SUBSYSTEM STREQUAL "efi_application")
    set(application 1)
  endif()
  _pe_compile(${name}_entry stub SOURCES ${PROJECT_SOURCE_DIR}/lib/entry/ImageEntryStub.cpp
              DEFINES IMAGE_MODULE_ENTRY=${A_ENTRY} IMAGE_MODULE_APPLICATION=${application})
  _pe_collect(archives libtargets fw_entry ${A_LIBRARIES})

  set(resources)
  foreach(rc ${A_RESOURCES})
    get_filename_component(abs ${rc} ABSOLUTE)
    get_filename_component(stem ${rc} NAME_WE)
    set(res ${CMAKE_BINARY_DIR}/pe-obj/${name}/${stem}.res)
    add_custom_command(
      OUTPUT ${res}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pe-obj/${name}
      # '--' ends the options: llvm-rc takes a path such as /c... for its
      # /C (code page) switch otherwise.
      COMMAND ${LLVM_RC} -fo ${res} -- ${abs}
      DEPENDS ${abs}
      COMMENT "Resources ${stem}.res"
      VERBATIM)
    list(APPEND resources ${res})
  endforeach()

  set(out ${FW_IMAGE_DIR}/${name}.efi)
  set(pdb ${FW_IMAGE_DIR}/${name}.pdb)
  set(post_link)
  if(FW_PE_POST_LINK_TOOL)
    set(post_link COMMAND $<TARGET_FILE:${FW_PE_POST_LINK_TOOL}> ${out})
  endif()
  add_custom_command(
    OUTPUT ${out} ${pdb}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_IMAGE_DIR}
    COMMAND ${LLD_LINK} /nologo /subsystem:${A_SUBSYSTEM} /entry:ImageEntryStub /nodefaultlib
            /opt:ref ${FW_PE_DEBUG_LINK_OPTIONS} /pdb:${pdb} ${A_LINK_OPTIONS} /out:${out}
            ${stub} ${objs} ${archives} ${resources}
    ${post_link}
    DEPENDS ${stub} ${objs} ${archives} ${resources} ${FW_PE_POST_LINK_TOOL}
    COMMENT "PE32+ link ${name}.efi"
    VERBATIM)
  add_custom_target(${name}_efi ALL DEPENDS ${out})
  add_dependencies(${name}_efi ${libtargets})
  set_property(TARGET ${name}_efi ${name} PROPERTY PE_IMAGE_FILE ${out})

  if(DEFINED A_DEPEX)
    file(GENERATE OUTPUT ${FW_IMAGE_DIR}/${name}.depex CONTENT "${A_DEPEX}\n")
    set_property(TARGET ${name}_efi PROPERTY PE_IMAGE_DEPEX "${A_DEPEX}")
  endif()

  if(A_TESTS)
    add_host_test(${name}_tests SOURCES ${A_TESTS} LIBRARIES ${name} ${A_TEST_LIBRARIES})
    fw_use_image(${name}_tests ${name})
  endif()
endfunction()

# Gives a test the image of add_driver NAME: built first, its path in the
# compile definition NAME_IMAGE (upper case).
function(fw_use_image target name)
  get_property(file TARGET ${name}_efi PROPERTY PE_IMAGE_FILE)
  string(TOUPPER ${name} upper)
  add_dependencies(${target} ${name}_efi)
  target_compile_definitions(${target} PRIVATE ${upper}_IMAGE="${file}")
endfunction()

# ---- Fuzz targets -------------------------------------------------------------------------

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles(
  "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }"
  DXE_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
set(FW_FUZZ_FIXED_RUN ${CMAKE_CURRENT_LIST_DIR}/FuzzFixedRun.cmake)

# add_fuzz_target(NAME SOURCES ... RUNS n [SEEDS dir] [FIRMWARE_SOURCES ...]
#                 [LIBRARIES ...] [ARGS libfuzzer-flag ...]
#                 [SEED_FILES file ... SEED_DEPENDS target ...] [TWICE])
# The target, its seeds (a copy of SEEDS in the build tree, never written
# by a run), its corpus (where `make fuzz` keeps what it finds) and the
# test NAME.FixedSeedRun: all of RUNS inputs from seed 1 and the seeds
# alone, however slow the machine (cmake/FuzzFixedRun.cmake). RUNS is
# chosen to take a second or two on an idle machine in the ASan build;
# only the test's timeout ends a run that hangs. ARGS go to every run (a
# per-input -timeout= for `make fuzz`, for one; the fixed-seed run has
# none, so a slow machine makes no finding). With TWICE, the test
# NAME.FixedSeedRunTakesOnePath makes that run twice and fails unless the
# second takes the path of the first (one target guards what every
# fixed-seed run shares; a target with a hazard of its own says TWICE
# too). SEED_FILES are
# files the build makes (images, say; SEED_DEPENDS are their targets),
# copied into the seeds before the target is built; a target needs SEEDS,
# SEED_FILES or both. Crash, leak and time-out inputs land in the build
# tree as NAME-crash-..., never in the working folder. Without libFuzzer
# nothing is built.
function(add_fuzz_target name)
  cmake_parse_arguments(A "TWICE" "SEEDS;RUNS"
                        "SOURCES;FIRMWARE_SOURCES;LIBRARIES;ARGS;SEED_FILES;SEED_DEPENDS" ${ARGN})
  if(NOT DXE_HAVE_LIBFUZZER)
    return()
  endif()
  if(NOT A_RUNS)
    message(FATAL_ERROR "add_fuzz_target(${name}): RUNS is required")
  endif()
  set(instrumented)
  if(A_FIRMWARE_SOURCES)
    add_library(${name}_firmware OBJECT ${A_FIRMWARE_SOURCES})
    target_compile_options(${name}_firmware PRIVATE ${FW_NATIVE_FLAGS} -fsanitize=fuzzer-no-link)
    target_compile_features(${name}_firmware PRIVATE cxx_std_20)
    target_include_directories(${name}_firmware PRIVATE ${FW_INCLUDE_DIRS})
    set(instrumented $<TARGET_OBJECTS:${name}_firmware>)
  endif()
  add_executable(${name} ${A_SOURCES} ${instrumented})
  target_link_libraries(${name} PRIVATE ${A_LIBRARIES})
  target_include_directories(${name} PRIVATE ${FW_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/${name}-seeds)
  file(MAKE_DIRECTORY ${corpus} ${seeds})
  if(A_SEEDS)
    get_filename_component(source ${A_SEEDS} ABSOLUTE)
    file(COPY ${source}/ DESTINATION ${seeds})
  endif()
  if(A_SEED_FILES)
    # Copied again only when a seed file changed.
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}-seeds.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${seeds}
      COMMAND ${CMAKE_COMMAND} -E copy ${A_SEED_FILES} ${seeds}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${A_SEED_FILES}
      VERBATIM)
    add_custom_target(${name}_seeds DEPENDS ${stamp})
    if(A_SEED_DEPENDS)
      add_dependencies(${name}_seeds ${A_SEED_DEPENDS})
    endif()
    add_dependencies(${name} ${name}_seeds)
  endif()
  string(REPLACE ";" "|" args "${A_ARGS}")
  set(run ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${seeds} -DRUNS=${A_RUNS}
          "-DARGS=${args}" -DARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  add_test(NAME ${name}.FixedSeedRun
           COMMAND ${run} -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/${name}-scratch
                   -P ${FW_FUZZ_FIXED_RUN})
  set_tests_properties(${name}.FixedSeedRun PROPERTIES TIMEOUT ${TEST_TIMEOUT_SECONDS})
  if(A_TWICE)
    # A scratch folder of its own: ctest may run both tests side by side.
    add_test(NAME ${name}.FixedSeedRunTakesOnePath
             COMMAND ${run} -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/${name}-scratch-twice -DTIMES=2
                     -P ${FW_FUZZ_FIXED_RUN})
    set_tests_properties(${name}.FixedSeedRunTakesOnePath PROPERTIES
                         TIMEOUT ${TEST_TIMEOUT_SECONDS} SKIP_REGULAR_EXPRESSION "skipped: ")
  endif()
  set_property(TARGET ${name} PROPERTY FUZZ_ARGS ${A_ARGS})
  if(A_SEEDS)
    set_property(TARGET ${name} PROPERTY FUZZ_SOURCE_SEEDS ${source})
  endif()
  set_property(GLOBAL APPEND PROPERTY FW_FUZZ_TARGETS ${name})
endfunction()

# The registry of fuzz targets that `make fuzz` reads (tools/fuzz/campaign.sh):
# fuzz/targets.tsv in the build tree, a line per target with its name,
# executable, corpus, seeds, seed folder in the source tree (or "-") and
# extra libFuzzer flags, tab-separated; and the target fuzz_targets, which
# builds every one. Called once, after every add_fuzz_target.
function(add_fuzz_run_target)
  get_property(targets GLOBAL PROPERTY FW_FUZZ_TARGETS)
  set(lines)
  foreach(name ${targets})
    get_property(dir TARGET ${name} PROPERTY BINARY_DIR)
    get_property(args TARGET ${name} PROPERTY FUZZ_ARGS)
    get_property(source TARGET ${name} PROPERTY FUZZ_SOURCE_SEEDS)
    if(NOT source)
      set(source -)
    endif()
    list(JOIN args " " args)
    string(APPEND lines "${name}\t$<TARGET_FILE:${name}>\t${dir}/${name}-corpus\t"
           "${dir}/${name}-seeds\t${source}\t${args}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/targets.tsv CONTENT "${lines}")
  add_custom_target(fuzz_targets DEPENDS ${targets})
endfunction()
