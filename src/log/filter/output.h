// Where revname-log's lines go: every byte of the log passes through one
// sink, which checks each write and flush and keeps the first failure.
#ifndef REVNAME_LOG_FILTER_OUTPUT_H_
#define REVNAME_LOG_FILTER_OUTPUT_H_

#include <cstddef>
#include <cstdio>

class output_sink {
 public:
  virtual ~output_sink() = default;

  // Writes bytes (buffered): false once the output has failed.
  virtual bool write(const char* bytes, size_t length) = 0;

  // Hands what is buffered to the system: false once the output has failed.
  virtual bool flush() = 0;

  // The system's error number of the first failure, or 0 while none.
  virtual int error() const = 0;
};

// A sink over a C stream (the standard output); its error is errno at the
// first write or flush that failed.
class stream_output : public output_sink {
 public:
  explicit stream_output(FILE* stream) : stream_(stream) {}
  bool write(const char* bytes, size_t length) override;
  bool flush() override;
  int error() const override {
    return error_;
  }

 private:
  FILE* stream_;
  int error_ = 0;
};

#endif  // REVNAME_LOG_FILTER_OUTPUT_H_
