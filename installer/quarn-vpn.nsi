; Installer of QUARN VPN: a per-machine installation into Program Files with
; administrator rights, a Start-menu entry and an entry in "Programs and
; Features"; the uninstaller removes the program's traces from the system
; (quarn-vpn.exe -cleanup) before its files and keeps the user's data folder
; unless asked.
;
; Built by scripts/release.sh:
;   makensis -DVERSION=1.04 -DFILE_VERSION=1.04.0 -DVI_VERSION=1.4.0.0
;            -DSTAGE=<folder> -DOUTFILE=<setup.exe> -DICON=<appicon.ico>
;            [-DPUBLISHER=<name>] installer/quarn-vpn.nsi
; STAGE holds quarn-vpn.exe, optionally xray.exe and wintun.dll, and the
; folder "licenses" with the licence texts of what the program carries.
;
; Command line of the uninstaller: /S runs it silently (the data folder
; stays); /PURGE removes the data folder as well, with or without /S.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!macro Required NAME
  !ifndef ${NAME}
    !error "${NAME} must be defined (see scripts/release.sh)"
  !endif
!macroend
!insertmacro Required VERSION
!insertmacro Required FILE_VERSION
!insertmacro Required VI_VERSION
!insertmacro Required STAGE
!insertmacro Required OUTFILE
!insertmacro Required ICON
!ifndef PUBLISHER
  !define PUBLISHER "QUARN VPN"
!endif

!define PRODUCT "QUARN VPN"
!define EXE "quarn-vpn.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QUARN VPN"
; The program's data folder in the roaming application-data folder (the
; program's default). The installer records the installing user's one in the
; uninstall entry: the uninstaller runs elevated, maybe as an administrator
; account that is not the user's, and cleans up and purges that folder; only
; without the record does it take the uninstalling account's own.
!define DATA_FOLDER "QUARN_VPN"

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${FILE_VERSION}"
VIAddVersionKey /LANG=1049 "FileVersion" "${FILE_VERSION}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${PRODUCT}"
; The proxy core and the tunnel driver are not ours to build: a release
; without them says where they come from and where they go.
!define GET_XRAY "ядро Xray (xray.exe): архив Xray-windows-64.zip со страницы выпусков https://github.com/XTLS/Xray-core/releases"
!define GET_WINTUN "драйвер туннеля wintun.dll: архив с https://www.wintun.net, из него файл bin\amd64\wintun.dll"
!if /FileExists "${STAGE}\xray.exe"
  !if /FileExists "${STAGE}\wintun.dll"
    !define MISSING ""
  !else
    !define MISSING "${GET_WINTUN}"
  !endif
!else
  !if /FileExists "${STAGE}\wintun.dll"
    !define MISSING "${GET_XRAY}"
  !else
    !define MISSING "${GET_XRAY};$\r$\n${GET_WINTUN}"
  !endif
!endif
!if "${MISSING}" != ""
  !define MUI_FINISHPAGE_TEXT_LARGE
  !define MUI_FINISHPAGE_TEXT "${PRODUCT} ${VERSION} установлен в папку $INSTDIR.$\r$\n$\r$\nДля подключения программе нужны компоненты, которых нет в этой сборке:$\r$\n${MISSING}.$\r$\n$\r$\nПоложите их рядом с ${EXE} в папке $INSTDIR (нужны права администратора)."
!endif

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

Var PurgeData
Var PurgeBox
Var DataDir

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} работает только в 64-разрядной Windows 10 или новее."
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "${PRODUCT}" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  ; The proxy core and the tunnel driver, when the release carries them.
  File /nonfatal "${STAGE}\xray.exe"
  File /nonfatal "${STAGE}\wintun.dll"
  SetOutPath "$INSTDIR\licenses"
  File /r "${STAGE}\licenses\*.*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${FILE_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  SetShellVarContext current
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DataFolder" "$APPDATA\${DATA_FOLDER}"
  SetShellVarContext all
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  SetRegView 64
  ReadRegStr $DataDir HKLM "${UNINSTALL_KEY}" "DataFolder"
  ${If} $DataDir == ""
    SetShellVarContext current
    StrCpy $DataDir "$APPDATA\${DATA_FOLDER}"
    SetShellVarContext all
  ${EndIf}
  StrCpy $PurgeData ${BST_UNCHECKED}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $PurgeData ${BST_CHECKED}
  ${EndIf}
FunctionEnd

; The one question of the uninstaller: whether the servers and settings of
; the user go too.
Function un.DataPage
  !insertmacro MUI_HEADER_TEXT "Ваши данные" "Серверы, ключи, настройки и журналы ${PRODUCT}"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 48u "Папка данных $DataDir хранит ваши серверы, их ключи, настройки и журналы. Если её оставить, после новой установки всё будет на месте."
  Pop $0
  ${NSD_CreateCheckbox} 0 56u 100% 12u "удалить мои серверы и настройки"
  Pop $PurgeBox
  ${NSD_SetState} $PurgeBox $PurgeData
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $PurgeBox $PurgeData
FunctionEnd

Section "Uninstall"
  ; The program first ends a running instance of the data folder and removes
  ; what it left in the system (IPv6 state, firewall rules, the logon task)
  ; while it is still there to do so; its lines go to the folder's log.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    DetailPrint "Очистка системы: ${EXE} -cleanup -data $DataDir"
    ExecWait '"$INSTDIR\${EXE}" -cleanup -data "$DataDir"' $0
    DetailPrint "Очистка завершена (код $0)"
  ${EndIf}

  Delete /REBOOTOK "$INSTDIR\${EXE}"
  Delete /REBOOTOK "$INSTDIR\xray.exe"
  Delete /REBOOTOK "$INSTDIR\wintun.dll"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir /REBOOTOK "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ${If} $PurgeData == ${BST_CHECKED}
    DetailPrint "Удаление папки данных $DataDir"
    RMDir /r "$DataDir"
  ${EndIf}
SectionEnd
