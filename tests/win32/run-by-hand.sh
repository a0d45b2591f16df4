#!/bin/sh
# Builds the Windows backend's tests with the cross compiler and runs them
# under wine, until the CMake cross build takes them over.
#   tests/win32/run-by-hand.sh [output folder]   (default /tmp/tarvo-win32)
# Uses $WINEPREFIX (default: a prefix in the output folder).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-/tmp/tarvo-win32}
mkdir -p "$out"
export WINEPREFIX=${WINEPREFIX:-$out/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
gtest=/usr/src/googletest
cxx="i686-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -O1"
if [ ! -f "$out/gtest/lib/libgtest.a" ]; then
  cmake -S "$gtest" -B "$out/gtest" -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_CXX_COMPILER=i686-w64-mingw32-g++-posix -DCMAKE_C_COMPILER=i686-w64-mingw32-gcc-posix \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$out/gtest" -j2 >/dev/null
fi
includes="-I$root/src -I$root/include -I$root/tests -I$gtest/googletest/include -I$gtest/googlemock/include"
libs="-static -L$out/gtest/lib -lgtest_main -lgtest"
backend="$root/src/platform/win32/*.cpp"
$cxx $includes $backend "$root/tests/posix/sync_test.cpp" "$root/tests/win32/messages_test.cpp" \
  -o "$out/win32_sync_tests.exe" $libs
$cxx $includes $backend "$root/tests/win32/serial_test.cpp" "$root/src/link/serial_port.cpp" \
  -o "$out/win32_serial_tests.exe" $libs
$cxx $includes $backend "$root/tests/win32/wait_bench.cpp" -o "$out/wait_bench.exe" -static
g++ -std=c++20 -Wall -Wextra -Werror -O1 "$root/tests/win32/pty_peer.cpp" -o "$out/pty_peer"

wine "$out/win32_sync_tests.exe"
"$out/pty_peer" -- "$out/win32_serial_tests.exe"
