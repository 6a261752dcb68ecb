/*
 * Checks the two tests a model download request has to pass: file names that stay below the model
 * folder, and addresses that can be fetched over the web.
 */
#include <gtest/gtest.h>

#include "TovinMacOSBridge/Audio/ModelFileRequest.hpp"

namespace model_file_request_tests {

namespace {

using namespace tovin;

TEST(ModelFileRequest, FileNamesMustStayInsideTheFolder) {
  for (const char* good : {"model.bin", "Encoder.mlmodelc/weights/weight.bin", "a..b", ".version", "x/.hidden"}) {
    EXPECT_TRUE(isSafeModelFileName(good)) << good;
  }
  // Dots are refused only as a whole path component, so "a..b" passes while "a/.." does not.
  for (const char* bad : {"", "/abs", "..", "../x", "a/../b", "a/..", ".", "./a", "a/./b", "a//b", "a/"}) {
    EXPECT_FALSE(isSafeModelFileName(bad)) << bad;
  }
  // The explicit length keeps the null byte in the name.
  EXPECT_FALSE(isSafeModelFileName(std::string_view("a\0b", 3)));
}

TEST(ModelFileRequest, OnlyHttpAndHttpsAddressesWithAHostAreFetched) {
  for (const char* good : {"https://cdn.example/a", "http://127.0.0.1:8080/x", "HTTPS://cdn.example", "https://u@h/p"}) {
    EXPECT_TRUE(isFetchableURL(good)) << good;
  }
  for (const char* bad : {"file:///etc/passwd", "ftp://h/a", "https:///a", "https://:80/a", "cdn.example/a", "", "javascript:x"}) {
    EXPECT_FALSE(isFetchableURL(bad)) << bad;
  }
}

}  // namespace

}  // namespace model_file_request_tests
