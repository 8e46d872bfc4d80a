; An installer that gives its service a port with Tarnivo, and fails the
; installation when Tarnivo reports that it could not.
;
;   makensis -DTARNIVO_EXE="$PWD/build-win32/Tarnivo.exe" -DOUTFILE="$PWD/build-win32/kassa-1.0-win32.exe" \
;     examples/installer/tarnivo-example.nsi
;       (from the source's root; makensis takes relative paths from the
;       script's folder, hence $PWD)
;   kassa-1.0-win32.exe /S        (silent; exit code 0 when installed, 2 when not)
;
; Its uninstaller takes the entry out again. An entry that cannot be taken
; out does no harm, while an uninstallation that cannot finish leaves a
; half-removed product: so the uninstaller goes on removing the files,
; and says so with its exit code (2) and in its details.
Unicode true
RequestExecutionLevel admin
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

Section "Kassa"
  SetOutPath "$INSTDIR"
  File "/oname=Tarnivo.exe" "${TARNIVO_EXE}"
  ; Registered first, so that a failure below reads in Event Viewer too.
  WriteRegExpandStr HKLM "${EVENT_SOURCE}" "EventMessageFile" "$INSTDIR\Tarnivo.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE}" "TypesSupported" 7
  ; Tarnivo exits 0 once the entry stands in the services file, 1 when it
  ; could not be made (the file held for too long, no rights), 2 on a bad
  ; command line.
  ClearErrors
  ExecWait '"$INSTDIR\Tarnivo.exe" ${SERVICE} ${PORT}' $0
  IfErrors 0 +2
    StrCpy $0 "not started"
  StrCmp $0 "0" done
    DetailPrint "Tarnivo: no port for ${SERVICE} (exit code $0)"
    IfSilent +2
      MessageBox MB_ICONSTOP "The port for ${SERVICE} could not be set (Tarnivo exit code $0)."
    SetErrorLevel 2
    Abort
  done:
  WriteUninstaller "$INSTDIR\uninstall.exe"
SectionEnd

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
  Delete "$INSTDIR\Tarnivo.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
