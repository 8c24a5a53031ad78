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
set(HL_INSTALLER ${PROJECT_BINARY_DIR}/package/Hourloom-${HL_PACKAGE_VERSION}-setup.exe)
add_custom_command(
  OUTPUT ${HL_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package
  COMMAND ${HL_MAKENSIS} -V2 -DVERSION=${HL_PACKAGE_VERSION} -DBIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
          -DICU_DATA=${HL_ICU_DATA_NAME} -DOUTFILE=${HL_INSTALLER} ${HL_INSTALLER_SCRIPT}
  DEPENDS ${HL_INSTALLER_SCRIPT} $<TARGET_FILE:hl-desk> $<TARGET_FILE:hl-sync> $<TARGET_FILE:hl-notify>
  COMMENT "Making the Windows installer Hourloom-${HL_PACKAGE_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(hl-windows-installer DEPENDS ${HL_INSTALLER})
