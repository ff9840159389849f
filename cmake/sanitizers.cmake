# REVNAME_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, REVNAME_SANITIZE=thread with ThreadSanitizer.
set(REVNAME_SANITIZE "" CACHE STRING "Sanitizers to build with: address or thread")
if(REVNAME_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(REVNAME_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT REVNAME_SANITIZE STREQUAL "")
  message(FATAL_ERROR "REVNAME_SANITIZE must be address, thread or empty")
endif()
