// The screens tool: saves every registered page and dialog as a picture, in English, German,
// Japanese and Arabic, light and dark, 1180 and 560 wide:
//   screens OUTDIR [NAME-PREFIX] [--shard=I/N] [--sample]
// writes OUTDIR/<name>-<lang>-<variant>-<width>.png and prints one line per picture. With a
// shard only every N-th picture is made, starting at the I-th (0-based), so several processes
// can share the work. --sample makes each page once, in a language, theme and width that turn
// from page to page (the sanitizer builds: every page built, in a sixteenth of the time).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/internal/ui/registry.h"
#include "client/internal/ui/testing/harness.h"

int main(int argc, char** argv) {
  std::string out, prefix;
  int shard = 0, shards = 1;
  int plain = 0;
  bool sample = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--shard=", 0) == 0) {
      if (std::sscanf(a.c_str() + 8, "%d/%d", &shard, &shards) != 2 || shards < 1 || shard < 0 ||
          shard >= shards) {
        std::fprintf(stderr, "screens: bad shard %s\n", a.c_str());
        return 2;
      }
    } else if (a == "--sample") {
      sample = true;
    } else if (plain++ == 0) {
      out = a;
    } else {
      prefix = a;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: screens OUTDIR [NAME-PREFIX] [--shard=I/N] [--sample]\n");
    return 2;
  }
  std::filesystem::create_directories(out);
  ui::testing::qtApp();
  int written = 0, failed = 0, seen = 0, page = 0;
  for (const auto& sc : ui::screens()) {
    if (sc.name.rfind(prefix, 0) != 0) continue;
    int kind = 0, wanted = page++ % 16;
    for (const char* lang : {"en", "ar", "de", "ja"}) {
      for (const char* variant : {"light", "dark"}) {
        for (int width : {1180, 560}) {
          if (sample && kind++ != wanted) continue;
          if (seen++ % shards != shard) continue;
          ui::testing::options o;
          o.language = lang;
          o.theme = variant;
          o.width = width;
          o.height = sc.height;
          o.trayAvailable = true;
          o.operatorOnly = !sc.fullMode;
          ui::testing::harness h(o);
          sc.show(h.s());
          h.settle(5);
          QImage img = h.grab();
          std::string file = out + "/" + sc.name + "-" + lang + "-" + variant + "-" +
                             std::to_string(width) + ".png";
          if (img.isNull() || !img.save(QString::fromStdString(file))) {
            std::fprintf(stderr, "screens: could not write %s\n", file.c_str());
            ++failed;
            continue;
          }
          std::printf("%s\n", file.c_str());
          ++written;
        }
      }
    }
  }
  std::printf("screens: %d written, %d failed\n", written, failed);
  return failed == 0 && written > 0 ? 0 : 1;
}
