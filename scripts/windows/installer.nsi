; Tolvane's installer for Windows (NSIS; scripts/windows/package.sh passes the defines).
; What the program's self-update relies on:
;   - the switches it runs the installer with, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL":
;     /VERYSILENT (or /SILENT, or NSIS's own /S) installs without any window, message boxes take
;     their silent default, nothing ever asks for a restart, and a silent run has no Cancel;
;   - the uninstall key SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{<APP_ID>}_is1 in
;     the machine's 64-bit view, with InstallLocation (the folder, ending in a backslash);
;   - the executable's name, Tolvane.exe;
;   - a running Tolvane is closed before its files are replaced (its "--quit" start, which waits
;     until it has parked its downloads and gone) and started again after a silent install.
; Defines: VERSION, STAGE (the program folder), OUTFILE, APP_ID, ICON.

; 64-bit, like the program: it runs wherever the program does (and under a 64-bit-only wine).
Target amd64-unicode
SetCompressor /SOLID lzma
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define APP "Tolvane"
!define EXE "Tolvane.exe"
!define UNINSTALL_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{${APP_ID}}_is1"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
RequestExecutionLevel admin
ShowInstDetails nevershow
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}.0"
VIAddVersionKey "FileDescription" "${APP} setup"
VIAddVersionKey "CompanyName" "${APP}"
VIAddVersionKey "LegalCopyright" "${APP} developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends a running Tolvane from $INSTDIR: the clean way first, and by force only when it has not
; ended within the wait.
!macro CLOSE_RUNNING
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    DetailPrint "Closing a running ${APP}"
    ExecWait '"$INSTDIR\${EXE}" --quit' $0
    ${If} $0 != 0
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${EXE}'
      Pop $0
    ${EndIf}
    ; The program has let its data go; its process may hold the executable a moment longer.
    ; Wait (10 s at most) until the file can be opened for writing.
    StrCpy $1 0
    ${Do}
      ClearErrors
      FileOpen $2 "$INSTDIR\${EXE}" a
      ${IfNot} ${Errors}
        FileClose $2
        ${Break}
      ${EndIf}
      IntOp $1 $1 + 1
      ${If} $1 >= 50
        ${Break}
      ${EndIf}
      Sleep 200
    ${Loop}
  ${EndIf}
!macroend

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  SetRegView 64
  ; An earlier install is updated in its own folder (unless /D= names another).
  ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R2 != ""
  ${AndIf} ${FileExists} "$R2${EXE}"
    StrCpy $INSTDIR $R2
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetRegView 64
  !insertmacro CLOSE_RUNNING
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; The files of the version before go first, so none of them is left behind.
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\tls"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\extension"
  File /r "${STAGE}/*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The recorded folder ends in exactly one separator.
  StrCpy $R3 "$INSTDIR" 1 -1
  ${If} $R3 == "\"
    StrCpy $R4 "$INSTDIR"
  ${Else}
    StrCpy $R4 "$INSTDIR\"
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$R4"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R5 $R6 $R7
  IntFmt $R5 "0x%08X" $R5
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$R5"

  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}"

  ; A silent install is the self-update: the program starts again by itself.
  ${If} ${Silent}
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  !insertmacro CLOSE_RUNNING
  Delete "$SMPROGRAMS\${APP}.lnk"
  ; The start at log-on, when it names this copy. The user's downloads, settings and download
  ; list stay where they are.
  ReadRegStr $R0 HKCU "${RUN_KEY}" "${APP}"
  StrCpy $R1 '"$INSTDIR\${EXE}"'
  StrLen $R2 $R1
  StrCpy $R3 $R0 $R2
  ${If} $R3 == $R1
    DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  ${EndIf}
  RMDir /r "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
