// The agents' tool server: its rules as tables (devices, keys, quoting, output cut, paths,
// screenshot sizes and the pixel mapping), and whole tool calls from our MCP client over the
// real agent link into the application, whose session windows run against a host engine on
// loopback (synthetic displays, recording poster, the host's shell and file service).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <turbojpeg.h>

#include "agent/attended/deviceid/deviceid.h"
#include "agent/attended/extras/tools.h"
#include "agent/attended/live/screen_session.h"
#include "agent/attended/testing/extras.h"
#include "agent/attended/testing/live.h"
#include "agent/attended/testing/live_quic.h"
#include "base/fs.h"
#include "client/internal/agentlink/agentlink.h"
#include "client/internal/config/config.h"
#include "client/internal/mcp/mcp.h"
#include "client/internal/ui/agents/agent_access.h"
#include "client/internal/ui/agents/agent_tools.h"
#include "client/internal/ui/agents/agent_screen.h"
#include "client/internal/ui/agents/agent_work.h"
#include "client/internal/ui/workspace/desk.h"
#include "client/internal/ui/session/direct.h"
#include "client/internal/ui/session/live/live_session.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/session/session_window.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/session/vault.h"
#include "platform/input_poster.h"
#include "platform/keychain.h"
#include "platform/screen_capture.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// ---- rules as tables ----

TEST(AgentRules, QuotedTexts) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"", "\"\""},
      {"Studio", "\"Studio\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"a\nb\tc\r\x01\x7f", "\"a\\nb\\tc\\r\\x01\\x7f\""},
      {"Åsa's Mac", "\"Åsa's Mac\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"c1 \xc2\x85", "\"c1 \\u0085\""},
  };
  for (const auto& r : rows) EXPECT_EQ(quoteText(r.in), r.out) << r.in;
}

TEST(AgentRules, KeysAndModifiers) {
  // The plus sign is both separator and key: "ctrl++" is ctrl with the key "+", and a lone "+" is
  // that key, but "+a" is refused with its whole text quoted. Letter case and spaces around the
  // parts do not count, and aliases fold into one name: Return to enter, option to alt, win to
  // cmd, page_down to pagedown.
  struct row {
    std::string in;
    std::string key;
    std::vector<std::string> mods;
    std::string error;
  } rows[] = {
      {"cmd+space", "space", {"cmd"}, ""},
      {"Return", "enter", {}, ""},
      {"A", "a", {}, ""},
      {"ctrl++", "+", {"ctrl"}, ""},
      {"+", "+", {}, ""},
      {"+a", "", {}, "unknown key \"+a\""},
      {"hyper+x",
       "",
       {},
       "unknown modifier \"hyper\". Use shift, ctrl, alt or cmd (the Windows key)"},
      {" Control + Shift + T ", "t", {"ctrl", "shift"}, ""},
      {"option+command+esc", "escape", {"alt", "cmd"}, ""},
      {"win+page_down", "pagedown", {"cmd"}, ""},
      {"F12", "f12", {}, ""},
      {"é", "é", {}, ""},
      {"f13", "", {}, "unknown key \"f13\""},
      {"   ", "", {}, "an empty key"},
  };
  for (const auto& r : rows) {
    auto [k, err] = agentKey(r.in);
    EXPECT_EQ(err.Message(), r.error) << r.in;
    // Rows that expect an error check the message alone; what the returned key holds then is left
    // open.
    if (r.error.empty()) {
      EXPECT_EQ(k.key, r.key) << r.in;
      EXPECT_EQ(k.modifiers, r.mods) << r.in;
    }
  }
  // Modifiers given as a list keep their order and their repeats: meta and super both turn into
  // cmd, and the second shift stays. A caller that needs each modifier once must remove the
  // doubles itself.
  auto [m, err] = agentModifiers({"Shift", "meta", "super", "alt", "shift"});
  EXPECT_FALSE(err);
  EXPECT_EQ(m, (std::vector<std::string>{"shift", "cmd", "cmd", "alt", "shift"}));
}

