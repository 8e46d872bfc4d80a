; An Inno Setup installer that gives its service a port with Tarnivo, and
; fails the installation, rolled back, when Tarnivo reports that it could
; not. Built by build.sh beside it:
;
;   examples/inno/build.sh build-win32/Tarnivo.exe 1.0.0 build-win32/kassa-1.0.0-inno.exe
;   kassa-1.0.0-inno.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART [/PORT=4712] [/LOG=C:\setup.log]
;                     (exit code 0 when installed, 5 when Tarnivo failed and
;                     it was rolled back, 1 for a port Tarnivo would refuse,
;                     before anything changed)
;
; Inno's obvious places do not fail an installation: a [Run] entry's exit
; code is never read, and an exception in AfterInstall or in
; CurStepChanged(ssPostInstall) is only logged. A {code:} value of a
; [Registry] entry is: its exception rolls everything back. So Tarnivo
; runs there, after Tarnivo.exe and its event source are in place.
;
; Inno has no rollback event, and its rollback deletes the installed
; Tarnivo.exe first: DeinitializeSetup, which always runs last, puts the
; services file back where the lines were kept and the installation did
; not stand, from a copy of the installed Tarnivo.exe beside the kept
; file, never from {tmp}, which the user's own unelevated programs may
; change.
#ifndef Version
  #define Version "1.0.0"
#endif
#ifndef Service
  #define Service "Kassa"
#endif
#define EventSource "SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnivo"
#define ProductKey "Software\Kassa"

