' Configuration Manager's script detection for an application or a
' compliance setting: Kassa's entry in the services file.
'
'   cscript //nologo detect-kassa.vbs [path\to\Tarnivo.exe]
'
' Configuration Manager reads a script's outcome so: exit 0 with a line on
' standard output is "detected", exit 0 with nothing is "not detected",
' any other exit code is a discovery failure. Tarnivo's check answers 0
' (the entry is in place), 4 (a run would change the file) or 1 and 2
' (it could not tell, and why is in the event log).
Option Explicit

Const Service = "Kassa"
Const Port = "4711"

' Wine's script host keeps the terminating NUL in what it expands.
Function Expand(text)
  Expand = Replace(shell.ExpandEnvironmentStrings(text), Chr(0), "")
End Function

Dim shell, tarnivo, status, programs
Set shell = CreateObject("WScript.Shell")
If WScript.Arguments.Count > 0 Then
  tarnivo = WScript.Arguments(0)
Else
  ' The 32-bit package installs into the 32-bit Program Files. The 64-bit
  ' script host, which Configuration Manager runs by default, has that
  ' only as %ProgramFiles(x86)%; 32-bit Windows has no such variable, and
  ' an unknown one stays as it is written.
  programs = Expand("%ProgramFiles(x86)%")
  If programs = "%ProgramFiles(x86)%" Then programs = Expand("%ProgramFiles%")
  tarnivo = programs & "\Kassa\Tarnivo.exe"
End If

' Hidden (0), and waited for (True): Tarnivo is a program of the graphical
' subsystem, which a script would otherwise not wait for.
status = shell.Run("""" & tarnivo & """ /check " & Service & " " & Port, 0, True)
Select Case status
  Case 0
    WScript.Echo Service & " " & Port & "/TCP is in place"
  Case 4
    ' Not detected: nothing on standard output.
  Case Else
    WScript.Quit status
End Select
WScript.Quit 0