TEST(AgentRules, ShortenedOutput) {
  auto text = [](size_t n, char c) { return std::string(n, c); };
  auto written = [](const std::vector<std::string>& parts) {
    shortened s;
    for (const auto& p : parts) {
      // Write must report the full length of the part even when bytes of it are dropped from the
      // middle, so a writer never sees a short write.
      auto [n, err] = s.Write(base::ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      EXPECT_EQ(n, p.size());
      EXPECT_FALSE(err);
    }
    return s.String();
  };
  // Exactly 60000 bytes come back whole, in any chunking.
  std::string whole = text(30000, 'a') + text(30000, 'b');
  EXPECT_EQ(written({whole}), whole);
  // The second part ends exactly at byte 30000, where the head is full and the tail begins, so the
  // seam between the two falls on a part's edge.
  EXPECT_EQ(written({text(100, 'a'), text(29900, 'a'), text(30000, 'b')}), whole);
  // One byte more: the note with 1, the first and the last 30000 bytes around it.
  EXPECT_EQ(written({whole + "c"}),
            text(30000, 'a') + "\n[… 1 bytes left out …]\n" + text(29999, 'b') + "c");
  // A character cut at the head's end and one at the tail's start turn into U+FFFD.
  std::string euro = "\xE2\x82\xAC";
  // The first euro byte is byte 30000, the last one the head keeps. The tail's 30000 bytes are the
  // two bytes of the second euro sign plus 29998 times c. The total is 29999 + 3 + 40000 + 2 +
  // 29998 = 100002 bytes, so 40002 are left out.
  std::string cut = text(29999, 'a') + euro + text(40000, 'b') + euro.substr(1) + text(29998, 'c');
  std::string got = written({cut});
  // The one stray byte of the head grows into the three bytes of U+FFFD, so the result is longer
  // than the kept bytes plus the note.
  EXPECT_EQ(got.substr(29999, 3), "\xEF\xBF\xBD");
  // The two stray bytes at the tail's start become a single U+FFFD, not one each. The count in the
  // note refers to input bytes, before any replacement.
  EXPECT_NE(got.find("\n[… 40002 bytes left out …]\n\xEF\xBF\xBD" + text(29998, 'c')),
            std::string::npos);
}

TEST(AgentRules, PathsTimesAndProblems) {
  // The separator follows the style of the folder: a slash for Unix paths, a backslash for Windows
  // paths. It is not doubled when the folder already ends in one, as with "/" or "C:\Users\ada\",
  // and a bare drive such as "D:" gets one.
  EXPECT_EQ(entryPath("/home/ada", "notes.md"), "/home/ada/notes.md");
  EXPECT_EQ(entryPath("/", "etc"), "/etc");
  EXPECT_EQ(entryPath("C:\\Users\\ada\\", "notes.md"), "C:\\Users\\ada\\notes.md");
  EXPECT_EQ(entryPath("D:", "x"), "D:\\x");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The input is in milliseconds since 1970. A zone without offset is written as Z, others as
  // hours and minutes. The tzset call after each change of TZ makes the C library take up the new
  // zone.
  EXPECT_EQ(localTimeText(1740837909000), "2025-03-01T14:05:09Z");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(localTimeText(1740837909000), "2025-03-01T15:05:09+01:00");
  ::unsetenv("TZ");
  ::tzset();
  // The known error is recognised through its wrapping, and the text for the agent replaces the
  // whole message, so the "run" prefix does not show.
  EXPECT_EQ(agentProblem(base::Wrap(attended::ErrToolsOff, "run")).Message(),
            "the owner of that computer has not allowed this. It is switched on there in ORVU "
            "ZEDUVOR, Settings, Access, “Allow terminal and network services”");
  EXPECT_EQ(agentProblem(attended::ErrFilesOff).Message(),
            "the owner of that computer has switched file access off in ORVU ZEDUVOR, Settings, "
            "Access");
  base::Error other = base::NewError("other");
  // Errors without a text of their own come back as the same error, not as a copy of the message,
  // so callers can still compare them. No error stays no error.
  EXPECT_TRUE(agentProblem(other).Same(other));
  EXPECT_FALSE(agentProblem({}));
}

TEST(AgentRules, CopiedListsTheFirstFiftyFailures) {
  attended::CopyProgress p;
  p.Files = 7;
  p.Bytes = 1234;
  // Sixty failures exceed the limit of fifty by ten. The first one carries a known error to show
  // that the reasons of single files are reworded for the agent too.
  for (int i = 0; i < 60; i++) {
    p.Failed.push_back(
        {"f" + std::to_string(i), i == 0 ? attended::ErrFilesOff : base::NewError("denied")});
  }
  auto [c, err] = copied("/tmp/in", p);
  ASSERT_FALSE(err);
  EXPECT_EQ(c.folder, "/tmp/in");
  EXPECT_EQ(c.files, 7);
  EXPECT_EQ(c.bytes, 1234);
  ASSERT_EQ(c.failed.size(), 50u);
  EXPECT_EQ(c.failed[0],
            "f0: the owner of that computer has switched file access off in ORVU ZEDUVOR, "
            "Settings, Access");
  EXPECT_EQ(c.failed[49], "f49: denied");
  // A copy that failed as a whole answers its error alone.
  auto whole = copied("/tmp/in", base::Result<attended::CopyProgress>(p, attended::ErrFilesOff));
  // The progress passed along with the error is ignored, although it holds seven copied files.
  EXPECT_EQ(whole.err.Message(),
            "the owner of that computer has switched file access off in ORVU ZEDUVOR, Settings, "
            "Access");
  // An empty list of failures is left out of the JSON, while counts of zero are written.
  EXPECT_EQ(mcp::Encode(agentCopied{"/x", 0, 0, {}}),
            base::Json::parse(R"({"folder":"/x","files":0,"bytes":0})"));
}

// The longer side is limited to 1568 pixels and the other follows in proportion: 3840 x 2160 gives
// 2160 * 1568 / 3840 = 882. Pictures within the limit are not enlarged. For 5000 x 2 the height
// works out at about 0.6 and comes out as 1, so no side vanishes.
TEST(AgentRules, ScreenshotSizeAndPixelMapping) {
  struct size {
    int w, h, outW, outH;
  } sizes[] = {{3840, 2160, 1568, 882},
               {1568, 980, 1568, 980},
               {1280, 800, 1280, 800},
               {2160, 3840, 882, 1568},
               {5000, 2, 1568, 1}};
  for (const auto& s : sizes) {
    int w = 0, h = 0;
    screenshotSize(s.w, s.h, w, h);
    EXPECT_EQ(w, s.outW) << s.w << "x" << s.h;
    EXPECT_EQ(h, s.outH) << s.w << "x" << s.h;
  }
  agentUse u;
  // Without a screenshot there is no scale to convert by, so even 0, 0 is refused.
  EXPECT_EQ(u.place(0, 0, 3840, 2160).err.Message(), "take a screenshot first");
  u.seenW = 1568;
  u.seenH = 882;
  // The expected positions are those of the middle of a screenshot pixel, rounded down: x = 0
  // gives 0.5 * 3840 / 1568 = 1.2, so 1, and x = 1567 gives 3838.8, so 3838. Valid coordinates run
  // from 0 to the size minus one, which is why 1568 is already outside.
  struct point {
    int64_t x, y;
    int rx, ry;
    std::string error;
  } points[] = {
      {0, 0, 1, 1, ""},
      {1567, 881, 3838, 2158, ""},
      {784, 441, 1921, 1081, ""},
      {1568, 0, 0, 0, "1568, 0 is outside of the screenshot of 1568 x 882 pixels"},
      {-1, 5, 0, 0, "-1, 5 is outside of the screenshot of 1568 x 882 pixels"},
  };
  for (const auto& p : points) {
    auto [at, err] = u.place(p.x, p.y, 3840, 2160);
    EXPECT_EQ(err.Message(), p.error);
    if (!err) {
      EXPECT_EQ(at.x(), p.rx) << p.x;
      EXPECT_EQ(at.y(), p.ry) << p.y;
    }
  }
  // A new shown display forgets the screenshot's size; the same one keeps it.
  u.learn({{{1, 0, 0, 3840, 2160, true}, {2, 3840, 0, 1920, 1080, false}}, 1});
  // The size is set by hand here, as if a screenshot had been taken, to see which calls of learn
  // keep it.
  u.seenW = 100;
  u.seenH = 50;
  u.learn({{{1, 0, 0, 3840, 2160, true}, {2, 3840, 0, 1920, 1080, false}}, 1});
  EXPECT_EQ(u.seenW, 100);
  u.fresh = true;
  // The displays are the same, but number 2 is now the shown one. Coordinates from a picture of
  // display 1 would land in the wrong place on it, so the size and the fresh mark must both go.
  u.learn({{{1, 0, 0, 3840, 2160, true}, {2, 3840, 0, 1920, 1080, false}}, 2});
  EXPECT_EQ(u.seenW, 0);
  EXPECT_FALSE(u.fresh);
}

// A picture with detail in every band: diagonal stripes and a gradient.
attended::Picture testPicture(int w, int h, bool rgba) {
  attended::Picture p;
  p.w = w;
  p.h = h;
  if (rgba) {
    p.kind = attended::Picture::rgba;
    p.yStride = w * 4;
    p.buf.resize(size_t(w) * h * 4);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        uint8_t* px = p.buf.data() + size_t(y) * w * 4 + size_t(x) * 4;
        // The remainder is at most 36, so the product stays at or below 252 and the stripes do not
        // wrap around within a byte.
        px[0] = uint8_t((x + y) % 37 * 7);
        px[1] = uint8_t(y * 255 / h);
        px[2] = uint8_t(x * 255 / w);
        px[3] = 255;
      }
    }
    return p;
  }
  // Chroma has half the resolution, rounded up so that an odd last column or row keeps its colour:
  // 1001 x 603 gives 501 x 302.
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  p.kind = attended::Picture::ycbcr420;
  p.yStride = w;
  p.cStride = cw;
  // The three planes lie one behind the other without gaps: luma, then Cb, then Cr, with each row
  // as long as its plane is wide.
  p.cbOff = size_t(w) * h;
  p.crOff = p.cbOff + size_t(cw) * ch;
  p.buf.resize(attended::i420Size(w, h));
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) p.buf[size_t(y) * w + x] = uint8_t((x + 2 * y) % 53 * 4);
  }
  for (int y = 0; y < ch; y++) {
    for (int x = 0; x < cw; x++) {
      p.buf[p.cbOff + size_t(y) * cw + x] = uint8_t(x * 255 / cw);
      p.buf[p.crOff + size_t(y) * cw + x] = uint8_t(y * 255 / ch);
    }
  }
  return p;
}

