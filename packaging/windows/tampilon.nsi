; The Windows installer of Tampilon (makensis, Debian's nsis; `make windows-installer`): in
; Polish, for the current user alone (no administrator rights), into
; %LOCALAPPDATA%\Programs\Tampilon, with a Start-menu shortcut (a desktop one when asked for),
; an entry in "Apps and features" and an uninstaller that keeps the user's data in
; %APPDATA%\Tampilon. Installing over an installed version replaces it in place after asking a
; running instance to end through its stop route. /S installs silently.
;   makensis -DVERSION=1.1.0 -DFOLDER=build/windows -DWYNIK=...-setup.exe tampilon.nsi
; A 64-bit installer for the 64-bit program (it also runs where Wine has no 32-bit part).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define NAZWA "Tampilon"
!define WYDAWCA "Kalmero"
!define KLUCZ "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tampilon"
!define PORT_DOMYSLNY 8767

Name "Kalmero ${NAZWA}"
OutFile "${WYNIK}"
InstallDir "$LOCALAPPDATA\Programs\${NAZWA}"
InstallDirRegKey HKCU "${KLUCZ}" "InstallLocation"
BrandingText "Kalmero ${NAZWA} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1045 "ProductName" "Kalmero ${NAZWA}"
VIAddVersionKey /LANG=1045 "CompanyName" "${WYDAWCA}"
VIAddVersionKey /LANG=1045 "FileDescription" "Instalator programu Kalmero ${NAZWA}"
VIAddVersionKey /LANG=1045 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1045 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1045 "LegalCopyright" "© 2026 ${WYDAWCA}"

!define MUI_ICON "${IKONA}"
!define MUI_UNICON "${IKONA}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\tampilon.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Uruchom program ${NAZWA}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Polish"

; The files of the program, and nothing else of the build folder (no test programs).
!macro PLIKI POLECENIE
  ${POLECENIE} "tampilon.exe"
  ${POLECENIE} "kalmero_core.dll"
  ${POLECENIE} "libstdc++-6.dll"
  ${POLECENIE} "libgcc_s_seh-1.dll"
  ${POLECENIE} "libwinpthread-1.dll"
!macroend
!macro _DODAJ_PLIK NAZWA_PLIKU
  File "${FOLDER}\${NAZWA_PLIKU}"
!macroend
!macro _USUN_PLIK NAZWA_PLIKU
  Delete "$INSTDIR\${NAZWA_PLIKU}"
!macroend

; A running Tampilon of this account is asked to end through its stop route (POST /api/zakoncz
; on the port it keeps in %APPDATA%\Tampilon\port.txt, else its default port), with the
; System plug-in's calls into Winsock. No answer is no running instance.
!macro ZAKONCZ_DZIALAJACY UN
Function ${UN}_zakoncz_dzialajacy
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 ${PORT_DOMYSLNY}
  ClearErrors
  FileOpen $0 "$APPDATA\${NAZWA}\port.txt" r
  ${IfNot} ${Errors}
    FileRead $0 $2
    FileClose $0
    IntOp $2 $2 + 0
    ${If} $2 > 0
    ${AndIf} $2 < 65536
      StrCpy $1 $2
    ${EndIf}
  ${EndIf}
  System::Alloc 512
  Pop $2
  System::Call 'ws2_32::WSAStartup(i 0x202, p r2) i .r0'
  System::Free $2
  System::Call 'ws2_32::socket(i 2, i 1, i 6) p .r0'
  ${If} $0 P<> -1
    ; sockaddr_in: AF_INET, the port in network order, 127.0.0.1.
    IntOp $2 $1 >> 8
    IntOp $3 $1 & 0xFF
    IntOp $3 $3 << 8
    IntOp $2 $2 | $3
    System::Call '*(&i2 2, &i2 r2, i 0x0100007F, &i8 0) p .r3'
    System::Call 'ws2_32::connect(p r0, p r3, i 16) i .r2'
    System::Free $3
    ${If} $2 = 0
      StrCpy $3 "POST /api/zakoncz HTTP/1.1$\r$\nHost: 127.0.0.1:$1$\r$\nContent-Length: 0$\r$\nConnection: close$\r$\n$\r$\n"
      StrLen $2 $3
      System::Call 'ws2_32::send(p r0, m r3, i r2, i 0) i .r2'
      ; The answer read to its end: the instance has taken the request.
      System::Alloc 1024
      Pop $3
      System::Call 'ws2_32::recv(p r0, p r3, i 1024, i 0) i .r2'
      System::Free $3
      DetailPrint "Poproszono działający program ${NAZWA} o zakończenie."
    ${EndIf}
    System::Call 'ws2_32::closesocket(p r0)'
  ${EndIf}
  System::Call 'ws2_32::WSACleanup()'
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The program's files can be replaced once it has ended: up to 20 s is waited for its
; tampilon.exe to go; then the user is told (a silent run ends with status 2).
Function ${UN}_czekaj_na_koniec
  Push $0
  StrCpy $0 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\tampilon.exe"
    ${IfNot} ${Errors}
    ${AndIfNot} ${FileExists} "$INSTDIR\tampilon.exe"
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
    ${If} $0 >= 40
      IfSilent 0 +3
        SetErrorLevel 2
        Abort "Program ${NAZWA} nadal działa. Zamknij go i uruchom instalator ponownie."
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Program ${NAZWA} nadal działa i nie można go zastąpić.$\r$\nZamknij go (w przeglądarce: „Zatrzymaj”) i kliknij „Ponów”." IDRETRY +3
      SetErrorLevel 2
      Abort "Program ${NAZWA} nadal działa."
      StrCpy $0 0
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $0
FunctionEnd
!macroend
!insertmacro ZAKONCZ_DZIALAJACY ""
!insertmacro ZAKONCZ_DZIALAJACY "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Program ${NAZWA}" SEC_PROGRAM
  SectionIn RO
  SetOutPath "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\tampilon.exe"
    Call _zakoncz_dzialajacy
    Call _czekaj_na_koniec
  ${EndIf}
  ; The interface files of an older version go whole: none of its names may linger.
  RMDir /r "$INSTDIR\static"
  !insertmacro PLIKI "!insertmacro _DODAJ_PLIK"
  ; The folder's contents (a bare name with /r is looked for in the whole tree below FOLDER).
  SetOutPath "$INSTDIR\static"
  File /r "${FOLDER}\static\*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\odinstaluj.exe"

  CreateShortCut "$SMPROGRAMS\${NAZWA}.lnk" "$INSTDIR\tampilon.exe" "" "$INSTDIR\tampilon.exe" 0

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegStr HKCU "${KLUCZ}" "DisplayName" "Kalmero ${NAZWA}"
  WriteRegStr HKCU "${KLUCZ}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${KLUCZ}" "Publisher" "${WYDAWCA}"
  WriteRegStr HKCU "${KLUCZ}" "DisplayIcon" "$INSTDIR\tampilon.exe,0"
  WriteRegStr HKCU "${KLUCZ}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${KLUCZ}" "UninstallString" '"$INSTDIR\odinstaluj.exe"'
  WriteRegStr HKCU "${KLUCZ}" "QuietUninstallString" '"$INSTDIR\odinstaluj.exe" /S'
  WriteRegDWORD HKCU "${KLUCZ}" "EstimatedSize" "$0"
  WriteRegDWORD HKCU "${KLUCZ}" "NoModify" 1
  WriteRegDWORD HKCU "${KLUCZ}" "NoRepair" 1
SectionEnd

Section /o "Skrót na pulpicie" SEC_PULPIT
  CreateShortCut "$DESKTOP\${NAZWA}.lnk" "$INSTDIR\tampilon.exe" "" "$INSTDIR\tampilon.exe" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_PROGRAM} "Program ${NAZWA} z jego bibliotekami i plikami interfejsu."
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_PULPIT} "Skrót do programu na pulpicie."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The uninstaller removes what the installer put in place, by name, and the entry; the user's
; data in %APPDATA%\Tampilon stays.
Section "Uninstall"
  Call un._zakoncz_dzialajacy
  Call un._czekaj_na_koniec
  !insertmacro PLIKI "!insertmacro _USUN_PLIK"
  RMDir /r "$INSTDIR\static"
  Delete "$INSTDIR\odinstaluj.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAZWA}.lnk"
  Delete "$DESKTOP\${NAZWA}.lnk"
  DeleteRegKey HKCU "${KLUCZ}"
SectionEnd
