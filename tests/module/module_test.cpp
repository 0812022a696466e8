/*
 * Exercises the library's log line forms, the failure paths of its object creators, its parameter
 * check, and two readers of text files: a key lookup and a walk up the parent processes. Most
 * message checks run the call inside capture and then compare the result with the text on stdout
 * or stderr, so a message on the wrong stream fails as surely as a wrong byte. The reader tests
 * build on RootTest and write their input with write_file first, under the same path the library
 * call then opens or reads.
 */
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <gtest/gtest.h>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/module.h>
#include <quern/watchdog.h>

#include "fixtures.h"
#include "module/log.h"
#include "module/object.h"

namespace quern::test {
namespace {

// One call goes through all the forms, so the rows differ only by form. The message brings its own
// newline, and the colour reset comes after it; Plain has neither colour nor reset.
TEST(LogForms, EachFormHasItsExactBytes) {
  struct Case {
    LogForm form;
    const char* expected;
  } cases[] = {
      {LogForm::Error, "\033[0;32;31m[libquern] ERROR  (../src/x/y.c|fn|12): hello 7\n\033[m"},
      {LogForm::Warn, "\033[1;33m[libquern] WARN  (../src/x/y.c|fn|12): hello 7\n\033[m"},
      {LogForm::WarnShort, "\033[1;33m[libquern] WARN  : hello 7\n\033[m"},
      {LogForm::WarnPlain, "\033[1;33m[libquern] hello 7\n\033[m"},
      {LogForm::Info, "\033[0;32;32m[libquern] hello 7\n\033[m"},
      {LogForm::Notice, "\033[0;35m[libquern] hello 7\n\033[m"},
      {LogForm::Plain, "[libquern] hello 7\n"},
  };
  for (const auto& c : cases) {
    Output o = capture([&] { log_line(stdout, c.form, "../src/x/y.c", "fn", 12, "hello %d\n", 7); });
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(o.err, "");
  }
}

// The message has no newline and none is added: the reset follows the last z directly.
TEST(LogForms, LongMessageIsWrittenWhole) {
  std::string big(3000, 'z');
  Output o = capture([&] { log_line(stderr, LogForm::Error, "f", "g", 1, "%s", big.c_str()); });
  EXPECT_EQ(o.err, "\033[0;32;31m[libquern] ERROR  (f|g|1): " + big + "\033[m");
}

TEST(LogForms, AssertLineEndsInCrLfWithoutReset) {
  Output o = capture([] { log_assert("../src/faceboard/faceboard.c", "read", 99); });
  EXPECT_EQ(o.out, "\033[0;32;31m[libquern] ASSERT (../src/faceboard/faceboard.c|read|99)\r\n");
}

TEST(LogForms, SourcePathsReadAsOnTheBoard) {
  // The location of the library's own lines is "../src/<dir>/<file>".
  Output o = capture([] { verify_para_comm(nullptr, 1, ""); });
  // rfind with position 0 matches only at the start, so this is a prefix test. It stops before the
  // line number, which moves whenever the source is edited.
  EXPECT_EQ(o.err.rfind("\033[0;32;31m[libquern] ERROR  (../src/module/module.cpp|verify_para_comm|", 0), 0u)
      << o.err;
}

// verify_para_comm takes a void pointer and reads priv through it, so priv has to be the first
// member here.
struct FakeObject {
  void* priv;
};

// A record that cannot be allocated: the type's own line, from its create, on its stream; no
// object and no created mark.
TEST(ObjectCreate, AFailedAllocationLeavesNothing) {
  int desc = 0;
  // The expected line leaves out the coloured prefix, and # stands for the source line number.
  struct Case {
    const char* type;
    AllocFailure at;
    std::function<int32_t(void**)> create;
    bool on_stdout;
    std::string line;
  } cases[] = {
      {"FaceBoard", AllocFailure::Object,
       [&](void** o) { return createFaceBoard(&desc, reinterpret_cast<FaceBoard**>(o)); }, true,
       "../src/faceboard/faceboard.cpp|createFaceBoard|#): err:  malloc(FaceBoard) failed \n"},
      {"FaceBoard", AllocFailure::Private,
       [&](void** o) { return createFaceBoard(&desc, reinterpret_cast<FaceBoard**>(o)); }, true,
       "../src/faceboard/faceboard.cpp|createFaceBoard|#): err:  malloc(priv_module) failed \n"},
      {"Watchdog", AllocFailure::Object, [](void** o) { return createWatchdog(reinterpret_cast<Watchdog**>(o)); },
       true, "../src/watchdog/watchdog.cpp|createWatchdog|#): err: createWatchdog malloc(Watchdog) failed \n"},
      {"Watchdog", AllocFailure::Private, [](void** o) { return createWatchdog(reinterpret_cast<Watchdog**>(o)); },
       true, "../src/watchdog/watchdog.cpp|createWatchdog|#): err: createWatchdog malloc(priv_module) failed \n"},
      {"GPIO", AllocFailure::Object, [](void** o) { return createGPIO(reinterpret_cast<GPIO**>(o)); }, false,
       "../src/misc/gpio.cpp|createGPIO|#): malloc(sizeof(GPIO))"},
      {"GPIO", AllocFailure::Private, [](void** o) { return createGPIO(reinterpret_cast<GPIO**>(o)); }, false,
       "../src/misc/gpio.cpp|createGPIO|#): malloc(sizeof(priv_module))"},
  };
  for (const auto& c : cases) {
    // The marks are compared with their values before the call, not with zero, because objects
    // created earlier in the same process may have set some.
    uint32_t marks = g_obj_created_libsdk, fb_mark = g_obj_created_faceBoard[2];
    // A non-null start value shows that the creator itself clears the pointer on failure.
    void* obj = reinterpret_cast<void*>(0x1);
    fail_next_alloc(c.at);
    int32_t r = 0;
    Output o = capture([&] { r = c.create(&obj); });
    EXPECT_EQ(r, -1) << c.type;
    EXPECT_EQ(obj, nullptr) << c.type;
    EXPECT_EQ(g_obj_created_libsdk, marks) << c.type;
    EXPECT_EQ(g_obj_created_faceBoard[2], fb_mark) << c.type;
    std::string line = "\033[0;32;31m[libquern] ERROR  (" + c.line + "\033[m";
    // Replaces the number in the location, so "|createGPIO|57)" reads "|createGPIO|#)" and the
    // table survives edits to the sources.
    std::string got = std::regex_replace(c.on_stdout ? o.out : o.err, std::regex("\\|[0-9]+\\)"), "|#)");
    EXPECT_EQ(got, line) << c.type;
    EXPECT_EQ(c.on_stdout ? o.err : o.out, "") << c.type;
  }
}

// The result is the negated depth of the check that failed. A level covers its own depth and those
// above it: an object with a null priv passes level 1 and gives -2 at level 2. Levels of zero and
// below check nothing, not even the object.
TEST(VerifyParaComm, ChecksThreeDepths) {
  // The third value is the descriptor: 5 passes level 3, -1 counts as not open.
  priv_module good{{1, 0, 5}};
  priv_module closed{{1, 0, -1}};
  FakeObject with_fd{&good}, without_fd{&closed}, no_priv{nullptr};
  struct Case {
    void* thiz;
    int level;
    int result;
    const char* message;
  } cases[] = {
      {nullptr, 0, 0, ""},
      {nullptr, -3, 0, ""},
      {nullptr, 1, -1, ": thiz"},
      {&no_priv, 1, 0, ""},
      {&no_priv, 2, -2, ": thiz->priv"},
      {&without_fd, 2, 0, ""},
      {&without_fd, 3, -3, ": priv->common.fd "},
      {&with_fd, 3, 0, ""},
  };
  for (const auto& c : cases) {
    int r = 99;
    Output o = capture([&] { r = verify_para_comm(c.thiz, c.level, ""); });
    EXPECT_EQ(r, c.result) << "level " << c.level;
    if (*c.message) {
      std::string tail = std::string("): ") + c.message + "\033[m";
      // An ends-with test. The size comparison comes first because the unsigned subtraction would
      // wrap on a shorter text and compare would throw.
      EXPECT_TRUE(o.err.size() > tail.size() && o.err.compare(o.err.size() - tail.size(), tail.size(), tail) == 0)
          << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(o.out, "");
  }
}

class StringGetValue : public RootTest {};

TEST_F(StringGetValue, WordAndRestOfLine) {
  write_file("/etc/conf", "first line\nNAME=one two\nlast\n");
  // No buffer size is passed to string_get_value, so the caller must leave room for the longest
  // value; 200 is above the 127 characters of one piece.
  char word[200] = {0}, line[200] = {0};
  EXPECT_EQ(string_get_value("/etc/conf", "NAME", '=', word, line), 0);
  EXPECT_STREQ(word, "one");
  EXPECT_STREQ(line, "one two\n");
}

// The key is searched as a substring, so xxKEY on the first line already matches and KEY:beta is
// not reached.
TEST_F(StringGetValue, MatchesInsideLongerWordsAndFirstPieceWins) {
  write_file("/etc/conf", "xxKEY:alpha\nKEY:beta\n");
  char word[200] = {0};
  EXPECT_EQ(string_get_value("/etc/conf", "KEY", ':', word, nullptr), 0);
  EXPECT_STREQ(word, "alpha");
}

TEST_F(StringGetValue, SeparatorZeroTakesValueRightAfterKey) {
  write_file("/etc/conf", "key value\n");
  char line[200] = {0};
  EXPECT_EQ(string_get_value("/etc/conf", "key", 0, nullptr, line), 0);
  EXPECT_STREQ(line, " value\n");
}

// An empty value is still a find: the result is 0, not the -1 of a missing key.
TEST_F(StringGetValue, KeyEndingTheFileHasEmptyValue) {
  // The separator is skipped without being compared; at the end of the text there is nothing to skip.
  write_file("/etc/conf", "abc KEY");
  char word[200] = {0}, line[200] = {0};
  EXPECT_EQ(string_get_value("/etc/conf", "KEY", '=', word, line), 0);
  EXPECT_STREQ(word, "");
  EXPECT_STREQ(line, "");
}

TEST_F(StringGetValue, LinesAreReadInPiecesOf127) {
  // The key straddles the end of the first 127-character piece: it is never seen whole.
  write_file("/etc/conf", std::string(125, 'a') + "KEY=v\n");
  // 125 letters and "KE" fill the first piece, which leaves "Y=v" for the second.
  EXPECT_EQ(string_get_value("/etc/conf", "KEY", '=', nullptr, nullptr), -1);
  // 127 letters fill the first piece exactly, so the second starts with the whole key.
  write_file("/etc/conf", std::string(127, 'a') + "KEY=v\n");
  char word[200] = {0};
  EXPECT_EQ(string_get_value("/etc/conf", "KEY", '=', word, nullptr), 0);
  EXPECT_STREQ(word, "v");
}

TEST_F(StringGetValue, Errors) {
  write_file("/etc/conf", "a=b\n");
  std::string long_key(128, 'k');
  int r = 0;
  Output o = capture([&] { r = string_get_value("/etc/conf", long_key.c_str(), '=', nullptr, nullptr); });
  // On Linux -22 is -EINVAL, and the -2 below is -ENOENT; a key that is merely absent gives -1.
  EXPECT_EQ(r, -22);
  EXPECT_NE(o.err.find("): strlen=128\n\033[m"), std::string::npos) << o.err;

  o = capture([&] { r = string_get_value("/etc/missing", "a", '=', nullptr, nullptr); });
  EXPECT_EQ(r, -2);
  EXPECT_NE(o.err.find("): open /etc/missing failed\n\033[m"), std::string::npos) << o.err;

  EXPECT_EQ(string_get_value("/etc/conf", "zzz", '=', nullptr, nullptr), -1);
  // The longest key accepted: 127 characters pass the length check and are just not found, while
  // 128 are refused above.
  EXPECT_EQ(string_get_value("/etc/conf", std::string(127, 'k').c_str(), '=', nullptr, nullptr), -1);
}

// Three processes form a chain by their fourth field, the parent: 300 to 200 to 1, whose parent is
// 0.
class GetPidInfo : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    write_file("/proc/300/stat", "300 (app) S 200 300 300 0 -1 4194560\n");
    write_file("/proc/200/stat", "200 (sh) S 1 200 200 0 -1 4194560\n");
    write_file("/proc/1/stat", "1 (init) S 0 1 1 0 -1 4194560\n");
  }
};

TEST_F(GetPidInfo, DepthZeroReadsOnlyTheProcess) {
  pid_info info{};
  EXPECT_EQ(getpid_info(300, &info, 0), 0);
  EXPECT_STREQ(info.name, "(app)");
  EXPECT_EQ(info.state, 'S');
  EXPECT_EQ(info.ppid, 200);
  EXPECT_EQ(info.pgrp, 300);
}

// The depth counts steps to the parent, and the record holds the last process reached. From 300,
// depth 1 gives 200; depth 10 runs out at process 1 and still returns 0.
TEST_F(GetPidInfo, WalksUpAndStopsAtParentZero) {
  pid_info info{};
  EXPECT_EQ(getpid_info(300, &info, 1), 0);
  EXPECT_STREQ(info.name, "(sh)");
  EXPECT_EQ(getpid_info(300, &info, 10), 0);
  EXPECT_STREQ(info.name, "(init)");
  EXPECT_EQ(info.ppid, 0);
}

// The name is read as one word, so "(my app)" breaks at the blank and the rest no longer fits the
// fields.
TEST_F(GetPidInfo, BlankInNameOrMissingProcessFails) {
  write_file("/proc/400/stat", "400 (my app) S 1 400\n");
  pid_info info{};
  int r = 0;
  Output o = capture([&] { r = getpid_info(400, &info, 0); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(o.err.find("): sscanf\033[m"), std::string::npos) << o.err;
  o = capture([&] { r = getpid_info(999, &info, 0); });
  EXPECT_EQ(r, -1);
}

TEST_F(GetPidInfo, OverlongNameStaysInsideTheRecord) {
  write_file("/proc/500/stat", "500 (" + std::string(60, 'n') + ") R 0 500\n");
  pid_info info{};
  // A marker that differs from the R in the file: it must survive, since a failed parse may not
  // change the state.
  info.state = 'x';
  EXPECT_EQ(getpid_info(500, &info, 0), -1);  // the name is cut at 31, so the fields do not parse
  EXPECT_EQ(info.state, 'x');
}

}  // namespace
}  // namespace quern::test