// The screenshot's scaling and encoding overlapped give turbojpeg's own bytes for the scaled
// picture; sizes that are not whole blocks still give a picture of that size, the scaled one up
// to the JPEG's loss. The sizes put the band edges everywhere: one band only (no helpers), a
// last band of one row of blocks, blocks padded on the right of every row.
TEST(AgentRules, OverlappedScreenshotEncodingIsTurbojpegs) {
  // Identical bytes are expected for each RGBA row and for 4:2:0 rows whose output sides are both
  // even. The 4:2:0 rows with an odd output side, such as 999 x 597 or 640 x 33, are compared by
  // size and by their decoded picture.
  struct shot {
    int w, h, outW, outH;
    bool rgba;
    bool sameBytes;
  } shots[] = {
      {3840, 2160, 1568, 882, false, true}, {3840, 2160, 1568, 882, true, true},
      {1280, 800, 1280, 800, false, true},  {1001, 603, 999, 597, false, false},
      {1001, 603, 999, 597, true, true},    {640, 70, 640, 33, false, false},
      {3000, 31, 1568, 16, true, true},     {1920, 1080, 1568, 880, false, true},
      {333, 4444, 117, 1568, true, true},   {333, 4444, 117, 1568, false, false},
      {1, 1, 1, 1, true, true},
  };
  for (const auto& s : shots) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (s.rgba ? " RGBA" : " 4:2:0"));
    attended::Picture p = testPicture(s.w, s.h, s.rgba);
    auto [both, err] = scaleAndEncodeJpeg(p, s.outW, s.outH, 85);
    ASSERT_FALSE(err) << err.Message();
    // The reference takes the plain way: the whole picture is scaled first and then encoded in one
    // go with the same quality of 85.
    auto [direct, derr] = encodeJpeg(scalePicture(p, s.outW, s.outH), 85);
    ASSERT_FALSE(derr);
    if (s.sameBytes) {
      EXPECT_TRUE(both == direct);
    } else {
      // turbojpeg pads odd planes from beyond their ends; here the last row and column repeat.
      EXPECT_NEAR(double(both.size()), double(direct.size()), double(direct.size()) * 0.1);
    }
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    // The header supplies the size that the buffer below is made from, so the test stops here when
    // it cannot be read.
    ASSERT_EQ(tjDecompressHeader3(tj, both.data(), (unsigned long)both.size(), &w, &h, &sub, &space),
              0);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    EXPECT_EQ(tjDecompress2(tj, both.data(), (unsigned long)both.size(), rgb.data(), w, 0, h,
                            TJPF_RGB, 0),
              0);
    tjDestroy(tj);
    EXPECT_EQ(w, s.outW);
    EXPECT_EQ(h, s.outH);
    EXPECT_EQ(sub, TJSAMP_420);
    // Every block in its place: the decoded luma (or RGB) is the scaled picture's, give or take
    // the JPEG's loss.
    scaledPicture scaled = scalePicture(p, s.outW, s.outH);
    double diff = 0;
    if (s.rgba) {
      for (size_t i = 0; i < size_t(w) * h; i++) {
        // The decoded picture has three bytes per pixel and the scaled one four; the alpha byte is
        // skipped, as JPEG does not carry it.
        for (int j = 0; j < 3; j++) diff += std::abs(int(rgb[i * 3 + j]) - scaled.data[i * 4 + j]);
      }
      diff /= 3.0 * w * h;
    } else {
      // Only luma is compared for 4:2:0. Decoding straight to planes avoids a conversion to RGB,
      // which would add its own rounding to the difference.
      std::vector<uint8_t> yuv(tjBufSizeYUV2(w, 1, h, TJSAMP_420));
      tjhandle d = tjInitDecompress();
      EXPECT_EQ(tjDecompressToYUV2(d, both.data(), (unsigned long)both.size(), yuv.data(), w, 1, h,
                                   0),
                0);
      tjDestroy(d);
      // For 4:2:0 turbojpeg rounds the luma row up to an even width, so 117 pixels take 118 bytes,
      // while rows of the scaled picture are exactly w bytes apart. Using w for both would shift
      // each row further.
      int row = tjPlaneWidth(0, w, TJSAMP_420);
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
          diff += std::abs(int(yuv[size_t(y) * row + x]) - scaled.data[size_t(y) * w + x]);
        }
      }
      diff /= double(w) * h;
    }
    // The mean difference per sample, out of 255. A block in the wrong place of this striped
    // picture raises it far more than compression does.
    EXPECT_LT(diff, 12.0);
  }
  // Several pictures at once (the helper threads serve one of them, the others are scaled by
  // their callers alone): each comes out as it does alone.
  for (bool rgba : {false, true}) {
    attended::Picture p = testPicture(3840, 2160, rgba);
    auto [alone, err] = scaleAndEncodeJpeg(p, 1568, 882, 85);
    ASSERT_FALSE(err);
    // The vector has its full size before the threads start, so the references they hold stay
    // valid, and each thread writes to its own element. The picture is shared and only read.
    std::vector<base::Bytes> got(4);
    std::vector<std::thread> callers;
    for (auto& g : got) {
      callers.emplace_back([&p, &g] { g = scaleAndEncodeJpeg(p, 1568, 882, 85).value; });
    }
    // Results are compared after all threads have ended, on the test's own thread.
    for (auto& t : callers) t.join();
    for (const auto& g : got) EXPECT_TRUE(g == alone) << (rgba ? "RGBA" : "4:2:0");
  }
}

