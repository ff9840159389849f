// The standard streams, a filter's input and the console's events that stop
// it, on Windows.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/streams.h"

void os_setup_streams() {
  // The C runtime here has no line buffering (it treats it as full
  // buffering), and every write to the standard output is one whole line,
  // so a console gets each line at once by writing unbuffered.
  if (_isatty(_fileno(stdout)))
    setvbuf(stdout, nullptr, _IONBF, 0);
  else
    setvbuf(stdout, nullptr, _IOFBF, 4096);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

int os_open_input(const char* path) {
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

bool os_catch_stop_signals() {
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                       &reading_thread, 0, FALSE, DUPLICATE_SAME_ACCESS))
    reading_thread = nullptr;
  return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

int os_stop_signal() {
  return stop_signal;
}

void os_stop_reading() {
  ask_stop();
}

bool os_stop_asked() {
  return stop_asked != 0;
}

bool os_output_closed() {
  return false;
}

bool os_stats_can_be_asked() {
  return false;
}

bool os_stats_asked() {
  return false;  // Windows has no such signal
}

long os_read_input(int handle, void* buffer, size_t size) {
  if (stop_asked)
    return OS_READ_STOPPED;
  unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  long got = _read(handle, buffer, chunk);
  if (stop_asked)
    return OS_READ_STOPPED;
  return got;
}

void os_close_input(int handle) {
  if (handle != _fileno(stdin))
    _close(handle);
}

bool os_is_terminal(int stream) {
  return _isatty(_fileno(stream == 1 ? stdout : stderr)) != 0;
}

const char* os_last_error_text() {
  return strerror(errno);
}

void os_setup_binary_output() {
  _setmode(_fileno(stdout), _O_BINARY);
  setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
  setvbuf(stderr, nullptr, _IONBF, 0);
}
