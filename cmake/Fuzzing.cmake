# PELMORA_FUZZ=ON (clang only) builds every fuzz target as a real libFuzzer binary with ASan and
# UBSan; all code is instrumented for coverage so the fuzzer sees inside the libraries it calls.
# Off, the targets link a replay main and ctest replays their corpora.
if(PELMORA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "PELMORA_FUZZ needs clang: configure with CC=clang CXX=clang++ "
                            "(Debian packages clang and libclang-rt-14-dev)")
    endif()
    if(PELMORA_SANITIZE OR PELMORA_TSAN)
        message(FATAL_ERROR "PELMORA_FUZZ brings its own sanitizers; leave PELMORA_SANITIZE and PELMORA_TSAN off")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
