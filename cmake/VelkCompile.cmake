# Flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(VELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()


# A fuzz tree instruments every library for coverage and the sanitizers
# (undefined behaviour stops the run, as it does in the test tree); the fuzz
# targets themselves add libFuzzer's entry point.
if(VELK_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
