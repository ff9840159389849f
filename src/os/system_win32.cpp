// The platform layer over Windows Sockets 1.1 and the Win32 calls:
// streams, address text, and the system services that the thread pool and
// the answer cache build on.
// winsock2.h must come before windows.h, which would bring in the old
// winsock.h otherwise.
// rand_s, the C runtime's use of the system's randomness, is declared
// only with this set before the first C header.
#define _CRT_RAND_S
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/platform.h"
#include "os/system.h"

struct system_lock {
  SRWLOCK lock;
};

struct system_condition {
  CONDITION_VARIABLE condition;
};

struct system_semaphore {
  HANDLE semaphore;
};

namespace {

const WORD WINSOCK_VERSION_1_1 = 0x0101;

// Longest text looked at for an address; anything longer is no address.
const size_t ADDRESS_TEXT_LIMIT = 64;

// Winsock's gethostbyaddr has time-outs of its own, set by the system and
// not readable here, so a lookup is given up after this fixed time.
const int64_t LOOKUP_DEADLINE_MS = 15 * 1000;

struct thread_start {
  void (*body)(void* argument);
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

void platform_yield() {
  Sleep(0);
}

system_lock* system_lock_create() {
  system_lock* lock = static_cast<system_lock*>(malloc(sizeof(system_lock)));
  if (lock)
    InitializeSRWLock(&lock->lock);
  return lock;
}

void system_lock_destroy(system_lock* lock) {
  free(lock);
}

void system_lock_acquire(system_lock* lock) {
  AcquireSRWLockExclusive(&lock->lock);
}

void system_lock_release(system_lock* lock) {
  ReleaseSRWLockExclusive(&lock->lock);
}

system_condition* system_condition_create() {
  system_condition* signal = static_cast<system_condition*>(malloc(sizeof(system_condition)));
  if (signal)
    InitializeConditionVariable(&signal->condition);
  return signal;
}

void system_condition_destroy(system_condition* signal) {
  free(signal);
}

int system_condition_wait(system_condition* signal, system_lock* lock, int64_t deadline_ms) {
  DWORD wait_ms = INFINITE;
  if (deadline_ms >= 0) {
    int64_t left = deadline_ms - system_clock_ms();
    if (left <= 0)
      return 1;
    wait_ms = left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
  }
  if (SleepConditionVariableSRW(&signal->condition, &lock->lock, wait_ms, 0))
    return 0;
  return GetLastError() == ERROR_TIMEOUT && deadline_ms >= 0 && system_clock_ms() >= deadline_ms;
}

void system_condition_wake_all(system_condition* signal) {
  WakeAllConditionVariable(&signal->condition);
}

system_semaphore* system_semaphore_create() {
  system_semaphore* event = static_cast<system_semaphore*>(malloc(sizeof(system_semaphore)));
  if (!event)
    return nullptr;
  event->semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (!event->semaphore) {
    free(event);
    return nullptr;
  }
  return event;
}

void system_semaphore_destroy(system_semaphore* event) {
  CloseHandle(event->semaphore);
  free(event);
}

int system_semaphore_wait(system_semaphore* event, int64_t deadline_ms) {
  for (;;) {
    DWORD wait_ms = INFINITE;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - system_clock_ms();
      wait_ms = left <= 0 ? 0 : left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
    }
    DWORD waited = WaitForSingleObject(event->semaphore, wait_ms);
    if (waited == WAIT_OBJECT_0)
      return 0;
    // The wait may end a little before the clock of system_clock_ms has
    // passed the deadline; only then is it over.
    if (waited == WAIT_TIMEOUT && system_clock_ms() >= deadline_ms)
      return 1;
    if (waited != WAIT_TIMEOUT)
      Sleep(1);  // WAIT_FAILED: not seen in practice; do not spin on it
  }
}

void system_semaphore_post(system_semaphore* event) {
  ReleaseSemaphore(event->semaphore, 1, nullptr);
}

bool system_random_bytes(void* bytes, size_t size) {
  unsigned char* at = static_cast<unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    unsigned int value = 0;
    if (rand_s(&value) != 0)
      return false;
    at[i] = static_cast<unsigned char>(value);
  }
  return true;
}

