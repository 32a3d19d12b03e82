# Warnings, sanitizers and hardening flags shared by every target.
add_library(pelmora_flags INTERFACE)
target_compile_options(pelmora_flags INTERFACE -Wall -Wextra -Wformat=2 -Wno-unused-parameter)
if(PELMORA_WERROR)
    target_compile_options(pelmora_flags INTERFACE -Werror)
endif()
target_include_directories(pelmora_flags INTERFACE ${PROJECT_SOURCE_DIR})

if(PELMORA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(PELMORA_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

set(PELMORA_HARDENED OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    if(NOT PELMORA_SANITIZE AND NOT PELMORA_TSAN)
        set(PELMORA_HARDENED ON)
        add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2)
        # Full RELRO: the dynamic linker resolves every symbol at start and then makes the GOT
        # read-only, so a stray write cannot redirect a library call.
        add_link_options(LINKER:-z,relro LINKER:-z,now)
    endif()
endif()
