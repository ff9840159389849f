// Measures how much stack the system's reverse lookup uses (what a lookup
// thread of the platform layer runs): runs it on a stack of its own,
// filled with a pattern, and finds the deepest byte that changed. Used to
// choose the thread stack size.
//
//   stack_peak ADDRESS [TIMES]   prints one line per lookup
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/lookups.h"

namespace {

const size_t MEASURED_STACK_SIZE = 1024 * 1024;
const unsigned char PATTERN = 0xA5;

unsigned char* measured_stack;
ucontext_t caller, lookup;
unsigned char address[4];
char* answer;

void run_lookup() {
  os_reverse_lookup(address, 4, &answer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: stack_peak ADDRESS [TIMES]\n");
    return 2;
  }
  uint32_t parsed = os_parse_ipv4(argv[1]);
  memcpy(address, &parsed, sizeof address);
  int times = argc > 2 ? atoi(argv[2]) : 1;
  measured_stack = static_cast<unsigned char*>(malloc(MEASURED_STACK_SIZE));
  for (int i = 0; i < times; ++i) {
    memset(measured_stack, PATTERN, MEASURED_STACK_SIZE);
    getcontext(&lookup);
    lookup.uc_stack.ss_sp = measured_stack;
    lookup.uc_stack.ss_size = MEASURED_STACK_SIZE;
    lookup.uc_link = &caller;
    makecontext(&lookup, run_lookup, 0);
    swapcontext(&caller, &lookup);
    size_t untouched = 0;
    while (untouched < MEASURED_STACK_SIZE && measured_stack[untouched] == PATTERN)
      ++untouched;
    printf("%s call %d: %zu bytes of stack, answer %s\n", argv[1], i + 1,
           MEASURED_STACK_SIZE - untouched, answer ? answer : "(none)");
    free(answer);
  }
  return 0;
}
