' Configuration Manager's discovery script for a compliance setting of
' type String: the TCP port that Kassa's entry in the services file gives,
' for a compliance rule to compare with the port wanted ("Equals 4711").
'
'   cscript //nologo kassa-port.vbs [path\to\Tarnivo.exe]
'
' Prints the port of Kassa's first TCP line and exits 0; prints nothing
' and exits 0 where Kassa has no TCP line (the rule then finds no value);
' any other exit code is a discovery failure, its reason in the
' Application event log.
Option Explicit

Const Service = "Kassa"

' Wine's script host keeps the terminating NUL in what it expands.
Function Expand(text)
  Expand = Replace(shell.ExpandEnvironmentStrings(text), Chr(0), "")
End Function

Dim shell, fso, tarnivo, programs, folder, output, status, text, line, fields, port
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
If WScript.Arguments.Count > 0 Then
  tarnivo = WScript.Arguments(0)
Else
  ' As in detect-kassa.vbs: the 32-bit Program Files, on either host.
  programs = Expand("%ProgramFiles(x86)%")
  If programs = "%ProgramFiles(x86)%" Then programs = Expand("%ProgramFiles%")
  tarnivo = programs & "\Kassa\Tarnivo.exe"
End If

' Tarnivo prints the service's lines where its standard output goes. A
' script host gives a program of the graphical subsystem none, and cmd
' waits for one only through start /wait, whose status is the program's.
' Started from its own folder by its name alone: Wine's start loses the
' quotes of a path with blanks (C:\Program Files (x86)).
'
' The output goes to a file in Tarnivo's own folder, never to a temporary
' folder: this script runs as SYSTEM, and any user may create files in
' C:\Windows\Temp, so one could put a file or a link under the name first
' and choose the port the rule reads, or have cmd write through the link.
' Program Files lets only administrators and SYSTEM add files; a name
' that stands there already is not this run's, so another is taken.
folder = Left(tarnivo, InStrRev(tarnivo, "\"))
Do
  output = folder & "kassa-port." & fso.GetTempName()
Loop While fso.FileExists(output)
status = shell.Run("%ComSpec% /c cd /d """ & folder & """ && start """" /b /wait " & _
                   Mid(tarnivo, Len(folder) + 1) & " /query " & Service & " >""" & output & """", 0, True)
text = ""
If fso.FileExists(output) Then
  If fso.GetFile(output).Size > 0 Then text = fso.OpenTextFile(output).ReadAll
  fso.DeleteFile output
End If
If status <> 0 And status <> 4 Then WScript.Quit status

' Each line "<name> <port>/<protocol> [aliases] [# comment]".
For Each line In Split(text, vbCrLf)
  line = Trim(Replace(line, vbTab, " "))
  Do While InStr(line, "  ") > 0
    line = Replace(line, "  ", " ")
  Loop
  fields = Split(line, " ")
  If UBound(fields) >= 1 Then
    port = Split(fields(1), "/")
    If UBound(port) = 1 Then
      If LCase(port(1)) = "tcp" Then
        WScript.Echo port(0)
        WScript.Quit 0
      End If
    End If
  End If
Next
WScript.Quit 0