[Setup]
AppId={{6A7B2F43-2C1E-4B8D-9F0A-7D5E3C1B9A24}
AppName=Kassa
AppVersion={#Version}
DefaultDirName={commonpf32}\Kassa
PrivilegesRequired=admin
DisableDirPage=yes
DisableProgramGroupPage=yes
DisableReadyPage=yes
Uninstallable=yes
OutputBaseFilename=kassa-{#Version}-inno

[Files]
Source: "{#TarnivoExe}"; DestDir: "{app}"; DestName: "Tarnivo.exe"; Flags: ignoreversion

[Registry]
; Tarnivo's event source, so that the reason of a failure below reads in
; Event Viewer. Its key marked for removal (and for the rollback) on an
; entry of its own, and only where this installation made it: a rollback
; deletes every marked key, also one that stood before. One that stood
; (an upgrade's, another installer's) is left as it is, as a rollback
; would not put back its values.
Root: HKLM; Subkey: "{#EventSource}"; Flags: uninsdeletekey; Check: MadeHere(0)
Root: HKLM; Subkey: "{#EventSource}"; ValueType: expandsz; ValueName: "EventMessageFile"; ValueData: "{app}\Tarnivo.exe"; Check: MadeHere(0)
Root: HKLM; Subkey: "{#EventSource}"; ValueType: dword; ValueName: "TypesSupported"; ValueData: "7"; Check: MadeHere(0)
; The key first, so that the rollback takes it even where the value's
; entry below fails (a failed entry's key is not logged).
Root: HKLM; Subkey: "{#ProductKey}"; Flags: uninsdeletekey; Check: MadeHere(1)
; Tarnivo's run: the service's lines kept, then the port given; the value
; is the port, which a later repair or upgrade that names none reads back.
Root: HKLM; Subkey: "{#ProductKey}"; ValueType: string; ValueName: "Port"; ValueData: "{code:GivePort}"
#ifdef FAIL_AFTER_TARNIVO
; For the tests: a later step of the installation that fails.
Root: HKLM; Subkey: "{#ProductKey}"; ValueType: string; ValueName: "Later"; ValueData: "{code:FailLater}"
#endif

[Code]
const
  Service = '{#Service}';

var
  // Whether the event source's and the product's key stood before.
  Stood: array[0..1] of Boolean;
  // Tarnivo kept the lines and changed the file; the installation stands.
  Kept, Installed: Boolean;

// Where the service's lines are kept while the installation may still
// fail: a folder only administrators may write to, as a user who could put
// a file there could choose what the undoing writes into the services file.
function KeptFile: String;
begin
  Result := ExpandConstant('{commonpf32}\' + Service + '.services.kept');
end;

// The Tarnivo.exe that undoes the change once the rollback has deleted
// {app}'s: copied from there, in the same folder as the kept file.
function UndoingTarnivo: String;
begin
  Result := ExpandConstant('{commonpf32}\' + Service + '.rollback-Tarnivo.exe');
end;

// Whether Tarnivo would take the port: not empty, and no blank, tab,
// "#", "/", quote, backslash or other control character in it.
function PortTaken(Port: String): Boolean;
var
  I: Integer;
begin
  Result := Port <> '';
  for I := 1 to Length(Port) do
    if (Ord(Port[I]) < 32) or (Pos(Port[I], ' #/"') > 0) then
      Result := False;
end;

// The port: /PORT= on the command line, else the one this product was
// last given (a repair or an upgrade that names none), else 4711.
function ChosenPort: String;
var
  Remembered: String;
begin
  if not RegQueryStringValue(HKLM, '{#ProductKey}', 'Port', Remembered) or (Remembered = '') then
    Remembered := '4711';
  Result := ExpandConstant('{param:PORT|' + Remembered + '}');
end;

function InitializeSetup: Boolean;
var
  Port: String;
begin
  Stood[0] := RegKeyExists(HKLM, '{#EventSource}');
  Stood[1] := RegKeyExists(HKLM, '{#ProductKey}');
  // A port Tarnivo would refuse ends Setup before anything changes: Tarnivo
  // would show its usage where somebody sees the desktop, and a silent
  // Setup would wait on it.
  Port := ChosenPort;
  Result := PortTaken(Port);
  if not Result then begin
    Log('Kassa: the port /PORT=' + Port + ' is refused: not empty, and no blank, tab, #, / or quote in it');
    if not WizardSilent then
      MsgBox('The port for ' + Service + ', "' + Port + '", is refused: not empty, and no blank, tab, #, / or quote in it.',
             mbCriticalError, MB_OK);
  end;
end;

// Whether {app} lies in Program Files, which only administrators may
// change: a repair, an upgrade and the uninstaller run the Tarnivo.exe
// installed there, which a standard user could replace in a folder made
// elsewhere (C:\Kassa inherits Authenticated Users' right to change it).
// By its spelling, with no "." or ".." part that leads out.
function InProgramFiles(Dir: String): Boolean;
var
  Root: String;
begin
  Root := AddBackslash(ExpandConstant('{commonpf32}'));
  Dir := AddBackslash(Dir);
  Result := (CompareText(Copy(Dir, 1, Length(Root)), Root) = 0) and (Pos('\.\', Dir) = 0) and
            (Pos('\..\', Dir) = 0);
end;

// Before anything is installed: a folder elsewhere (/DIR=) ends Setup,
// with exit code 7 and the reason in its log.
function PrepareToInstall(var NeedsRestart: Boolean): String;
begin
  Result := '';
  if not InProgramFiles(ExpandConstant('{app}')) then begin
    Result := ExpandConstant('{app}') + ' is refused: Kassa installs only in a folder in ' +
              ExpandConstant('{commonpf32}') + ', which only administrators may change';
    Log('Kassa: ' + Result);
  end;
end;

function MadeHere(Key: Integer): Boolean;
begin
  Result := not Stood[Key];
end;

// Runs Tarnivo.exe, its standard error into Setup's log; its exit code,
// or -1 where it could not be started.
function Tarnivo(Exe, Params: String): Integer;
var
  Code: Integer;
begin
  Log('Tarnivo: ' + Params);
  Log('Tarnivo: run from ' + Exe);
  if ExecAndLogOutput(Exe, Params, '', SW_HIDE, ewWaitUntilTerminated, Code, nil) then
    Result := Code
  else begin
    Log('Tarnivo could not be started: ' + SysErrorMessage(Code));
    Result := -1;
  end;
end;

procedure CurStepChanged(CurStep: TSetupStep);
begin
  if CurStep = ssPostInstall then begin
    Installed := True;
    // The change stands for good: the kept lines are needed no longer.
    if Kept then begin
      Tarnivo(ExpandConstant('{app}\Tarnivo.exe'), '/discard "' + KeptFile + '" ' + Service);
      DeleteFile(UndoingTarnivo);
    end;
  end;
end;

// 0 once the entry stands; 1 when it could not be made (the file held
// for too long, no rights), 2 for a refused port. Any other status fails
// the installation: the exception rolls it back.
function GivePort(Param: String): String;
var
  Port: String;
  Status: Integer;
begin
  Port := ChosenPort;
  Result := Port;
  // Once: the lines kept are those that stood before the change.
  if Kept then
    Exit;
  // A copy that outlives the rollback, which deletes {app}\Tarnivo.exe:
  // from Program Files, where it was just installed, to beside the kept
  // file, both folders of the Administrators.
  if not FileCopy(ExpandConstant('{app}\Tarnivo.exe'), UndoingTarnivo, False) then
    RaiseException('Tarnivo: no copy for the rollback at ' + UndoingTarnivo);
  Status := Tarnivo(ExpandConstant('{app}\Tarnivo.exe'),
                    '/keep "' + KeptFile + '" ' + Service + ' "' + Port + '"');
  if Status <> 0 then begin
    DeleteFile(UndoingTarnivo);
    RaiseException('Tarnivo: no port for ' + Service + ' (exit code ' + IntToStr(Status) + ')');
  end;
  Kept := True;
end;

#ifdef FAIL_AFTER_TARNIVO
function FailLater(Param: String): String;
begin
  RaiseException('A later step failed.');
end;
#endif

// Last, whatever came before: where Tarnivo changed the file and the
// installation did not stand, the services file as it was.
procedure DeinitializeSetup;
begin
  if Kept and not Installed then begin
    if Tarnivo(UndoingTarnivo, '/restore "' + KeptFile + '" ' + Service) <> 0 then
      Log('Tarnivo: the services file could not be put back; its lines are in ' + KeptFile)
    else
      DeleteFile(UndoingTarnivo);
  end;
end;

// Before the files go. An entry left behind does no harm, while an
// uninstallation that cannot finish leaves a half-removed product: so it
// goes on, and says why in its log.
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
var
  Status: Integer;
begin
  if CurUninstallStep = usUninstall then begin
    Status := Tarnivo(ExpandConstant('{app}\Tarnivo.exe'), '/remove ' + Service);
    if Status <> 0 then
      Log('Tarnivo: the entry of ' + Service + ' stays (exit code ' + IntToStr(Status) + ')');
  end;
end;
