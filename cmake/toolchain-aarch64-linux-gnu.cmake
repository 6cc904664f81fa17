# Cross build for 64-bit ARM (arm64) with Debian's cross compiler (crossbuild-essential-arm64).
# The libraries are Debian's arm64 packages, installed side by side with the build machine's
# through multiarch (/usr/lib/aarch64-linux-gnu); the few -dev packages that cannot be installed
# next to their amd64 twins are unpacked by scripts/install-deps.sh into build/sysroot-arm64.
# Programs the build makes (tests, test discovery) run under qemu-user.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 loader and libraries sit in the build machine's root (/lib/ld-linux-aarch64.so.1,
# /usr/lib/aarch64-linux-gnu), where qemu finds them without a -L prefix.
find_program(DML_QEMU_AARCH64 qemu-aarch64)
if(NOT DML_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install qemu-user (scripts/install-deps.sh arm64)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${DML_QEMU_AARCH64})

# Packages are searched for in the unpacked -dev packages first, then in the root; the host's own
# programs (python3, ...) are used as they are.
set(DML_SYSROOT_ARM64 "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-arm64" CACHE PATH
    "unpacked arm64 -dev packages that cannot be installed next to the amd64 ones")
get_filename_component(DML_SYSROOT_ARM64 "${DML_SYSROOT_ARM64}" ABSOLUTE)
if(NOT EXISTS "${DML_SYSROOT_ARM64}/usr")
  message(FATAL_ERROR "${DML_SYSROOT_ARM64} is missing: run scripts/install-deps.sh arm64")
endif()
set(CMAKE_FIND_ROOT_PATH "${DML_SYSROOT_ARM64}" /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "${DML_SYSROOT_ARM64}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
