/*
 * Sends wide debug text through OutputDebugStringW and checks where it lands: in the newest live
 * capture, or, on the emulated backend, in a configured file. Both give the text back as UTF-8.
 */
#include "platform/DebugOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Threads.h"
#if !defined(_WIN32)
#  include "platform/emu/DebugSink.h"
#endif

namespace Platform {
namespace {

TEST(DebugOutput, CaptureKeepsEachCallAndConvertsToUtf8) {
  DebugOutputCapture capture;
  OutputDebugStringW(u"[INF] started\n");
  OutputDebugStringW(u"\u00e9\u20ac \U0001F600");
  // Half a surrogate pair cannot be encoded, so each stray one becomes U+FFFD, the bytes EF BF BD.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  OutputDebugStringW(unpaired);
  // Null adds no entry, so four calls leave three lines.
  OutputDebugStringW(nullptr);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], u"[INF] started\n");
  EXPECT_EQ(capture.Text(),
            "[INF] started\n"
            "\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80"
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(DebugOutput, TheNewestCaptureReceivesUntilItEnds) {
  DebugOutputCapture outer;
  {
    // The inner scope ends this capture, after which output goes to the outer one again.
    DebugOutputCapture inner;
    OutputDebugStringW(u"inner");
    EXPECT_EQ(inner.Text(), "inner");
  }
  OutputDebugStringW(u"outer");
  EXPECT_EQ(outer.Text(), "outer");
}

#if !defined(_WIN32)  // drives the emulated kernel of the Linux backend
TEST(DebugOutput, AConfiguredFileReceivesUtf8Appended) {
  // The process id keeps parallel runs apart. An old file is removed first because the sink
  // appends.
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                     ("debug-output-" + std::to_string(GetCurrentProcessId()) + ".txt");
  std::filesystem::remove(path);
  Emu::DebugSink& sink = Emu::DebugSink::Instance();
  sink.Configure(path.string());
  OutputDebugStringW(u"one\n");
  OutputDebugStringW(u"zw\u00f6lf\n");
  sink.Configure("");
  OutputDebugStringW(u"dropped\n");
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "one\nzw\xC3\xB6lf\n");
  std::filesystem::remove(path);
}
#endif

}  // namespace
}  // namespace Platform
