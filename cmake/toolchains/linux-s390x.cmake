# Cross-build for big-endian IBM Z Linux, run under qemu-s390x: the build
# in which a byte-order fault shows.
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
