// The platform layer over Windows Sockets 1.1 and the Win32 thread calls.
// winsock2.h must come before windows.h, which would bring in the old
// winsock.h otherwise.
#include <winsock2.h>

#include <io.h>
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

const WORD WINSOCK_VERSION_1_1 = 0x0101;

// Longest text looked at for an address; anything longer is no address.
const size_t ADDRESS_TEXT_LIMIT = 64;

struct thread_start {
  platform_thread_body body;
  void* argument;
};

unsigned __stdcall run_thread(void* start_argument) {
  thread_start start = *static_cast<thread_start*>(start_argument);
  free(start_argument);
  start.body(start.argument);
  return 0;
}

char program_path[32768];

}  // namespace

int platform_socket_start() {
  WSADATA description;
  return WSAStartup(WINSOCK_VERSION_1_1, &description);
}

void platform_socket_stop() {
  WSACleanup();
}

void platform_setup_streams() {
  // The C runtime here has no line buffering (it treats it as full
  // buffering), and every write to the standard output is one whole line,
  // so a console gets each line at once by writing unbuffered.
  if (_isatty(_fileno(stdout)))
    setvbuf(stdout, nullptr, _IONBF, 0);
  else
    setvbuf(stdout, nullptr, _IOFBF, 4096);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

const char* platform_program_path(const char* argv0) {
  DWORD length = GetModuleFileNameA(nullptr, program_path, sizeof program_path);
  if (length > 0 && length < sizeof program_path)
    return program_path;
  return argv0 ? argv0 : "revname";
}

uint32_t platform_parse_ipv4(const char* text) {
  // inet_addr implementations differ on what may follow the address, so
  // the line end of a file record is cut off here.
  char address[ADDRESS_TEXT_LIMIT];
  size_t length = 0;
  while (text[length] && !strchr(" \t\r\n\v\f", text[length])) {
    if (length + 1 == sizeof address)
      return PLATFORM_ADDRESS_NONE;
    address[length] = text[length];
    ++length;
  }
  address[length] = '\0';
  return inet_addr(address);
}

char* platform_reverse_lookup(const unsigned char address[4]) {
  // Winsock keeps the host entry in storage of the calling thread, so
  // concurrent callers each read their own answer until they call again.
  hostent* entry = gethostbyaddr(reinterpret_cast<const char*>(address), 4, AF_INET);
  if (!entry || !entry->h_name)
    return nullptr;
  return _strdup(entry->h_name);
}

int platform_start_thread(platform_thread_body body, void* argument, size_t stack_size) {
  thread_start* start = static_cast<thread_start*>(malloc(sizeof(thread_start)));
  if (!start)
    return 0;
  start->body = body;
  start->argument = argument;
  // The size is what the thread commits at first; the stack reserved
  // for it is the program's default, so it grows as deep as it needs.
  uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_thread, start, 0, nullptr);
  if (thread == 0) {
    free(start);
    return 0;
  }
  // Nobody joins a thread; closing the handle lets it go when it ends.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return 1;
}

void platform_exit_thread() {
  _endthreadex(0);
  // _endthreadex does not return; this only tells the compiler so.
  abort();
}

void platform_yield() {
  Sleep(0);
}
