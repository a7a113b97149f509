# Cross-build for a Linux target with Debian's cross compilers
# (g++-<cpu>-linux-gnu), whose C library and dynamic loader live under
# /usr/<cpu>-linux-gnu. Included by the per-target files, which set
# CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)

set(linux_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_C_COMPILER ${linux_triple}-gcc)
set(CMAKE_CXX_COMPILER ${linux_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${linux_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The built programs run under qemu's user-mode emulator. QEMU_LD_PREFIX
# tells it where the target's dynamic loader and libraries are; being in
# the environment, it also reaches the programs a test starts in turn,
# which binfmt_misc hands to the same emulator
# (scripts/install-cross-deps.sh registers it). Tests that are scripts of
# the building machine and start the target's programs take
# DECOMPRIMA_TARGET_ENVIRONMENT as their environment.
set(DECOMPRIMA_TARGET_ENVIRONMENT QEMU_LD_PREFIX=/usr/${linux_triple})
find_program(DECOMPRIMA_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(DECOMPRIMA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR env ${DECOMPRIMA_TARGET_ENVIRONMENT} ${DECOMPRIMA_QEMU})
endif()
