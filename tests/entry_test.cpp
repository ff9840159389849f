/*
 * Calls the entry function in-process with made-up argument lists and checks its exit code,
 * standard output and standard error. Each test starts from a reset fake platform and a fresh
 * temporary address file. run() captures both streams around the call and then waits for the
 * fake's threads, so that their records can be read afterwards. expect_run() resets the fake once
 * more, which lets a table of cases check the socket counts of each case by itself.
 */
#include "revname/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"

namespace {

const char* test_names(const std::string& dotted) {
  if (dotted == "10.0.0.1")
    return "one.example";
  if (dotted == "10.0.0.3")
    return "three.example";
  return nullptr;
}

struct run_outcome {
  int code;
  std::string out;
  std::string errors;
};

run_outcome run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  // The pointers lead into this function's own copies of the strings, so the vector must not
  // change until the call has returned.
  for (auto& argument : arguments)
    argv.push_back(&argument[0]);
  // As for main, argv ends with a null pointer that the argument count leaves out.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = run_revname(static_cast<int>(arguments.size()), argv.data());
  fflush(stdout);
  run_outcome outcome{code, testing::internal::GetCapturedStdout(),
                      testing::internal::GetCapturedStderr()};
  // A thread still running would go on changing the shared records after the next reset.
  EXPECT_TRUE(wait_for_fake_threads(30));
  return outcome;
}

class EntryTest : public testing::Test {
 protected:
  void SetUp() override {
    reset();
    // mkstemp writes the chosen name over the X's, so this must be a writable array, and path is
    // copied from it only afterwards.
    char name[] = "/tmp/revname-entry-test-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Covers a CRLF end, an LF end, an empty line and a last line with no end. The writes leave
    // out the array's closing null.
    const char bytes[] = "10.0.0.1\r\n10.0.0.2\n\n10.0.0.3";
    ASSERT_EQ(static_cast<ssize_t>(sizeof bytes - 1), write(fd, bytes, sizeof bytes - 1));
    close(fd);
    path = name;
  }
  void TearDown() override {
    unlink(path.c_str());
  }

  static void reset() {
    reset_fake_platform();
    // The platform reset clears name_for, so the table has to be set after it.
    fake.name_for = test_names;
  }

  // Runs with sockets that start, and checks the outcome and that the
  // socket layer was started and stopped once.
  static void expect_run(const std::vector<std::string>& arguments, int code,
                         const std::string& out, const std::string& errors) {
    // Without this, counts would add up over a table of cases: the second would see 2 socket
    // starts.
    reset();
    run_outcome got = run(arguments);
    EXPECT_EQ(code, got.code);
    EXPECT_EQ(out, got.out);
    EXPECT_EQ(errors, got.errors);
    EXPECT_EQ(1, fake.socket_starts.load());
    EXPECT_EQ(1, fake.socket_stops.load());
  }

  std::string path;
  const std::string file_output = "one.example\n10.0.0.2\nerror\nthree.example\n";
};

TEST_F(EntryTest, NoArgumentPrintsUsageWithoutStartingSockets) {
  run_outcome got = run({"revname"});
  EXPECT_EQ(-1, got.code);
  EXPECT_EQ("", got.out);
  EXPECT_EQ(
      "Syntax: /fake/bin/revname [ip-address]\n"
      "     or /fake/bin/revname @[ip-address-file]",
      got.errors);
  EXPECT_EQ(0, fake.socket_starts.load());
}

TEST_F(EntryTest, SocketsThatDoNotStartAreNotStopped) {
  // Uses run() directly, because expect_run() would reset this to true.
  fake.socket_starts_well = false;
  run_outcome got = run({"revname", "10.0.0.1"});
  EXPECT_EQ(-188, got.code);
  EXPECT_EQ("", got.out);
  EXPECT_EQ("Internal error [187] Unable to start winsock", got.errors);
  EXPECT_EQ(0, fake.socket_stops.load());
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(EntryTest, SingleAddressPrintsWithoutLineEnd) {
  struct {
    const char* address;
    const char* out;
    int code;
    const char* errors;
  } cases[] = {
      {"10.0.0.1", "one.example", 0, ""},
      {"10.0.0.2", "10.0.0.2", 1, ""},
      {"", "error", 1, "\a"},
      // Only the first argument counts.
      {"10.0.0.3", "three.example", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    expect_run({"revname", c.address, "10.0.0.1"}, c.code, c.out, c.errors);
  }
}

TEST_F(EntryTest, TheFormsOfAnAddressFile) {
  struct {
    std::vector<std::string> arguments;
    int code;
    std::string out;
    std::string errors;
  } cases[] = {
      {{"revname", "@" + path}, 0, file_output, "\a"},
      {{"revname", "@", path}, 0, file_output, "\a"},
      // A joined name wins over anything after it.
      {{"revname", "@" + path, "@/nonexistent"}, 0, file_output, "\a"},
      {{"revname", "@"}, -137, "", "Unable to open \"\"\n"},
      {{"revname", "@/nonexistent/file"}, -137, "", "Unable to open \"/nonexistent/file\"\n"},
      // A directory opens on POSIX but cannot be read.
      {{"revname", "@/tmp"}, -138, "", "Unable to read \"/tmp\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    expect_run(c.arguments, c.code, c.out, c.errors);
  }
}

TEST_F(EntryTest, WithoutADispatcherTheFileIsResolvedInOrderAllTheSame) {
  fake.start_fails = [](int) { return true; };
  run_outcome got = run({"revname", "@" + path});
  EXPECT_EQ(0, got.code);
  EXPECT_EQ(file_output, got.out);
  // One refused start is enough: no second is tried, and the lookups move to the calling thread.
  EXPECT_EQ(1, fake.starts_tried.load());
  // Three lookups for four lines: the empty line prints "error" without a lookup.
  ASSERT_EQ(3u, fake.calls.size());
  for (const auto& call : fake.calls)
    EXPECT_EQ(0, call.thread_number);  // the main thread
}

}  // namespace
