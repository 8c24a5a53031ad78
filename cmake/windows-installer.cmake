# The Windows installer (makensis, packaging/windows/installer.nsi): the programs with ICU's
# data and the time-zone database beside them, installed per user. Target hl-windows-installer
# writes package/Hourloom-<version>-setup.exe; scripts/package-windows builds and signs it.
find_program(HL_MAKENSIS makensis)
if(NOT HL_MAKENSIS)
  message(STATUS "makensis not found: no Windows installer (scripts/windows-deps installs it)")
  return()
endif()
get_filename_component(HL_ICU_DATA_NAME "${HL_ICU_DATA}" NAME)
set(HL_INSTALLER_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)

# hl_windows_installer(<target> <version> <output> <compressor> [<program>]): an installer of
# this build's programs that calls itself <version>; <program> (a target, hl-desk by default)
# is installed as hl-desk.exe.
function(hl_windows_installer target version output compressor)
  set(desk hl-desk)
  if(ARGC GREATER 4)
    set(desk ${ARGV4})
  endif()
  get_filename_component(folder "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${HL_MAKENSIS} -V2 -DVERSION=${version} -DBIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
            -DICU_DATA=${HL_ICU_DATA_NAME} -DCOMPRESSOR=${compressor} -DDESK_PROGRAM=$<TARGET_FILE_NAME:${desk}>
            -DOUTFILE=${output} ${HL_INSTALLER_SCRIPT}
    DEPENDS ${HL_INSTALLER_SCRIPT} $<TARGET_FILE:${desk}> $<TARGET_FILE:hl-sync> $<TARGET_FILE:hl-notify>
    COMMENT "Making the Windows installer ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

set(HL_INSTALLER ${PROJECT_BINARY_DIR}/package/Hourloom-${HL_PACKAGE_VERSION}-setup.exe)
hl_windows_installer(hl-windows-installer ${HL_PACKAGE_VERSION} ${HL_INSTALLER} lzma)
