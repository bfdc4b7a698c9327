# Flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

# mold links the test tree's many sanitizer executables several times faster
# than the default linker; scripts/install-deps installs it.
find_program(VELK_MOLD mold)
if(VELK_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold)
endif()

if(VELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Every test is a process of its own, and a position-independent sanitizer
  # executable spends most of its start applying some two million relative
  # relocations; a fixed-address one starts in a third of the CPU time.
  add_link_options(-no-pie)
endif()


# A fuzz tree instruments every library for coverage and the sanitizers
# (undefined behaviour stops the run, as it does in the test tree); the fuzz
# targets themselves add libFuzzer's entry point.
if(VELK_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
