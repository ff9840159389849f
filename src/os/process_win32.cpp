// The process itself and the randomness of Windows.
// rand_s, the C runtime's use of the system's randomness, is declared
// only with this set before the first C header.

#define _CRT_RAND_S
#include <windows.h>

#include <cstdlib>

#include "os/process.h"

namespace {

char program_path[32768];

}  // namespace

const char* os_program_path(const char* argv0) {
  DWORD length = GetModuleFileNameA(nullptr, program_path, sizeof program_path);
  if (length > 0 && length < sizeof program_path)
    return program_path;
  return argv0 ? argv0 : "revname";
}

bool os_random_bytes(void* bytes, size_t size) {
  unsigned char* at = static_cast<unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    unsigned int value = 0;
    if (rand_s(&value) != 0)
      return false;
    at[i] = static_cast<unsigned char>(value);
  }
  return true;
}

unsigned long os_process_id() {
  return GetCurrentProcessId();
}

void os_set_environment(const char* name, const char* value) {
  _putenv_s(name, value);
}
