#!/usr/bin/env bash
# Installs what the aarch64 and s390x Linux cross builds and their tests
# need beyond a Debian 12 machine, and only what is missing: the cross
# compilers (with their C libraries under /usr/<triple>), qemu's user-mode
# emulators, and the GoogleTest sources, which the cross builds compile for
# their own target.
#
# The tests start programs of the target's (the command-line host, the
# encoder, a host that replaces malloc) from a program that already runs
# under qemu, so the kernel must know to hand such programs to qemu: the
# script registers the two emulators with binfmt_misc.
#
# usage: install-cross-deps.sh [aarch64] [s390x]   (both when none is named)
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(aarch64 s390x)

need=()
have_pkg qemu-user || need+=(qemu-user)
have_pkg googletest || need+=(googletest)
# The tools' checksum, xxHash, compiles from its header alone for the target.
have_pkg libxxhash-dev || need+=(libxxhash-dev)
for arch in "${arches[@]}"; do
  case "$arch" in
    aarch64 | s390x) ;;
    *)
      echo "install-cross-deps: unknown architecture $arch (aarch64 or s390x)" >&2
      exit 64
      ;;
  esac
  have_pkg "g++-$arch-linux-gnu" || need+=("g++-$arch-linux-gnu")
done

if [ ${#need[@]} -gt 0 ]; then
  echo "install-cross-deps: installing ${need[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
fi
# ELF, 64-bit, executable or shared object; aarch64 is little-endian
# (machine 0xb7), s390x big-endian (machine 0x16). F: the kernel opens the
# emulator now, so it works in any mount namespace. The programs find the
# target's dynamic loader through QEMU_LD_PREFIX, which the tests set.
register() {
  local name=$1 magic=$2 mask=$3
  if [ ! -e "$binfmt/$name" ]; then
    printf '%s' ":$name:M::$magic:$mask:/usr/bin/$name:F" | $sudo tee "$binfmt/register" >/dev/null
  fi
}
for arch in "${arches[@]}"; do
  case "$arch" in
    aarch64)
      register qemu-aarch64 \
        '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' \
        '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
      ;;
    s390x)
      register qemu-s390x \
        '\x7fELF\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x16' \
        '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
      ;;
  esac
done
