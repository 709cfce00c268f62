# Warnings for our own targets; the library keeps its own settings.
function(knbt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    $<$<COMPILE_LANGUAGE:C>:-Wno-old-style-cast>)
endfunction()
