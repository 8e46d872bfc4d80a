# Intune's custom detection rule for a Win32 app (and a compliance
# baseline's discovery script): Kassa's entry in the services file.
#
# Intune reads it as Configuration Manager does: exit 0 with something on
# standard output is "detected", exit 0 with nothing "not detected", and
# any other exit code a failure. It is the same logic as detect-kassa.vbs,
# which the project's tests run under Wine; this one cannot be run there,
# as there is no PowerShell on those machines.
#
# Tarnivo.exe is a program of the graphical subsystem: PowerShell does not
# wait for one started with & or by its name, and $LASTEXITCODE is then not
# its exit code. Start-Process -Wait -PassThru waits and gives it.
# The 32-bit package installs into the 32-bit Program Files, which a 64-bit
# PowerShell has only as ${env:ProgramFiles(x86)}; 32-bit Windows has none.
param([string]$Tarnivo = (Join-Path $(if (${env:ProgramFiles(x86)}) { ${env:ProgramFiles(x86)} } else { $env:ProgramFiles }) `
  'Kassa\Tarnivo.exe'))

$service = 'Kassa'
$port = '4711'

$run = Start-Process -FilePath $Tarnivo -ArgumentList '/check', $service, $port `
  -Wait -PassThru -WindowStyle Hidden
switch ($run.ExitCode) {
  0 { Write-Output "$service $port/TCP is in place"; exit 0 }
  4 { exit 0 }  # not detected: nothing on standard output
  default { exit $run.ExitCode }
}
