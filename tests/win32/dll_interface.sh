#!/usr/bin/env bash
# What the host sees of the two DLLs, read from the built files:
#   DIZUVOR9.dll exports EzoMain under its plain name and nothing else, every
#   return of EzoMain removes its one argument (__stdcall: ret $4), and it
#   imports only from Windows system DLLs and TOVPRO.dll, from which it takes
#   exactly the eight host functions under their plain names;
#   TOVPRO.dll exports those eight under the same names.
set -u
if [ "${1:-}" = "--help" ] || [ $# -ne 3 ]; then
  echo "usage: dll_interface.sh OBJDUMP DIZUVOR9.dll TOVPRO.dll"
  [ "${1:-}" = "--help" ] && exit 0 || exit 2
fi
objdump=$1 driver=$2 host=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

exports_of() {
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] //p' | sort
}
# "DLL|function" for every import.
imports_of() {
  "$objdump" -p "$1" | awk '
    /DLL Name:/ { dll = $3; next }
    /^$/ { dll = "" }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll "|" $3 }'
}

host_functions="TovGetGateIdByAddressStr TovGetGateVal TovMkClient TovPutGateVal TovRmClient TovSetPlcCommStatus TovWaitMsg err"

driver_exports=$(exports_of "$driver")
[ "$driver_exports" = "EzoMain" ] || fail "DIZUVOR9.dll exports [$(echo $driver_exports)], expected [EzoMain]"

system_dlls="KERNEL32.dll USER32.dll msvcrt.dll ADVAPI32.dll"
imports=$(imports_of "$driver")
[ -n "$imports" ] || fail "no imports read from $driver"
for dll in $(echo "$imports" | cut -d'|' -f1 | sort -u); do
  case " $system_dlls TOVPRO.dll " in
    *" $dll "*) ;;
    *) fail "DIZUVOR9.dll imports from $dll, which is neither a Windows system DLL we allow nor TOVPRO.dll" ;;
  esac
done
from_host=$(echo "$imports" | sed -n 's/^TOVPRO.dll|//p' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$from_host" = "$host_functions" ] || fail "DIZUVOR9.dll takes [$from_host] from TOVPRO.dll, expected [$host_functions]"

# Every return in EzoMain pops its 4-byte argument.
returns=$("$objdump" -d --no-show-raw-insn "$driver" |
  awk '/^[0-9a-f]+ <_EzoMain@4>:/ { inside = 1; next } inside && /^$/ { exit } inside && /\tret/ { print $2, $3 }')
[ -n "$returns" ] || fail "EzoMain's code not found in $driver"
if echo "$returns" | grep -qv '^ret \$0x4$'; then
  fail "EzoMain returns with [$(echo $returns)], expected only 'ret \$0x4' (__stdcall)"
fi

host_exports=$(exports_of "$host")
for name in $host_functions; do
  echo "$host_exports" | grep -qx "$name" || fail "TOVPRO.dll does not export $name under its plain name"
done
if echo "$host_exports" | grep -q '@[0-9]*$'; then
  fail "TOVPRO.dll exports decorated names: $(echo "$host_exports" | grep '@[0-9]*$' | tr '\n' ' ')"
fi

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "DIZUVOR9.dll: exports EzoMain only (ret \$4), imports $(echo "$imports" | cut -d'|' -f1 | sort -u | tr '\n' ' ')"
