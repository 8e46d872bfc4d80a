; An installer that gives its service a port with Tarnivo, and fails the
; installation when Tarnivo reports that it could not.
;
;   makensis -DTARNIVO_EXE="$PWD/build-win32/Tarnivo.exe" -DOUTFILE="$PWD/build-win32/kassa-1.0-win32.exe" \
;     examples/installer/tarnivo-example.nsi
;       (from the source's root; makensis takes relative paths from the
;       script's folder, hence $PWD)
;   kassa-1.0-win32.exe /S [/PORT=4712]
;                                 (silent; exit code 0 when installed, 2 when not)
;
; The installation is one transaction with the services file: Tarnivo
; keeps Kassa's lines before it changes them, and where any later step
; fails, .onInstFailed puts them back and takes out what the installation
; put in (Tarnivo.exe, the event source). Once it succeeded, the kept
; lines go.
;
; Its uninstaller takes the entry out again. An entry that cannot be taken
; out does no harm, while an uninstallation that cannot finish leaves a
; half-removed product: so the uninstaller goes on removing the files,
; and says so with its exit code (2) and in its details.
Unicode true
RequestExecutionLevel admin
!include FileFunc.nsh
Name "Kassa"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Kassa"
SilentInstall normal

!ifndef SERVICE
  !define SERVICE "Kassa"
!endif
!ifndef PORT
  !define PORT "4711"
!endif
; Tarnivo's event source, whose descriptions Event Viewer reads from the
; message table in the installed Tarnivo.exe.
!define EVENT_SOURCE "SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnivo"
; Where the service's lines are kept while the installation may still fail:
; a folder only administrators may write to, as a user who could put a
; file there could otherwise choose what the undoing writes into the
; services file. Tarnivo refuses a link there, and another user's file.
!define KEPT "$PROGRAMFILES\${SERVICE}.services.kept"
; Where the port given is remembered, for a repair or an upgrade.
!define PRODUCT_KEY "Software\${SERVICE}"

Var Port
Var HadTarnivo
Var HadSource

; The port, chosen at deployment: kassa-1.0-win32.exe /S /PORT=4712, in
; any case. cmd may leave quotes around it ("/PORT=47 15" is one argument,
; whose value holds a blank): the value then ends at the closing quote,
; else at the next blank, and at a backslash either way. Checked in the
; section, before anything changes.
Function .onInit
  ; The one last given, where a repair or an upgrade names none.
  StrCpy $Port "${PORT}"
  ReadRegStr $R0 HKLM "${PRODUCT_KEY}" "Port"
  StrCmp $R0 "" +2
    StrCpy $Port $R0
  ${GetParameters} $R0
  StrLen $R3 $R0
  StrCpy $R1 0
  find:
    IntCmp $R1 $R3 done 0 done
    StrCpy $R2 $R0 6 $R1
    IntOp $R1 $R1 + 1
    StrCmp $R2 "/PORT=" 0 find
  ; Quoted where the character before it is a quote.
  StrCpy $R4 " "
  IntOp $R5 $R1 - 2
  IntCmp $R5 0 0 unquoted
    StrCpy $R6 $R0 1 $R5
    StrCmp $R6 '"' 0 unquoted
      StrCpy $R4 '"'
  unquoted:
  IntOp $R1 $R1 + 5
  StrCpy $Port ""
  value:
    IntCmp $R1 $R3 done 0 done
    StrCpy $R2 $R0 1 $R1
    StrCmp $R2 $R4 done
    ; Quotes escaped on their way ("\"/PORT=4713\"") end it too: no port
    ; holds a backslash.
    StrCmp $R2 "\" done
    StrCpy $Port "$Port$R2"
    IntOp $R1 $R1 + 1
    Goto value
  done:
FunctionEnd

; Whether $INSTDIR lies in Program Files, which only administrators may
; change: the elevated steps (a repair, an upgrade, the uninstaller) run
; the Tarnivo.exe installed there, which a standard user could replace in
; a folder made elsewhere (C:\Kassa inherits Authenticated Users' right to
; change it). $R0 "in" or "out".
Function CheckInstDir
  StrCpy $R0 "out"
  ; Below it by its spelling, with no "." or ".." part that leads out.
  StrLen $R3 "$PROGRAMFILES\"
  StrCpy $R4 "$INSTDIR\" $R3
  StrCmp $R4 "$PROGRAMFILES\" 0 checked
  StrCpy $R1 "$INSTDIR\"
  StrLen $R2 $R1
  StrCpy $R3 0
  parts:
    IntCmp $R3 $R2 inside 0 inside
    StrCpy $R4 $R1 3 $R3
    StrCmp $R4 "\.\" checked
    StrCpy $R4 $R1 4 $R3
    StrCmp $R4 "\..\" checked
    IntOp $R3 $R3 + 1
    Goto parts
  inside:
  StrCpy $R0 "in"
  checked:
FunctionEnd

Function .onVerifyInstDir
  Call CheckInstDir
  StrCmp $R0 "in" +2
    Abort
FunctionEnd

; Whether $Port would make the entry unreadable, as Tarnivo would refuse it
; (and show its usage where somebody sees the desktop): empty, or holding a
; blank, a tab, "#", "/" or a quote. $R0 "bad" or "good".
Function CheckPort
  StrCpy $R0 "bad"
  StrCmp $Port "" checked
  StrLen $R2 $Port
  StrCpy $R1 0
  each:
    IntCmp $R1 $R2 good 0 good
    StrCpy $R3 $Port 1 $R1
    StrCmp $R3 " " checked
    StrCmp $R3 "$\t" checked
    StrCmp $R3 "#" checked
    StrCmp $R3 "/" checked
    StrCmp $R3 '"' checked
    IntOp $R1 $R1 + 1
    Goto each
  good:
  StrCpy $R0 "good"
  checked:
FunctionEnd

Section "Kassa"
  ; What stood before, which a failed installation leaves as it is.
  StrCpy $HadTarnivo 0
  IfFileExists "$INSTDIR\Tarnivo.exe" 0 +2
    StrCpy $HadTarnivo 1
  ClearErrors
  ReadRegStr $R0 HKLM "${EVENT_SOURCE}" "EventMessageFile"
  StrCpy $HadSource 1
  IfErrors 0 +2
    StrCpy $HadSource 0
  ; An installation folder others may change fails it too (/D= skips
  ; .onVerifyInstDir in a silent one).
  Call CheckInstDir
  StrCmp $R0 "in" dir_good
    DetailPrint "Kassa: $INSTDIR is refused: only a folder in $PROGRAMFILES, which only administrators may change"
    IfSilent +2
      MessageBox MB_ICONSTOP "$INSTDIR is refused: Kassa installs only in a folder in $PROGRAMFILES."
    SetErrorLevel 2
    Abort
  dir_good:
  ; A port Tarnivo would refuse fails the installation before anything
  ; changes, and never shows a box in a silent one.
  Call CheckPort
  StrCmp $R0 "good" port_good
    DetailPrint "Kassa: the port /PORT=$Port is refused: not empty, and no blank, tab, # or / in it"
    IfSilent +2
      MessageBox MB_ICONSTOP "The port for ${SERVICE}, $\"$Port$\", is refused: not empty, and no blank, tab, # or / in it."
    SetErrorLevel 2
    Abort
  port_good:
  SetOutPath "$INSTDIR"
  File "/oname=Tarnivo.exe" "${TARNIVO_EXE}"
  ; Registered first, so that a failure below reads in Event Viewer too.
  WriteRegExpandStr HKLM "${EVENT_SOURCE}" "EventMessageFile" "$INSTDIR\Tarnivo.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE}" "TypesSupported" 7
  ; Tarnivo exits 0 once the entry stands in the services file, 1 when it
  ; could not be made (the file held for too long, no rights), 2 on a bad
  ; command line or port. /keep: the service's lines as they stand are
  ; kept first, for .onInstFailed.
  ClearErrors
  ExecWait '"$INSTDIR\Tarnivo.exe" /keep "${KEPT}" ${SERVICE} "$Port"' $0
  IfErrors 0 +2
    StrCpy $0 "not started"
  StrCmp $0 "0" done
    DetailPrint "Tarnivo: no port for ${SERVICE} (exit code $0)"
    IfSilent +2
      MessageBox MB_ICONSTOP "The port for ${SERVICE} could not be set (Tarnivo exit code $0)."
    SetErrorLevel 2
    Abort
  done:
!ifdef FAIL_AFTER_TARNIVO
  ; For the tests: a later step of the installation that fails.
  SetErrorLevel 2
  Abort "A later step failed."
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
SectionEnd

; The installation failed: the services file as it was (where Tarnivo
; changed it, it kept the lines), and nothing of the installation left.
Function .onInstFailed
  IfFileExists "${KEPT}" 0 restored
    ExecWait '"$INSTDIR\Tarnivo.exe" /restore "${KEPT}" ${SERVICE}' $0
    StrCmp $0 "0" restored
      DetailPrint "Tarnivo: the services file could not be put back (exit code $0); its lines are in ${KEPT}"
  restored:
  StrCmp $HadSource 1 +2
    DeleteRegKey HKLM "${EVENT_SOURCE}"
  ; Out of the folder first: the current one cannot be removed.
  SetOutPath "$PROGRAMFILES"
  StrCmp $HadTarnivo 1 +4
    Delete "$INSTDIR\Tarnivo.exe"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
FunctionEnd

; The installation stands: the kept lines are needed no longer, and the
; port given is the one to give again.
Function .onInstSuccess
  ExecWait '"$INSTDIR\Tarnivo.exe" /discard "${KEPT}" ${SERVICE}'
  WriteRegStr HKLM "${PRODUCT_KEY}" "Port" $Port
FunctionEnd

Section "Uninstall"
  ; 0 once none of the service's lines is left, 1 when they could not be
  ; taken out (the file held for too long, no rights).
  ClearErrors
  ExecWait '"$INSTDIR\Tarnivo.exe" /remove ${SERVICE}' $0
  IfErrors 0 +2
    StrCpy $0 "not started"
  StrCmp $0 "0" removed
    DetailPrint "Tarnivo: the entry of ${SERVICE} stays in the services file (exit code $0)"
    IfSilent +2
      MessageBox MB_ICONEXCLAMATION "The entry of ${SERVICE} could not be taken out of the services file (Tarnivo exit code $0)."
    SetErrorLevel 2
  removed:
  ; Once the removal has run: its failure, too, is read from the table.
  DeleteRegKey HKLM "${EVENT_SOURCE}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
  Delete "$INSTDIR\Tarnivo.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
