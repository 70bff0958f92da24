; The Windows installer of vell: the plug-in, its type library, vellhost, the settings file and the README, into
; Program Files, with the COM entries a host looks the plug-in up by and an uninstaller that takes all of it away.
; Built by scripts/installer.sh: makensis -DVERSION=1.2.3.4 -DSTAGE=folder-of-the-files -DOUTFILE=setup.exe vell.nsi

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined (see scripts/installer.sh)"
!endif

Unicode true
SetCompressor /SOLID lzma
; The plug-in is a 32-bit DLL: this 32-bit installer sees the 32-bit Program Files and registry view, the ones a
; 32-bit host loads it from, on 64-bit Windows too.
RequestExecutionLevel admin
ManifestSupportedOS all

!define PRODUCT "Vell"
!define PUBLISHER "Varno"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vell"
; The GUIDs of module/Vell.idl and module/Vell.rgs.
!define CLSID_VellImpl "{A5F11693-F923-4FB7-AFF3-BDDDB60507AB}"
!define APPID_Vell "{37008EC1-0608-4427-B6E6-AA6D16A41CBD}"
!define LIBID_vellLib "{B49983F7-B68F-4F09-8CF7-EB07067D8F8C}"
!define LIBID_VERSION_MAJOR 1
!define LIBID_VERSION_MINOR 0
!define LIBID_LCID 0x409
!define SYS_WIN32 1
!define REGKIND_REGISTER 1

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Vell" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\vell.dll"
  File "${STAGE}\vell.tlb"
  File "${STAGE}\vellhost.exe"
  File "${STAGE}\vell-settings.reg"
  File "${STAGE}\README.md"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The DLL refuses to register itself (DllRegisterServer fails by design), so the installer makes the entries a
  ; registration would: the AppID pair its script (module/Vell.rgs) describes, the class, and the type library.
  WriteRegStr HKCR "AppID\${APPID_Vell}" "" "Vell"
  WriteRegStr HKCR "AppID\Vell.DLL" "AppID" "${APPID_Vell}"
  WriteRegStr HKCR "CLSID\${CLSID_VellImpl}" "" "VellImpl Class"
  WriteRegStr HKCR "CLSID\${CLSID_VellImpl}" "AppID" "${APPID_Vell}"
  ; The object is free-threaded and takes no lock of its own, so any apartment may call it directly.
  WriteRegStr HKCR "CLSID\${CLSID_VellImpl}\InprocServer32" "" "$INSTDIR\vell.dll"
  WriteRegStr HKCR "CLSID\${CLSID_VellImpl}\InprocServer32" "ThreadingModel" "Both"
  WriteRegStr HKCR "CLSID\${CLSID_VellImpl}\TypeLib" "" "${LIBID_vellLib}"
  ; The system's own registration of the type library, so that it writes what it will later remove.
  System::Call 'oleaut32::LoadTypeLibEx(w "$INSTDIR\vell.tlb", i ${REGKIND_REGISTER}, *p .r1) i .r0'
  ${If} $0 != 0
    DetailPrint "Cannot register the type library $INSTDIR\vell.tlb (error $0)"
    SetErrors
  ${Else}
    System::Call '$1->2()'
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecMain} $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} ${Errors}
    Abort "The installation did not complete."
  ${EndIf}
SectionEnd

Section "Uninstall"
  System::Call 'oleaut32::UnRegisterTypeLib(g "${LIBID_vellLib}", i ${LIBID_VERSION_MAJOR}, \
    i ${LIBID_VERSION_MINOR}, i ${LIBID_LCID}, i ${SYS_WIN32}) i .r0'
  ; Whatever the system left of the type library's key (it keeps a key that still has other versions).
  DeleteRegKey /ifempty HKCR "TypeLib\${LIBID_vellLib}"
  DeleteRegKey HKCR "CLSID\${CLSID_VellImpl}"
  DeleteRegKey HKCR "AppID\Vell.DLL"
  DeleteRegKey HKCR "AppID\${APPID_Vell}"

  ; Only the files the installer put there: anything else a user keeps in the folder stays, and so does the folder.
  Delete "$INSTDIR\vell.dll"
  Delete "$INSTDIR\vell.tlb"
  Delete "$INSTDIR\vellhost.exe"
  Delete "$INSTDIR\vell-settings.reg"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