void system_error_text(int error, char* text, size_t size) {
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

unsigned long system_process_id() {
  return GetCurrentProcessId();
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists.
int system_publish_file(const char* made, const char* path) {
  if (MoveFileExA(made, path, 0))
    return 0;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
    return 1;
  errno = EACCES;
  return -1;
}

int64_t system_clock_ms() {
  return static_cast<int64_t>(GetTickCount64());
}

int system_create_thread(void (*body)(void* argument), void* argument, size_t stack_size) {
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

int system_reverse_lookup(const unsigned char* address, int length, char** name) {
  *name = nullptr;
  int family = length == 16 ? AF_INET6 : AF_INET;
  // Winsock keeps the host entry in storage of the calling thread, so
  // concurrent callers each read their own answer until they call again.
  hostent* entry = gethostbyaddr(reinterpret_cast<const char*>(address), length, family);
  if (!entry) {
    int error = WSAGetLastError();
    return error == WSAHOST_NOT_FOUND || error == WSANO_DATA ? SYSTEM_NO_NAME : SYSTEM_TRY_AGAIN;
  }
  if (!entry->h_name)
    return SYSTEM_NO_NAME;
  *name = _strdup(entry->h_name);
  return *name ? SYSTEM_NAME : SYSTEM_TRY_AGAIN;
}

int system_forward_lookup(const char* name, int length, unsigned char** addresses, int* count) {
  *addresses = nullptr;
  *count = 0;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = length == 16 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  int failed = getaddrinfo(name, nullptr, &hints, &found);
  if (failed != 0)
    return failed == EAI_NONAME || failed == WSANO_DATA ? SYSTEM_NO_NAME : SYSTEM_TRY_AGAIN;
  int total = 0;
  for (addrinfo* at = found; at; at = at->ai_next)
    ++total;
  unsigned char* bytes =
      static_cast<unsigned char*>(malloc(static_cast<size_t>(total) * length + 1));
  for (addrinfo* at = found; bytes && at; at = at->ai_next) {
    const void* address =
        length == 16
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr);
    memcpy(bytes + *count * length, address, static_cast<size_t>(length));
    ++*count;
  }
  freeaddrinfo(found);
  *addresses = bytes;
  return bytes && total > 0 ? SYSTEM_NAME : bytes ? SYSTEM_NO_NAME : SYSTEM_TRY_AGAIN;
}

int64_t system_lookup_deadline_ms() {
  return LOOKUP_DEADLINE_MS;
}

void system_resolver_timing(int* try_ms, int* attempts) {
  // The DNS client's own tries cannot be read: its first waits a second,
  // and c-ares doubles each try's wait (1 + 2 + 4 + 8 s, where the client
  // gives up after about 12). RES_OPTIONS, as c-ares documents it, may say
  // otherwise ("timeout:N attempts:N").
  *try_ms = 1000;
  *attempts = 4;
  const char* options = getenv("RES_OPTIONS");
  for (const char* at = options; at && *at;) {
    int value = 0;
    if (sscanf(at, "timeout:%d", &value) == 1 && value > 0)
      *try_ms = (value < 30 ? value : 30) * 1000;
    else if (sscanf(at, "attempts:%d", &value) == 1 && value > 0)
      *attempts = value < 5 ? value : 5;
    const char* space = strchr(at, ' ');
    at = space ? space + 1 : nullptr;
  }
}

void system_hosts_path(char* path, size_t size) {
  char folder[MAX_PATH];
  UINT length = GetSystemDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder)
    snprintf(folder, sizeof folder, "%s", "C:\\Windows\\System32");
  snprintf(path, size, "%s\\drivers\\etc\\hosts", folder);
}

int system_processor_count() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwNumberOfProcessors > 0 ? static_cast<int>(system.dwNumberOfProcessors) : 1;
}

long system_receive_buffer_granted(long asked) {
  // Windows takes what is asked; a socket asked for it says what it got.
  WSADATA description;
  if (WSAStartup(MAKEWORD(2, 2), &description) != 0)
    return 0;
  long granted = 0;
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (probe != INVALID_SOCKET) {
    int bytes = static_cast<int>(asked);
    int got = 0, length = sizeof got;
    if (setsockopt(probe, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) == 0 &&
        getsockopt(probe, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &length) == 0)
      granted = got;
    closesocket(probe);
  }
  WSACleanup();
  return granted;
}

int platform_open_input(const char* path) {
  if (!path || strcmp(path, "-") == 0) {
    _setmode(_fileno(stdin), _O_BINARY);
    return _fileno(stdin);
  }
  return _open(path, _O_RDONLY | _O_BINARY);
}

namespace {

// The process's stop requests. The console runs its control handler on a
// thread of its own, which cancels the reader's wait for input.
std::atomic<int> stop_signal{0};
std::atomic<int> stop_asked{0};
HANDLE reading_thread = nullptr;

const int SIGNAL_HUP = 1, SIGNAL_INT = 2;

void ask_stop() {
  stop_asked = 1;
  // The reader may be between its look at the flag and its wait: cancel
  // its wait a few times over a moment.
  for (int i = 0; reading_thread && i < 20; ++i) {
    CancelSynchronousIo(reading_thread);
    Sleep(5);
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  int number = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGNAL_INT
               : event == CTRL_CLOSE_EVENT                        ? SIGNAL_HUP
                                                                  : 0;
  if (!number)
    return FALSE;
  int none = 0;
  if (!stop_signal.compare_exchange_strong(none, number))
    ExitProcess(128 + number);  // a second one: at once
  ask_stop();
  // The system ends the process as soon as the handler of a closing
  // console returns (or a few seconds later): it waits for the run's own
  // end, which ends this thread too.
  if (event == CTRL_CLOSE_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

int platform_catch_stop_signals() {
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                       &reading_thread, 0, FALSE, DUPLICATE_SAME_ACCESS))
    reading_thread = nullptr;
  return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : -1;
}

int platform_stop_signal() {
  return stop_signal;
}

void platform_stop_reading() {
  ask_stop();
}

bool platform_stop_asked() {
  return stop_asked != 0;
}

bool platform_output_closed() {
  return false;
}

bool platform_stats_asked() {
  return false;  // Windows has no such signal
}

long platform_read_input(int handle, void* buffer, size_t size) {
  if (stop_asked)
    return PLATFORM_READ_STOPPED;
  unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  long got = _read(handle, buffer, chunk);
  if (stop_asked)
    return PLATFORM_READ_STOPPED;
  return got;
}

void platform_close_input(int handle) {
  if (handle != _fileno(stdin))
    _close(handle);
}

int platform_is_terminal(int stream) {
  return _isatty(_fileno(stream == 1 ? stdout : stderr)) != 0;
}

const char* platform_error_text() {
  return strerror(errno);
}

void platform_setup_binary_output() {
  _setmode(_fileno(stdout), _O_BINARY);
  setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void system_set_environment(const char* name, const char* value) {
  _putenv_s(name, value);
}
