#!/usr/bin/env bash
# Checks that the add-on's sources compile for Windows x64: every source of
# the calorix target in binding.gyp goes through the MinGW-w64 cross-compiler
# (Debian's g++-mingw-w64-x86-64-posix, fetched without root by the
# top-level scripts/debian-fetch.sh) with -fsyntax-only, against the Node.js
# headers beside the running node, with node-gyp's Windows defines and the
# build's warnings as errors. Linking needs Windows' own tools and the
# vendor's phidget21.lib: it is not checked here.
#
#   bash scripts/windows-syntax.sh        (from packages/drivers)
set -euo pipefail
packageDir="$(cd "$(dirname "$0")/.." && pwd)"
top="$(cd "$packageDir/../.." && pwd)"

log() { echo "windows-syntax: $*" >&2; }

# The compiler and what its package needs that a build machine lacks: its C
# driver, runtime and base, and the Windows headers. Its own libraries
# (gmp, mpfr, mpc, isl, zlib) are those of the native g++.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix-runtime
  gcc-mingw-w64-base mingw-w64-x86-64-dev mingw-w64-common)
root="$(env -u LD_PRELOAD bash "$top/scripts/debian-fetch.sh" "${packages[@]}")"
gxx="$root/usr/bin/x86_64-w64-mingw32-g++-posix"
[[ -x "$gxx" ]] || { log "no cross-compiler at $gxx"; exit 1; }

nodeInclude="$(dirname "$(dirname "$(command -v node)")")/include/node"
[[ -f "$nodeInclude/node.h" ]] || { log "no Node.js headers at $nodeInclude"; exit 1; }

flags=(-fsyntax-only -std=c++17 -Wall -Wextra -Werror -isystem "$nodeInclude" -I"$packageDir/src/calorix"
  -DWIN32 -D_CRT_SECURE_NO_DEPRECATE -D_CRT_NONSTDC_NO_DEPRECATE -D_HAS_EXCEPTIONS=0
  -DBUILDING_NODE_EXTENSION -DNODE_GYP_MODULE_NAME=calorix -DUSING_UV_SHARED=1 -DUSING_V8_SHARED=1
  -DV8_DEPRECATION_WARNINGS=1 -DCALORIX_SENSOR_LIBRARY_VENDOR=1)

# First, that the compiler does target Windows x64 (LLP64, Windows sockets
# in libuv): a native compiler would pass every source below for nothing.
probe='#if !defined(_WIN32) || !defined(_WIN64)
#error not Windows x64
#endif
#include <uv.h>
static_assert(sizeof(long) == 4, "LLP64");
static_assert(sizeof(uv_os_sock_t) == sizeof(void *), "Windows sockets");'
env -u LD_PRELOAD "$gxx" "${flags[@]}" -x c++ - <<<"$probe"

# The calorix target's sources, read from binding.gyp (a Python literal).
mapfile -t sources < <(python3 - "$packageDir/binding.gyp" <<'EOF'
import ast, re, sys
text = re.sub(r"#[^\n]*", "", open(sys.argv[1]).read())
for target in ast.literal_eval(text)["targets"]:
    if target["target_name"] == "calorix":
        print("\n".join(target["sources"]))
EOF
)
[[ ${#sources[@]} -gt 0 ]] || { log "no sources of the calorix target in binding.gyp"; exit 1; }

failed=0
for source in "${sources[@]}"; do
  if env -u LD_PRELOAD "$gxx" "${flags[@]}" "$packageDir/$source"; then
    log "ok $source"
  else
    log "FAILED $source"
    failed=1
  fi
done
[[ $failed == 0 ]] || exit 1
log "${#sources[@]} sources compile for Windows x64 ($("$gxx" -dumpfullversion) $(basename "$gxx"))"
