#include "revname/address_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/threads.h"
#include "revname/address_reader.h"
#include "revname/lookup.h"

namespace {

const size_t FILE_CHUNK_SIZE = 64 * 1024;

struct file_byte_source {
  byte_source source;
  FILE* file;
  unsigned char chunk[FILE_CHUNK_SIZE];
};

int refill_from_file(byte_source* source) {
  file_byte_source* from = static_cast<file_byte_source*>(source->context);
  // The end is sticky: a terminal would otherwise be read again after
  // the user ended the input.
  if (feof(from->file))
    return 0;
  size_t got = fread(from->chunk, 1, sizeof from->chunk, from->file);
  if (got == 0)
    return ferror(from->file) ? -1 : 0;
  source->next = from->chunk;
  source->end = from->chunk + got;
  return 1;
}

char* copy_piece(const char* piece) {
  size_t size = strlen(piece) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (copy)
    memcpy(copy, piece, size);
  return copy;
}

}  // namespace

int read_address_list(byte_source* source, lookup_record** first) {
  lookup_record** link = first;
  *first = nullptr;
  char buffer[LINE_BUFFER_SIZE];
  int got;
  while ((got = read_address_piece(source, buffer)) == 1) {
    lookup_record* record = new (std::nothrow) lookup_record;
    if (!record)
      return -2;
    // A failed copy leaves the record without an address: the resolver
    // refuses it and "error" is printed in its place.
    record->address = copy_piece(buffer);
    *link = record;
    link = &record->next;
  }
  return got == 0 ? 0 : -1;
}

void release_record(lookup_record* record) {
  free(record->address);
  free(record->result.load(std::memory_order_relaxed));
  delete record;
}

int resolve_address_file(const char* path) {
  file_byte_source* from = new (std::nothrow) file_byte_source;
  FILE* file = from ? fopen(path, "rb") : nullptr;
  if (!file) {
    fprintf(stderr, "Unable to open \"%s\"\n", path);
    delete from;
    return -137;
  }
  from->file = file;
  from->source.next = from->source.end = nullptr;
  from->source.refill = refill_from_file;
  from->source.context = from;
  lookup_record* record = nullptr;
  int read = read_address_list(&from->source, &record);
  fclose(file);
  delete from;

  // Without a dispatcher thread the records are resolved here, in order,
  // rather than waited for in vain.
  bool dispatched = os_start_thread(lookup_dispatcher, record, WORKER_STACK_SIZE);
  while (record) {
    if (!dispatched)
      resolve_record(record);
    char* result;
    while (!(result = record->result.load(std::memory_order_acquire)))
      os_yield();
    printf("%s\n", result);
    lookup_record* next = record->next;
    release_record(record);
    record = next;
  }

  if (read == -1) {
    fprintf(stderr, "Unable to read \"%s\"\n", path);
    return -138;
  }
  if (read == -2) {
    fprintf(stderr, "Out of memory reading \"%s\"\n", path);
    return -139;
  }
  return 0;
}
