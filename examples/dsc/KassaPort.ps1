# A DSC configuration that keeps Kassa's port in the services file, with
# the Script resource: GetScript is Tarnivo's query, TestScript its check,
# SetScript its run.
#
#   . .\KassaPort.ps1; KassaPort -OutputPath .\KassaPort
#   Start-DscConfiguration -Path .\KassaPort -Wait -Verbose
#
# The same logic as the Ansible playbook beside it, which the project's
# tests run on a Wine prefix; this one cannot be run there, as there is no
# PowerShell or DSC on those machines. Start-Process -Wait -PassThru,
# because PowerShell does not wait for a program of the graphical subsystem
# started by its name.
Configuration KassaPort {
  param(
    [string]$Tarnivo = 'C:\Program Files (x86)\Kassa\Tarnivo.exe',
    [string]$Service = 'Kassa',
    [string]$Port = '4711'
  )
  Import-DscResource -ModuleName PSDesiredStateConfiguration

  Node 'localhost' {
    Script KassaPort {
      # The port of the service's TCP line as it stands, from Tarnivo's
      # query (0: its lines printed; 4: it has none).
      GetScript = {
        # Tarnivo's output in a new file in its own folder, never in a
        # temporary folder: DSC runs this as SYSTEM, and any user may create
        # files in C:\Windows\Temp, so one could put a file or a link under
        # the name first and choose the port reported. Program Files lets
        # only administrators and SYSTEM add files there.
        $lines = Join-Path (Split-Path -Parent $using:Tarnivo) "kassa-port.$([guid]::NewGuid()).txt"
        try {
          $run = Start-Process -FilePath $using:Tarnivo -ArgumentList '/query', $using:Service `
            -RedirectStandardOutput $lines -Wait -PassThru -WindowStyle Hidden
          if ($run.ExitCode -notin 0, 4) {
            throw "Tarnivo could not query the services file (exit code $($run.ExitCode))"
          }
          $port = Get-Content -LiteralPath $lines | ForEach-Object { ($_.Trim() -split '\s+', 3)[1] } |
            Where-Object { $_ -match '^(.+)/tcp$' } | ForEach-Object { $Matches[1] } | Select-Object -First 1
        } finally {
          Remove-Item -LiteralPath $lines -ErrorAction SilentlyContinue
        }
        @{ Result = "$port" }
      }
      # 0: in place; 4: a run would change the file; anything else: the
      # check could not tell (the reason is in the Application log).
      TestScript = {
        $run = Start-Process -FilePath $using:Tarnivo -ArgumentList '/check', $using:Service, $using:Port `
          -Wait -PassThru -WindowStyle Hidden
        switch ($run.ExitCode) {
          0 { return $true }
          4 { return $false }
          default { throw "Tarnivo could not check the services file (exit code $($run.ExitCode))" }
        }
      }
      SetScript = {
        $run = Start-Process -FilePath $using:Tarnivo -ArgumentList $using:Service, $using:Port `
          -Wait -PassThru -WindowStyle Hidden
        if ($run.ExitCode -ne 0) {
          throw "Tarnivo could not set the port (exit code $($run.ExitCode))"
        }
      }
    }
  }
}
