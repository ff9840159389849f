// Files of the programs' own (the cache file's publication) and the
// system's texts for its errors. files_posix.cpp and files_win32.cpp
// implement them.
#ifndef REVNAME_OS_FILES_H_
#define REVNAME_OS_FILES_H_

#include <cstddef>

// How os_publish_file ended.
enum class os_publish {
  done,        // the file has its name; `made` is gone
  name_taken,  // a file of that name exists; `made` stays
  failed,      // another failure (errno says which); `made` stays
};

// Gives the finished file at `made` the name `path`, unless a file of that
// name exists.
os_publish os_publish_file(const char* made, const char* path);

// Writes into text (size bytes, at least 1) what the error number of the
// system's own file calls means (errno on POSIX, GetLastError on Windows:
// SQLite's sqlite3_system_errno gives one or the other).
void os_error_text(int error, char* text, size_t size);

#endif  // REVNAME_OS_FILES_H_
