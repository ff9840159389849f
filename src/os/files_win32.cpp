// Files of our own and the texts of errors, on Windows.

#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "os/files.h"

void os_error_text(int error, char* text, size_t size) {
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
  if (length == 0) {
    snprintf(text, size, "Windows error %d", error);
    return;
  }
  // The system's messages end with a full stop and a line end.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == '.' || text[length - 1] == ' '))
    text[--length] = '\0';
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists.
os_publish os_publish_file(const char* made, const char* path) {
  if (MoveFileExA(made, path, 0))
    return os_publish::done;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
    return os_publish::name_taken;
  errno = EACCES;
  return os_publish::failed;
}
