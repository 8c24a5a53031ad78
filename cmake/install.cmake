# The install layout: one program folder holding hl-desk at its top, its shell modules and the
# other programs beside it and the launcher's template and icon under share/. `cmake --install` fills the folder
# (its prefix); scripts/install adds the launcher and icon of the user's desktop. The update
# package is a zip of the same folder (CPack's ZIP, entries at the top), which the updater
# unpacks and swaps in.
# The version of the packages (the update package's zip, the Windows installer).
set(HL_PACKAGE_VERSION 0.14.3)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local/share/Programs/Hourloom" CACHE PATH "The program folder" FORCE)
endif()

foreach(program hl-desk hl-sync hl-notify)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
# hl-desk's shell modules, beside it where it looks for them.
foreach(module hl-desk-window hl-desk-tray)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION .)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hourloom.svg ${PROJECT_SOURCE_DIR}/packaging/hourloom.desktop.in
        DESTINATION share)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME hourloom)
set(CPACK_PACKAGE_VERSION ${HL_PACKAGE_VERSION})
set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-installer.cmake)
endif()