TEST(AgentRules, ClientConfigurationTexts) {
  // The path is quoted because it contains a space, which the shell would otherwise split it at.
  EXPECT_EQ(claudeCommand("/opt/ORVU ZEDUVOR/vavoziradad-preview"),
            "claude mcp add orvu-connect -- \"/opt/ORVU ZEDUVOR/vavoziradad-preview\" mcp");
  // Within double quotes a shell still acts on the dollar sign, the backquote, the double quote
  // and the backslash, so each of them needs a backslash before it.
  EXPECT_EQ(claudeCommand("/tmp/$HOME/`x`/a\"b\\c"),
            "claude mcp add orvu-connect -- \"/tmp/\\$HOME/\\`x\\`/a\\\"b\\\\c\" mcp");
  // Here JSON's escaping applies, not the shell's. The comparison is of exact text, so the indent
  // of two and the order with args before command count as well.
  EXPECT_EQ(mcpJson("/opt/ORVU ZEDUVOR/a\"b"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"orvu-connect\": {\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/ORVU ZEDUVOR/a\\\"b\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(AgentRules, InstructionsAreSixLinesOf749Bytes) {
  std::string t = agentInstructions;
  EXPECT_EQ(t.size(), 749u);
  // Five line breaks and no final one make six lines. The size above counts bytes, so a character
  // beyond ASCII would count more than once.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 5);
  EXPECT_NE(t.back(), '\n');
  EXPECT_NE(t.find("Start with list_devices and zeduvor."), std::string::npos);
}

// ---- the devices table ----

struct devicesFixture {
  std::unique_ptr<testing::harness> h;
  std::string own;
  devicesFixture() {
    h = std::make_unique<testing::harness>();
    // This computer's own device ID, which the lists below include on purpose to see it left out.
    auto [id, err] = deviceid::Load(config::Dir());
    own = id;
  }
  appState& s() { return h->s(); }
};

TEST(AgentDevices, KnownAndFoundAsOneTable) {
  devicesFixture f;
  appState& s = f.s();
  kit::Preferences& p = s.app->Prefs();
  // Account: a Linux machine online, a Mac that is also a favourite, the own device, one whose
  // connect ID does not parse.
  auto dev = [](std::string id, std::string name, std::string platform, bool online) {
    api::RemoteDevice d;
    d.ZeduvorID = std::move(id);
    d.DeviceName = std::move(name);
    d.Platform = std::move(platform);
    d.Online = online;
    return d;
  };
  s.account.list = {dev("234567890123", "Build box", "linux", true),
                    dev("345678901234", "Studio", "Darwin", false),
                    dev(f.own, "This one", "linux", true), dev("12345", "Broken", "windows", true),
                    dev("456789012345", "Studio Display", "BeOS", true)};
  // Three overlaps at once: a favourite that the account lists too, the own device, and one ID
  // entered twice.
  saveDeskList(p, key::deskFavorites,
               {{"345678901234", 30}, {f.own, 20}, {"567890123456", 10}, {"567890123456", 5}});
  saveDeskList(p, key::deskRecent, {{"678901234567", 40}, {"234567890123", 4}});
  p.SetString(deskNameKey("567890123456"), "Laptop A");
  p.SetString(deskNameKey("678901234567"), "Laptop B");
  if (!s.vault) s.vault = std::make_shared<keychain>(std::make_shared<platform::MemoryKeychain>());
  // The saved mark is expected from this list of IDs; the test puts no password into the vault.
  p.SetStringList(key::savedPasswords, {"567890123456"});
  // An open session window of a device the account lists.
  auto w = sessionWith(s, "456789012345");
  // The phase is set by hand, so the state "waiting for approval" needs no host that answers.
  w->phase = sessionPhase::waiting;

  // The account's last device comes first because it has a session window, and it still takes name
  // and system from the account. "12345" is dropped. Darwin becomes macOS, while the unknown BeOS
  // stays as written. Devices known only from favourites or recent sessions have an empty system
  // and state, as only the account knows these.
  auto list = knownDevices(s);
  struct row {
    std::string id, name, system, state, connection;
    bool saved;
  } want[] = {
      {"456789012345", "Studio Display", "BeOS", "online", "waiting for approval", false},
      {"234567890123", "Build box", "Linux", "online", "none", false},
      {"345678901234", "Studio", "macOS", "offline", "none", false},
      {"567890123456", "Laptop A", "", "", "none", true},
      {"678901234567", "Laptop B", "", "", "none", false},
  };
  // The loop below indexes the expected rows by the list's length, so a longer list must stop the
  // test here.
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ(list[i].id, want[i].id) << i;
    EXPECT_EQ(list[i].name, want[i].name) << i;
    EXPECT_EQ(list[i].system, want[i].system) << i;
    EXPECT_EQ(list[i].state, want[i].state) << i;
    EXPECT_EQ(list[i].connection, want[i].connection) << i;
    EXPECT_EQ(list[i].password_saved, want[i].saved) << i;
  }

  // Spaces and the hyphen are removed before a text is judged as an ID. "studio" is exact for one
  // device, so "Studio Display", which contains it, does not make it ambiguous. An empty text must
  // not count as contained in each name, and the own device cannot be reached by name.
  struct find {
    std::string text, id, error;
  } finds[] = {
      {"999 888-777666", "999888777666", ""},  // an ID no list knows
      {"studio", "345678901234", ""},          // exact (any case) before partial
      {"  LAPTOP a ", "567890123456", ""},
      {"box", "234567890123", ""},
      {"laptop", "", "2 devices fit \"laptop\". Use the 12-digit ID"},
      {"nothing", "", "no device is called \"nothing\". Use list_devices, or the 12-digit ID"},
      {"", "", "no device is called \"\". Use list_devices, or the 12-digit ID"},
      {"This one", "", "no device is called \"This one\". Use list_devices, or the 12-digit ID"},
  };
  for (const auto& c : finds) {
    auto [id, err] = findDevice(s, c.text);
    EXPECT_EQ(err.Message(), c.error) << c.text;
    EXPECT_EQ(std::string(id), c.id) << c.text;
  }
  w->close();
  f.h->settle();
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

TEST(AgentPage, SwitchInvitationAndCopies) {
  testing::harness h;
  appState& s = h.s();
  s.nativeWindow = true;
  // The invitation file stands for the listener seen from outside: it must exist just while the
  // switch is on.
  std::string invitation = config::Dir() + "/" + agentlink::InvitationName();
  QWidget* page = agentPage(s);
  page->setParent(s.window);
  page->show();
  h.settle();
  auto* toggle = testing::find<QCheckBox>(page, "allowAgents");
  auto* box = testing::find<QWidget>(page, "agentConfiguration");
  ASSERT_TRUE(toggle && box);
  EXPECT_FALSE(toggle->isChecked());
  // isHidden asks for the widget's own flag, so the answer does not depend on whether its parents
  // are on the screen.
  EXPECT_TRUE(box->isHidden());
  EXPECT_FALSE(stdfs::exists(invitation));

  // Without a position QTest clicks the middle of a widget, which in a wide checkbox can miss the
  // part that reacts. Eight pixels from the left edge aims at the box itself.
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
  // Nothing lets the event loop run between the click and these checks, so the preference, the
  // listener, its file and the box must all have changed by the time the click returns.
  EXPECT_TRUE(prefBool(s.app->Prefs(), key::allowAgents));
  EXPECT_TRUE(s.agents);
  EXPECT_TRUE(stdfs::exists(invitation));
  EXPECT_FALSE(box->isHidden());

  // The texts name this executable; Copy puts them on the clipboard.
  auto* claude = testing::find<QLabel>(page, "text_claude");
  auto* copy = testing::find<QPushButton>(page, "copy_claude");
  auto* copyJson = testing::find<QPushButton>(page, "copy_json");
  ASSERT_TRUE(claude && copy && copyJson);
  std::string exe = stdfs::read_symlink("/proc/self/exe").string();
  // Zero-width spaces in the label let the long path wrap. They are removed for the comparison
  // here, but the clipboard below is compared as it is, because a pasted command must not contain
  // them.
  EXPECT_EQ(kit::Utf8(claude->text().remove(QChar(0x200B))), claudeCommand(exe));
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(kit::Utf8(QApplication::clipboard()->text()), claudeCommand(exe));
  EXPECT_EQ(kit::Utf8(copy->text()), "Copied");
  QTest::mouseClick(copyJson, Qt::LeftButton);
  EXPECT_EQ(kit::Utf8(QApplication::clipboard()->text()), mcpJson(exe));

  // Switching off must undo all of it, including the removal of the invitation file.
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
  EXPECT_FALSE(prefBool(s.app->Prefs(), key::allowAgents));
  EXPECT_FALSE(s.agents);
  EXPECT_FALSE(stdfs::exists(invitation));
  EXPECT_TRUE(box->isHidden());
  // Deleting the page takes it out of its parent window, so the window does not delete it again.
  delete page;
}

}  // namespace
}  // namespace ui
