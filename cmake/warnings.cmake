# The one place where compiler warnings are set for the project's code.
add_library(revname_warnings INTERFACE)
if(MSVC)
  target_compile_options(revname_warnings INTERFACE /W4)
else()
  target_compile_options(revname_warnings INTERFACE -Wall -Wextra)
endif()
