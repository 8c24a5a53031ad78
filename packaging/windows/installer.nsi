; The per-user installer of Hourloom for Windows (makensis). No administrator rights: the
; program folder is %LOCALAPPDATA%\Programs\Hourloom, the Start-menu entry and the uninstall
; entry are the user's own.
;
; makensis -DVERSION=<x.y.z> -DBIN=<folder of the built programs> -DICU_DATA=<ICU's data file name>
;          -DOUTFILE=<setup.exe> [-DCOMPRESSOR=lzma|zlib] [-DDESK_PROGRAM=<file in BIN>] installer.nsi
;
; Command line, beside NSIS's own /S (silent) and /D=<folder> (last):
;   /WAITPID=<pid>  waits (at most a minute) for that process to end before writing the files:
;                   the program that started the installer for its update.
;   /RUN=<hex>      starts the installed hl-desk.exe afterwards with the command-line tail that
;                   <hex> spells as UTF-16 code units, four hex digits each (no quoting
;                   survives NSIS's option parser, hex needs none).
; An interactive install offers to start the program on its last page.
;
; The uninstaller removes the files listed here, the Start-menu entry, the uninstall entry and
; the start-at-login values (Run key "hl-desk", "hl-desk-<profile>") that start the removed
; hl-desk.exe. The user's data (%LOCALAPPDATA%\hourloom, %APPDATA%\hourloom) stays.
; The programs are 64-bit, and so is the installer (wine without its 32-bit half runs it too).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
; The program installed as hl-desk.exe, by its name in BIN (a test build may stand in).
!ifndef DESK_PROGRAM
  !define DESK_PROGRAM hl-desk.exe
!endif
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Hourloom"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\hl-desk.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Waits for the process of /WAITPID to end; a process that is gone (or not ours) is not waited for.
Function WaitForStarter
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/WAITPID=" $1
  ${If} ${Errors}
    Return
  ${EndIf}
  ; SYNCHRONIZE = 0x00100000; WAIT_TIMEOUT after 60 s.
  System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i r1) p.r2"
  ${If} $2 P<> 0
    System::Call "kernel32::WaitForSingleObject(p r2, i 60000) i.r3"
    System::Call "kernel32::CloseHandle(p r2)"
  ${EndIf}
FunctionEnd

; $R0: the command-line tail that the hex of /RUN spells; errors set when there is no /RUN.
Function RunArguments
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/RUN=" $1
  StrCpy $R0 ""
  ${IfNot} ${Errors}
    StrLen $2 $1
    StrCpy $3 0
    ${DoWhile} $3 < $2
      StrCpy $4 $1 4 $3
      IntFmt $5 "%c" "0x$4"
      StrCpy $R0 "$R0$5"
      IntOp $3 $3 + 4
    ${Loop}
    ClearErrors
  ${Else}
    SetErrors
  ${EndIf}
FunctionEnd

Section "Install"
  Call WaitForStarter
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=hl-desk.exe" "${BIN}\${DESK_PROGRAM}"
  File "${BIN}\hl-sync.exe"
  File "${BIN}\hl-notify.exe"
  File "${BIN}\${ICU_DATA}"
  ; The time-zone database is the program's own: a new one replaces the old whole.
  RMDir /r "$INSTDIR\tzdata"
  File /r "${BIN}\tzdata"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\hl-desk.exe" "" "$INSTDIR\hl-desk.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\hl-desk.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call RunArguments
  ${IfNot} ${Errors}
    Exec '"$INSTDIR\hl-desk.exe" $R0'
  ${EndIf}
SectionEnd

; Whether the Run value's command $1 starts "$INSTDIR\hl-desk.exe", quoted or bare; $0 "1" if so.
Function un.StartsRemovedProgram
  StrCpy $0 "0"
  StrCpy $2 '"$INSTDIR\hl-desk.exe"'
  StrLen $3 $2
  StrCpy $4 $1 $3
  ${If} $4 == $2
    StrCpy $0 "1"
    Return
  ${EndIf}
  StrCpy $2 "$INSTDIR\hl-desk.exe"
  StrLen $3 $2
  StrCpy $4 $1 $3
  StrCpy $5 $1 1 $3
  ${If} $4 == $2
    ${If} $5 == ""
    ${OrIf} $5 == " "
      StrCpy $0 "1"
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\hl-desk.exe"
  Delete "$INSTDIR\hl-sync.exe"
  Delete "$INSTDIR\hl-notify.exe"
  Delete "$INSTDIR\${ICU_DATA}"
  RMDir /r "$INSTDIR\tzdata"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  ; Installers that an update downloaded beside the program folder.
  ${GetParent} "$INSTDIR" $6
  ${GetFileName} "$INSTDIR" $7
  Delete "$6\.$7.download-*.exe"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; Start-at-login values of the removed program; those of a copy elsewhere stay.
  StrCpy $8 0
  ${Do}
    EnumRegValue $9 HKCU "${RUN_KEY}" $8
    ${If} $9 == ""
      ${Break}
    ${EndIf}
    IntOp $8 $8 + 1
    StrCpy $4 $9 8
    ${If} $9 == "hl-desk"
    ${OrIf} $4 == "hl-desk-"
      ReadRegStr $1 HKCU "${RUN_KEY}" $9
      Call un.StartsRemovedProgram
      ${If} $0 == "1"
        DeleteRegValue HKCU "${RUN_KEY}" $9
        IntOp $8 $8 - 1
      ${EndIf}
    ${EndIf}
  ${Loop}
SectionEnd
