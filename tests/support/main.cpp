// Test entry: any path the library would reach outside the test's root fails the test.
#include <gtest/gtest.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quern::platform::set_root("");
  quern::platform::set_path_guard([](const char* path, const std::string&) {
    ADD_FAILURE() << "the library reached outside the test's root: " << path;
  });
  return RUN_ALL_TESTS();
}
