# Cross build for 32-bit Arm hard-float Linux (Debian's arm-linux-gnueabihf toolchain, with the
# armhf -dev packages installed through multiarch). Programs run under qemu-arm in user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QUOR_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QUOR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUOR_TRIPLET}-g++)
set(CMAKE_ASM_COMPILER ${QUOR_TRIPLET}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${QUOR_TRIPLET} /usr/lib/${QUOR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUOR_TRIPLET})

# pkg-config must answer for armhf libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUOR_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The programs load the armhf libraries installed through multiarch (libc6, libstdc++6 and the
# -dev packages' runtime libraries). The top CMakeLists.txt replaces the emulator by one with a
# library prefix when the build's private library root holds link-grammar.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# GCC notes every by-value std::vector iterator whose passing changed in GCC 7.1; everything here
# is built by one compiler, so the notes only bury the real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
