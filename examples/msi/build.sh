#!/usr/bin/env bash
# Builds the example package, from any folder:
#
#   examples/msi/build.sh TARNIVO_EXE VERSION OUT_MSI
#   examples/msi/build.sh build-win32/Tarnivo.exe 1.0.0 build-win32/kassa-1.0.0.msi
#
# wixl (msitools) builds tarnivo-example.wxs; msibuild then writes into the
# package what wixl 0.101 cannot say:
#  - every Tarnivo action running a copy of Tarnivo.exe from the Binary
#    table, which nobody but the package can have put there: the installed
#    one stands in a folder the deployment chose (INSTALLDIR), where a
#    standard user may replace it before a repair, an upgrade or the
#    removal runs it as the system; and under Wine it is already gone
#    when a rollback runs;
#  - the rollback and commit actions as such (wixl writes them as
#    immediate actions, run at once where the sequence reaches them);
#  - RemoveExistingProducts right after InstallValidate, so that an upgrade
#    removes the old product before the new one makes its change (wixl may
#    put it after InstallFinalize, where the old product's removal would
#    come last).
# KASSAPORT stays out of the SecureCustomProperties: there it would pass
# from a standard user's command line into an elevated repair.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 TARNIVO_EXE VERSION OUT_MSI" >&2; exit 2; }
exe=$(realpath "$1") version=$2 out=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
# Beside the output, named before it is made, so that a stop at any
# moment leaves nothing of it behind.
work=$out.parts.$$
trap 'rm -rf "$work"' EXIT
mkdir "$work"
# wixl takes a file's path as the package will know it: a name beside it.
cp "$exe" "$work/Tarnivo.exe"
cp "$here/tarnivo-example.wxs" "$work/"
(cd "$work" && wixl -D TarnivoExe=Tarnivo.exe -D Version="$version" -o kassa.msi tarnivo-example.wxs)
msi=$work/kassa.msi

mkdir "$work/Binary"
cp "$exe" "$work/Binary/TarnivoBin.ibd"
printf 'Name\tData\ns72\tv0\nBinary\tName\nTarnivoBin\tTarnivoBin.ibd\n' > "$work/Binary.idt"
(cd "$work" && msibuild kassa.msi -i Binary.idt)

query() { msibuild "$msi" -q "$1"; }
# 2, an exe from the Binary table; +64 its exit code ignored; +1024 in the
# script; +2048 as the system; +256 rollback, +512 commit.
query "UPDATE \`CustomAction\` SET \`Type\` = 3074, \`Source\` = 'TarnivoBin' WHERE \`Action\` = 'SetKassaPort'"
query "UPDATE \`CustomAction\` SET \`Type\` = 3138, \`Source\` = 'TarnivoBin' WHERE \`Action\` = 'RemoveKassaPort'"
for action in RollBackKassaPort RollBackRemoveKassaPort; do
  query "UPDATE \`CustomAction\` SET \`Type\` = 3394, \`Source\` = 'TarnivoBin' WHERE \`Action\` = '$action'"
done
for action in CommitKassaPort CommitRemoveKassaPort; do
  query "UPDATE \`CustomAction\` SET \`Type\` = 3650, \`Source\` = 'TarnivoBin' WHERE \`Action\` = '$action'"
done
query "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"
# The port remembered: a port on the command line kept aside before the
# search (51: a property set from a formatted text), the remembered one
# searched for in HKLM (RegLocator: 2 is HKLM, type 2 a value as it
# stands), the command line's put back over it, 4711 where neither names
# one. Then a port Tarnivo would refuse fails the installation at once
# (19: an error with its text in the log), before the script runs.
query "INSERT INTO \`RegLocator\` (\`Signature_\`, \`Root\`, \`Key\`, \`Name\`, \`Type\`) VALUES ('RememberedPort', 2, 'Software\\Kassa', 'Port', 2)"
query "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('KASSAPORT', 'RememberedPort')"
action() {  # action NAME TYPE SOURCE TARGET SEQUENCE CONDITION
  query "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('$1', $2, '$3', '$4')"
  query "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('$1', '$6', $5)"
}
action KeepGivenPort 51 GIVENPORT '[KASSAPORT]' 40 'KASSAPORT'
query "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('AppSearch', 50)"
action PutBackGivenPort 51 KASSAPORT '[GIVENPORT]' 60 'GIVENPORT'
action DefaultPort 51 KASSAPORT '4711' 61 'NOT KASSAPORT'
# (A condition's text holds no quote, so a quote in the port is Tarnivo's
# to refuse.)
action RefusePort 19 '' 'Kassa: the port KASSAPORT=[KASSAPORT] is refused: not empty, and no blank, tab, # or / in it' 62 \
  'NOT REMOVE~="ALL" AND (KASSAPORT >< " " OR KASSAPORT >< "	" OR KASSAPORT >< "#" OR KASSAPORT >< "/")' 
mkdir -p "$(dirname "$out")"
mv "$msi" "$out"
