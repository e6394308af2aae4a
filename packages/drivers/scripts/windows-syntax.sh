#!/usr/bin/env bash
# Checks that the add-on's sources compile for Windows x64 and Windows x86:
# every source of the calorix target in binding.gyp goes through Debian's
# MinGW-w64 cross-compilers (g++-mingw-w64-x86-64-posix and
# g++-mingw-w64-i686-posix, fetched without root by the top-level
# scripts/debian-fetch.sh) with -fsyntax-only, against the headers of the
# oldest and of the newest supported Node.js major (the running node's own
# when it is of that major, else fetched by the top-level
# scripts/fetch-node.sh), with node-gyp's Windows defines and binding.gyp's
# (on Windows the add-on is built on the vendor's library), the C++ standard
# the build uses with those headers, and the strict build's settings
# (imminent V8 deprecations, warnings as errors). The Linux packages' headers
# are the Windows ones (include/node has uv/win.h); node.lib is needed only
# to link. Linking needs Windows' own tools and the vendor's phidget21.lib:
# it is not checked here.
#
#   bash scripts/windows-syntax.sh        (from packages/drivers)
set -euo pipefail
packageDir="$(cd "$(dirname "$0")/.." && pwd)"
top="$(cd "$packageDir/../.." && pwd)"

log() { echo "windows-syntax: $*" >&2; }

# The compilers and what their packages need that a build machine lacks:
# their C drivers, runtimes and base, and the Windows headers. Their own
# libraries (gmp, mpfr, mpc, isl, zlib) are those of the native g++.
packages=(gcc-mingw-w64-base mingw-w64-common)
for arch in x86-64 i686; do
  packages+=("g++-mingw-w64-$arch-posix" "gcc-mingw-w64-$arch-posix" "gcc-mingw-w64-$arch-posix-runtime" "mingw-w64-$arch-dev")
done
root="$(env -u LD_PRELOAD bash "$top/scripts/debian-fetch.sh" "${packages[@]}")"

# The headers of one major: the running node's, or a fetched release's.
headersOf() {
  local major=$1 local
  local="$(dirname "$(dirname "$(command -v node)")")"
  if [[ "$(node -p 'process.versions.node.split(".")[0]')" == "$major" && -f "$local/include/node/node.h" ]]; then
    echo "$local"
  else
    bash "$top/scripts/fetch-node.sh" "$major"
  fi
}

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

# The headers the build makes before compiling (binding.gyp's action), made
# the same way into a folder of this run.
generated="$(mktemp -d)"
trap 'rm -rf "$generated"' EXIT
node "$packageDir/scripts/factory-source.js" "$generated/calorix"

# First, that the compiler does target the Windows it is named for (LLP64,
# pointer size, Windows sockets in libuv): a native compiler would pass
# every source below for nothing.
probeFor() {
  local bits=$1
  echo '#if !defined(_WIN32)
#error not Windows
#endif
#include <uv.h>
static_assert(sizeof(long) == 4, "LLP64 or ILP32");'
  echo "static_assert(sizeof(void *) * 8 == $bits, \"$bits-bit pointers\");"
  echo 'static_assert(sizeof(uv_os_sock_t) == sizeof(void *), "Windows sockets");'
  if [[ $bits == 64 ]]; then echo '#ifndef _WIN64
#error not Windows x64
#endif'; else echo '#ifdef _WIN64
#error not Windows x86
#endif'; fi
}

# One source for one target and header set: a line of the jobs below.
checkOne() {
  local name=$1 gxx=$2 standard=$3 nodeInclude=$4 version=$5 source=$6
  local flags=(-fsyntax-only "-std=c++$standard" -Wall -Wextra -Werror -isystem "$nodeInclude" -I"$packageDir/src/calorix" -I"$generated"
    -DWIN32 -D_CRT_SECURE_NO_DEPRECATE -D_CRT_NONSTDC_NO_DEPRECATE -D_HAS_EXCEPTIONS=0
    -DBUILDING_NODE_EXTENSION -DNODE_GYP_MODULE_NAME=calorix -DUSING_UV_SHARED=1 -DUSING_V8_SHARED=1
    -DV8_DEPRECATION_WARNINGS=1 -DV8_IMMINENT_DEPRECATION_WARNINGS=1 -DCALORIX_SENSOR_LIBRARY_VENDOR=1)
  if [[ $source == probe:* ]]; then
    env -u LD_PRELOAD "$gxx" "${flags[@]}" -x c++ - <<<"$(probeFor "${source#probe:}")" ||
      { log "FAILED: $gxx does not target Windows $name"; return 1; }
  elif ! env -u LD_PRELOAD "$gxx" "${flags[@]}" "$packageDir/$source"; then
    log "FAILED $source (Windows $name, Node.js $version headers, C++$standard)"
    return 1
  fi
}
export -f checkOne probeFor log
export packageDir generated

read -r -a majors <<<"$(node "$top/scripts/node-support.js" majors)"
checked=()
jobs=()
for major in "${majors[0]}" "${majors[-1]}"; do
  nodeDir="$(headersOf "$major")"
  nodeInclude="$nodeDir/include/node"
  [[ -f "$nodeInclude/node.h" ]] || { log "no Node.js headers at $nodeInclude"; exit 1; }
  version="$(node "$packageDir/scripts/headers.js" version "$nodeDir")"
  standard="$(node "$packageDir/scripts/headers.js" cxx-standard "$nodeDir")"
  for target in x64:x86_64-w64-mingw32:64 x86:i686-w64-mingw32:32; do
    IFS=: read -r name triplet bits <<<"$target"
    gxx="$root/usr/bin/$triplet-g++-posix"
    [[ -x "$gxx" ]] || { log "no cross-compiler at $gxx"; exit 1; }
    for source in "probe:$bits" "${sources[@]}"; do
      jobs+=("$name" "$gxx" "$standard" "$nodeInclude" "$version" "$source")
    done
    checked+=("Windows $name with Node.js $version (C++$standard)")
  done
done
# One compiler per core: they are independent and each takes seconds.
if ! printf '%s\0' "${jobs[@]}" | xargs -0 -n 6 -P "$(nproc)" bash -c 'checkOne "$@"' checkOne; then
  exit 1
fi
log "${#sources[@]} sources compile for $(IFS=,; echo "${checked[*]}" | sed 's/,/, /g') ($("$gxx" -dumpfullversion), MinGW-w64 posix)"
